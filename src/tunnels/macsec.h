// MACsec on a port: the ingress check (the output side is macsec_apply).
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// For a frame on a port whose record has `macsec` set: checks and decrypts
// in place, leaving f.start and f.ethertype at the inner ethertype. False
// when the frame was dropped or punted.
bool macsecIngress(Frame &f);

// macsec_apply on the port record `rec` the caller already holds (null: the port has none).
int macsecApply(packet_context *ctx, port2vrf_entry *rec, int32_t *start, int32_t *end,
                int32_t *ethertype);

// "macsec": port (token 2), ethertype, block, HMAC and tag lengths, flags,
// cipher, digest, then the receive/transmit keys, IVs and HMAC keys.
int macsecCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
