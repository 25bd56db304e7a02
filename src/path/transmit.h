// The port transmit step: what every frame that leaves by a data port ends with.
#pragma once

#include <cstdint>

#include "vantl/vantl.h"

namespace vantl {

// Counts the bytes from offset `from` to the frame's end on data port `port`
// and hands them to the host (nothing for a port outside the data ports).
// Returns sendPack's result; a taken buffer leaves the context's frame slot.
int transmit(packet_context *ctx, int32_t port, int32_t from, int32_t end);
// The hand-over alone, for a frame counted already: `length` bytes from
// `from` to the host on data port `port`.
int handOver(packet_context *ctx, int32_t port, int32_t from, int32_t length);

// Writes the context's MAC pair at start-12, then transmits from there.
int portTransmit(packet_context *ctx, int32_t port, int32_t start, int32_t end);

} // namespace vantl
