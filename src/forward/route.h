// IPv4 and IPv6 routing: the entries from the ingress pipeline and from the
// loop, and what the neighbour commands share with the route commands.
#pragma once

#include "path/command.h"
#include "path/frame.h"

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

// The address text of token `i` into the route's `addr` (0 when inet_pton refuses it).
void readAddress(const Command &cmd, int i, rou4_entry &route);
void readAddress(const Command &cmd, int i, rou6_entry &route);

// Adds `route` to the tree of `vrf` (creating the VRF record), or removes
// its prefix on "del". An impossible prefix length is refused.
void changeRoute(const Command &cmd, int32_t vrf, const rou4_entry &route);
void changeRoute(const Command &cmd, int32_t vrf, const rou6_entry &route);

} // namespace vantl
