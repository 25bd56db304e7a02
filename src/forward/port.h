// The per-port record's command (the record functions are in vantl/forward.h).
#pragma once

#include "control/command.h"

namespace vantl {

// The record of `port`, created on first use: option commands of every module take it this way.
port2vrf_entry *portRecord(int32_t port);

// "portvrf": port (token 2) routed in VRF (token 3); "del" removes the whole record.
int portvrfCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
