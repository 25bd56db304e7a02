// What every IP tunnel shares on output: the outer IPv4 and IPv6 headers
// written in front of the frame, the head room they need, the IP payload
// table between an ethertype and the IP protocol that carries it, and the
// ethertype of a carried IP packet by its version.
#pragma once

#include <cstdint>

#include "path/frame.h"

namespace vantl {

constexpr int32_t kMacPair = 12;

// The IP payload table: the protocol number carrying a payload of
// `ethertype`, or -1 when the table has no row for it.
int32_t ipProtocolOf(int32_t ethertype);
// ... and the other way round: the ethertype of protocol `proto`, or -1.
int32_t ethertypeOfIpProtocol(uint32_t proto);
// The table's protocols in its order: IPv4, IPv6, Ethernet, MPLS, NSH, tag header, MACsec.
constexpr uint32_t kIpPayloadProtocols[] = {4, 41, 143, 137, 145, 57, 53};

// The ethertype of an IP packet by the version in its first byte: 0x0800,
// 0x86DD, or -1 for anything else.
inline int32_t ethertypeOfIpVersion(uint8_t first) {
    int32_t version = first >> 4;
    return version == 4 ? 0x0800 : version == 6 ? 0x86DD : -1;
}

// The outer IP header of a neighbour, its version read once: every length
// the push checks and writes follows from this copy, even while a command
// rewrites the neighbour.
struct Outer {
    bool v4;        // ipver 1: IPv4, any other value IPv6
    int32_t length; // the header and its ethertype field
    const neigh_tunnel &addrs;
};
inline Outer outerOf(bool v4, const neigh_tunnel &addrs) { return {v4, v4 ? 22 : 42, addrs}; }
inline Outer outerOf(neigh_entry &n) { return outerOf(loadRelaxed(n.ipver) == 1, n.tunnel); }

// Whether a tunnel header of `header` bytes and the outer IP header fit in
// front of f.start with the MAC pair still in front of them (else the kind's
// `noRoom` site), and whether the outer packet's length fits its 16-bit
// field (else tunnel_outer_too_long). Counted when false.
bool outerFits(const Frame &f, const Outer &o, int32_t header, Drop noRoom);

// Writes the outer UDP header in front of f.start: the neighbour's source and
// destination ports, the length from the new start to the frame's end, and
// the checksum: 0 over IPv4 (no checksum), computed over IPv6, where a UDP
// datagram without one is discarded by the receiver. Call it when outerFits
// has counted its 8 bytes in `header`, then pushOuterIp with protocol 17.
void pushOuterUdp(Frame &f, const Outer &o);
constexpr int32_t kUdpHeader = 8;
constexpr uint32_t kUdpProtocol = 17;

// Writes the outer IPv4 or IPv6 header with protocol `proto` and its
// ethertype field in front of f.start, moving f.start and setting
// f.ethertype. outerFits must have said yes for the bytes in front of it.
void pushOuterIp(Frame &f, const Outer &o, uint32_t proto);

} // namespace vantl
