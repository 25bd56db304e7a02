// IPv4 and IPv6 routing: the entries from the ingress pipeline and from the
// loop; the route changes of the commands are the floor's (path/routes.h).
#pragma once

#include "path/frame.h"
#include "path/routes.h"

namespace vantl {

// The IP header is at f.start + 2 (the parse offset); `vrf` is the VRF to route in.
Next forwardIpv4(Frame &f, int32_t vrf);
Next forwardIpv6(Frame &f, int32_t vrf);
// The loop's routing entries: the payload at f.start + 2 routed in f.vrf.
Next routeIpv4(Frame &f);
Next routeIpv6(Frame &f);

// The IP header at f.start + 2 (checked to be in the frame) into the frame's
// parse fields and match key, its fields into the flow hash; false when an
// IPv6 fragment header does not fit.
void parseIpv4Header(Frame &f);
bool parseIpv6Header(Frame &f);

} // namespace vantl
