// The VRF sampler: every n-th routed packet copied to the CPU port.
#pragma once

#include "path/frame.h"

namespace vantl {

// After the TTL step: a copy of the IP packet at f.l3 to the CPU port, marked
// as a sample, when the VRF's counter says so. False when the packet itself
// was dropped for want of a spare buffer.
bool samplePacket(Frame &f, vrf2rib_entry &vrf, int32_t ethertype);

} // namespace vantl
