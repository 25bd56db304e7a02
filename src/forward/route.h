// IPv4 and IPv6 routing: entries from the ingress pipeline, label switching,
// decapsulation and re-routing.
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// The IP header is at f.start + 2 (the parse offset); `vrf` is the VRF to route in.
Next forwardIpv4(Frame &f, int32_t vrf);
Next forwardIpv6(Frame &f, int32_t vrf);

// Egress steps toward neighbour `id` for the parsed packet at f.l3 (route
// kind 1 and policy routing): port options, output list, ethertype, output
// QoS, send2neigh.
Next ipv4ToNeighbour(Frame &f, int32_t id);
Next ipv6ToNeighbour(Frame &f, int32_t id);

// Writes a new TTL into the IPv4 header at `ip` and adjusts its checksum incrementally.
void ipv4SetTtl(unsigned char *ip, int32_t ttl);

// VRF record of the family's table, created on first use.
vrf2rib_entry *vrf4(int32_t vrf);
vrf2rib_entry *vrf6(int32_t vrf);

// The address text of token `i` into the route's `addr` (0 when inet_pton refuses it).
void readAddress(const Command &cmd, int i, rou4_entry &route);
void readAddress(const Command &cmd, int i, rou6_entry &route);

// Adds `route` to the tree of `vrf` (creating the VRF record), or removes
// its prefix on "del". An impossible prefix length is refused.
void changeRoute(const Command &cmd, int32_t vrf, const rou4_entry &route);
void changeRoute(const Command &cmd, int32_t vrf, const rou6_entry &route);

// "myaddr4", "route4", "droproute4" and their IPv6 forms.
int myaddr4Cmd(packet_context *ctx, Command &cmd);
int route4Cmd(packet_context *ctx, Command &cmd);
int droproute4Cmd(packet_context *ctx, Command &cmd);
int myaddr6Cmd(packet_context *ctx, Command &cmd);
int route6Cmd(packet_context *ctx, Command &cmd);
int droproute6Cmd(packet_context *ctx, Command &cmd);

} // namespace vantl
