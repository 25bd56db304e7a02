// MACsec on a port: the check of the port stage, the protection of the output stage.
#pragma once

#include "path/frame.h"

namespace vantl {

// For a frame on a port whose record has `macsec` set: checks and decrypts
// in place, leaving f.start and f.ethertype at the inner ethertype. False
// when the frame was dropped or punted.
bool macsecIngress(Frame &f);

// Output stage of a port with `macsec` set: pads, encrypts and tags the frame
// in front of *start (with the HMAC behind it when configured). False
// (counted) when the frame cannot be protected; true also for a port whose
// settings name no MACsec ethertype (nothing done).
bool macsecProtect(packet_context *ctx, port2vrf_entry &rec, int32_t *start, int32_t *end,
                   int32_t *ethertype);

// The port report's "macsec_cnt" line of a port with MACsec.
void macsecReportLine(port2vrf_entry &rec);

} // namespace vantl
