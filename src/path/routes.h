// Route changes every module's commands make: the address token into a
// route, and the route into its VRF's tree (or out of it on "del").
#pragma once

#include "path/command.h"
#include "vantl/vantl.h"

namespace vantl {

// The address text of token `i` into the route's `addr` (0 when inet_pton refuses it).
void readAddress(const Command &cmd, int i, rou4_entry &route);
void readAddress(const Command &cmd, int i, rou6_entry &route);

// Adds `route` to the tree of `vrf` (creating the VRF record), or removes
// its prefix on "del". An impossible prefix length is refused.
void changeRoute(const Command &cmd, int32_t vrf, const rou4_entry &route);
void changeRoute(const Command &cmd, int32_t vrf, const rou6_entry &route);

// The host route of neighbour `id` for the address of token `i` (prefix
// length 32 or 128, kind 1) in `vrf`: added, or removed on "del".
template <class R> void changeHostRoute(const Command &cmd, int i, int32_t vrf, int32_t id) {
    R host{};
    host.msk = int32_t(sizeof(host.addr) * 8);
    readAddress(cmd, i, host);
    host.cmd = ROUTE_NEIGHBOUR;
    host.nexthop = id;
    changeRoute(cmd, vrf, host);
}

} // namespace vantl
