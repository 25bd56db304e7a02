// Ingress branch of the CPU port (frames the control plane injects).
#pragma once

#include "vantl/vantl.h"

namespace vantl {

// The frame at offset 512 of buf[4], `len` bytes, starts with the 4-byte
// output port; it leaves there without any ingress processing.
void cpuIngress(packet_context *ctx, int32_t len);

} // namespace vantl
