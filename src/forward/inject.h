// Frames handed over inside a command line: "packout" through the port
// output, "neighout" through a neighbour.
#pragma once

#include "control/command.h"

namespace vantl {

int packoutCmd(packet_context *ctx, Command &cmd);
int neighoutCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
