// The command loop over a stream, apart from the process around it.
#pragma once

#include <cstdio>

#include "vantl/vantl.h"

namespace vantl {

using LineRunner = int (*)(packet_context *ctx, unsigned char *line);

// Reads `in` line by line and hands each line to `run` (doOneCommand) until
// the stream ends or `run` returns non-zero. A line longer than 16383 bytes
// is discarded up to its newline with one refusal line, never run in pieces.
void runCommandStream(packet_context *ctx, FILE *in, LineRunner run);

} // namespace vantl
