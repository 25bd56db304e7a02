// Segment routing over IPv6 with a single segment and no routing header:
// the head end's encapsulation toward a SID. The local SIDs are route kinds
// 6 to 8, which the routing path carries out itself.
#pragma once

#include "path/frame.h"

namespace vantl {

// Route kind 5: the packet at f.l3 (which holds the new TTL) under an outer
// IPv6 header from the route's SID to the same SID, then to its next hop.
Next srv6Route(Frame &f, const rou4_entry &route);
Next srv6Route(Frame &f, const rou6_entry &route);

} // namespace vantl
