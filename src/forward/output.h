// The port output: the output stage of each level, subinterface tags, the
// bundle member, hairpins and the transmit step.
#pragma once

#include "path/output.h"

namespace vantl {

// The output stage of the port with record `rec` (null: none): output
// policer, security group tag, MACsec. False when it refused the frame (counted).
bool outputStage(packet_context *ctx, port2vrf_entry *rec, int32_t *start, int32_t *end,
                 int32_t *ethertype);

// sendOut with the record of `port` the caller already holds (null: the port has none).
Next sendOut(Frame &f, int32_t port, port2vrf_entry *rec);

} // namespace vantl
