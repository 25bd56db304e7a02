// The general commands: "quit", "xcvrs", "stats", "state", "mtu".
#pragma once

#include "control/command.h"

namespace vantl {

int quitCmd(packet_context *ctx, Command &cmd);
int xcvrsCmd(packet_context *ctx, Command &cmd);
int statsCmd(packet_context *ctx, Command &cmd);
int stateCmd(packet_context *ctx, Command &cmd);
int mtuCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
