// IPv4 and IPv6 routing: entries from the ingress pipeline, label switching,
// decapsulation and re-routing.
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// The IP header is at f.start + 2 (the parse offset); `vrf` is the VRF to route in.
Next forwardIpv4(Frame &f, int32_t vrf);
Next forwardIpv6(Frame &f, int32_t vrf);

// VRF record of the family's table, created on first use.
vrf2rib_entry *vrf4(int32_t vrf);
vrf2rib_entry *vrf6(int32_t vrf);

} // namespace vantl
