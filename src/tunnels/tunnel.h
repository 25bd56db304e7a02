// The tunnel machinery every IP tunnel kind shares: the tunnel entries in
// the VRFs' `tun` tables, their lookup for packets to the router, the common
// part of the tunnel commands (a neighbour for output and tunnel entries for
// input, installed and removed together) and the report lines.
#pragma once

#include <cstdint>
#include <span>

#include "path/command.h"
#include "path/frame.h"
#include "tables/lookup.h"

namespace vantl {

// A matched tunnel entry as its decapsulation sees it, whichever the family.
struct TunnelHit {
    int32_t cmd;     // decapsulation kind
    int32_t port;    // the tunnel's interface: the inner packet re-enters there
    uint32_t proto;  // the entry's IP protocol
    key_state *keys; // the keyed kinds' receive direction (prepared by the command), else null
};

// The tunnel entry of a packet to the router: its parsed key (remote port,
// local port, remote address, local address, protocol) in the VRF's `tun`.
inline tun4_entry *findTunnel(const vrf2rib_entry &vrf, const acl_key4 &k) {
    const uint32_t key[5] = {k.sport, k.dport, k.src, k.dst, k.proto};
    return find<tun4_entry>(vrf.tun, key);
}
inline tun6_entry *findTunnel(const vrf2rib_entry &vrf, const acl_key6 &k) {
    const uint32_t key[11] = {k.sport,  k.dport,  k.src[0], k.src[1], k.src[2], k.src[3],
                              k.dst[0], k.dst[1], k.dst[2], k.dst[3], k.proto};
    return find<tun6_entry>(vrf.tun, key);
}

// Counts the frame in its entry and hands over what the decapsulation needs.
template <class E> TunnelHit enterTunnel(const Frame &f, E &e) {
    count(e.pack, e.byte, f.end);
    return {loadRelaxed(e.cmd), loadRelaxed(e.port), e.proto, loadPtr(e.keys.prepared)};
}

// Where a tunnel command's common tokens go. Token 2 is the neighbour id,
// 3 the tunnel's interface, 4 the output port; the rest differ by kind.
struct TunnelTokens {
    int local, remote;   // the neighbour's outer source and destination
    int entrySrc;        // the entry's source: the remote end
    int entryDst;        // the entry's destination: the local address it arrives at
    int dmac, vrf, smac; // the outer MAC pair and the underlay VRF
};
// Point to point: 5 local, 6 remote, 7 next-hop MAC, 8 VRF, 9 own MAC.
constexpr TunnelTokens kPointToPoint{5, 6, 6, 5, 7, 8, 9};

// The two halves of one tunnel as its command describes them; a kind sets
// its own fields (ports, session) before installing them.
template <class E> struct TunnelHalves {
    neigh_entry neigh;
    E entry; // the template of its entries: every field but `proto`
    int32_t vrf;
};

// The UDP kinds' ports: the neighbour sends from `local` to `peer`, the
// entry takes what comes from `peer` to `local`.
template <class E> void udpPorts(TunnelHalves<E> &h, int32_t local, int32_t peer) {
    h.neigh.tunnel.sport = local;
    h.neigh.tunnel.dport = peer;
    h.entry.sport = uint32_t(peer);
    h.entry.dport = uint32_t(local);
}

TunnelHalves<tun4_entry> readTunnel4(const Command &cmd, const TunnelTokens &t, int32_t neighKind,
                                     int32_t entryKind);
TunnelHalves<tun6_entry> readTunnel6(const Command &cmd, const TunnelTokens &t, int32_t neighKind,
                                     int32_t entryKind);

// Adds (or on "del" removes) the neighbour and one tunnel entry per
// protocol in the underlay VRF, whose record is created if absent.
void changeTunnel(const Command &cmd, const TunnelHalves<tun4_entry> &h,
                  std::span<const uint32_t> protos);
void changeTunnel(const Command &cmd, const TunnelHalves<tun6_entry> &h,
                  std::span<const uint32_t> protos);

} // namespace vantl
