// The bridge tunnels: bridge destination kinds 4 to 8 on the way out, tunnel
// entry kinds 3, 5, 6, 14 and 15 on the way in, and the commands that
// install a bridge entry and its tunnel entry together.
//
// Wire formats in front of the carried Ethernet frame (its MACs first):
//   VXLAN (RFC 7348)   UDP, then 08 00 00 00, the 24-bit VNI, 00
//   Ethernet in UDP    UDP only
//   Ethernet over IP   nothing: IP protocol 143
//   EtherIP (RFC 3378) 30 00 (version 3): IP protocol 97
//   EoIP               20 01 64 00, the frame's length, the 16-bit tunnel id
//                      little-endian: IP protocol 47
#include "tunnels/bridgetun.h"

#include <cstring>
#include <type_traits>

#include "path/records.h"
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr uint32_t kTransparentEthernet = 0x6558;
constexpr uint32_t kEthernetOverIp = 143, kEtherIp = 97, kGre = 47;
constexpr int32_t kVxlanHeader = 8, kEtherIpHeader = 2, kEoipHeader = 8;
constexpr uint32_t kVxlanFlags = 0x08000000; // the I flag: a valid VNI follows
constexpr uint32_t kEtherIpVersion = 0x3000;
constexpr uint32_t kEoipFlags = 0x2001; // key present, version 1
constexpr uint32_t kEoipProtocol = 0x6400;

// What a kind puts in front of the carried frame: its own header, written
// by `write(header, frame length)`, under UDP or directly under IP.
struct Wrap {
    int32_t header;
    bool udp;
    uint32_t proto; // under IP (without UDP)
    Drop noRoom;
};

// The entry's outer addresses and ports read once: the headers and the
// IPv6 UDP checksum follow from this copy even while a command rewrites it.
neigh_tunnel outerAddresses(const bridge_entry &e) {
    neigh_tunnel a{};
    std::memcpy(a.src, e.src, sizeof a.src);
    std::memcpy(a.dst, e.dst, sizeof a.dst);
    a.sport = int32_t(e.sport);
    a.dport = int32_t(e.dport);
    return a;
}

template <class Write> bool wrap(Frame &f, bridge_entry &e, const Wrap &w, Write write) {
    neigh_tunnel addrs = outerAddresses(e);
    Outer o = outerOf(loadRelaxed(e.ipver) == 1, addrs);
    if (!outerFits(f, o, w.header + (w.udp ? kUdpHeader : 0), w.noRoom)) return false;
    int32_t frame = f.limit() - f.start;
    f.start -= w.header;
    write(f.buf + f.start, frame);
    if (w.udp) pushOuterUdp(f, o);
    pushOuterIp(f, o, w.udp ? kUdpProtocol : w.proto);
    return true;
}

constexpr Wrap kVxlanWrap{kVxlanHeader, true, 0, Drop::vxlan_no_headroom};
constexpr Wrap kPckoudpWrap{0, true, 0, Drop::pckoudp_no_headroom};
constexpr Wrap kSrethWrap{0, false, kEthernetOverIp, Drop::sreth_no_headroom};
constexpr Wrap kEtheripWrap{kEtherIpHeader, false, kEtherIp, Drop::etherip_no_headroom};
constexpr Wrap kEoipWrap{kEoipHeader, false, kGre, Drop::eoip_no_headroom};

// The kinds with no header of their own (Ethernet in UDP, Ethernet over IP).
void noHeader(unsigned char *, int32_t) {}

// The carried frame starts at `at`: the two bytes in front of it become its
// 0x6558 field, and it goes on as a frame received on the tunnel's port.
Next carriedAt(Frame &f, const TunnelHit &t, int32_t at) {
    put16(f.buf + at - 2, kTransparentEthernet);
    return reenterLayer(f, t.port, at - 2);
}

} // namespace

bool vxlanPush(Frame &f, bridge_entry &e) {
    uint32_t vni = loadRelaxed(e.vni) & 0xffffff;
    return wrap(f, e, kVxlanWrap, [vni](unsigned char *h, int32_t) {
        put32(h, kVxlanFlags);
        put32(h + 4, vni << 8);
    });
}

bool pckoudpPush(Frame &f, bridge_entry &e) { return wrap(f, e, kPckoudpWrap, noHeader); }

bool srethPush(Frame &f, bridge_entry &e) { return wrap(f, e, kSrethWrap, noHeader); }

bool etheripPush(Frame &f, bridge_entry &e) {
    return wrap(f, e, kEtheripWrap, [](unsigned char *h, int32_t) { put16(h, kEtherIpVersion); });
}

bool eoipPush(Frame &f, bridge_entry &e) {
    uint32_t id = loadRelaxed(e.vni);
    return wrap(f, e, kEoipWrap, [id](unsigned char *h, int32_t frame) {
        put16(h, kEoipFlags);
        put16(h + 2, kEoipProtocol);
        put16(h + 4, uint32_t(frame));
        h[6] = uint8_t(id);
        h[7] = uint8_t(id >> 8);
    });
}

// The VXLAN flags and VNI are not examined: any VNI between the entry's
// addresses and ports is the tunnel's.
Next vxlanInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kUdpHeader + kVxlanHeader)) return drop(f, Drop::vxlan_truncated);
    return carriedAt(f, t, f.l4 + kUdpHeader + kVxlanHeader);
}

Next pckoudpInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kUdpHeader)) return drop(f, Drop::pckoudp_truncated);
    return carriedAt(f, t, f.l4 + kUdpHeader);
}

// The 0x6558 field goes over the last two bytes of the outer IP header.
Next srethInput(Frame &f, const TunnelHit &t) { return carriedAt(f, t, f.l4); }

// The EtherIP version is not examined.
Next etheripInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kEtherIpHeader)) return drop(f, Drop::etherip_truncated);
    return carriedAt(f, t, f.l4 + kEtherIpHeader);
}

// The protocol word must be EoIP's and the length must lie inside the
// packet, which is then cut to it; the flags and the tunnel id are not
// examined.
Next eoipInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kEoipHeader)) return drop(f, Drop::eoip_truncated);
    const unsigned char *h = f.buf + f.l4;
    if (get16(h + 2) != kEoipProtocol) return drop(f, Drop::eoip_protocol);
    int32_t at = f.l4 + kEoipHeader;
    int32_t length = get16(h + 4);
    if (length > f.limit() - at) return drop(f, Drop::eoip_length_beyond_packet);
    f.end = at + length - kHeadroom;
    return carriedAt(f, t, at);
}

namespace {

// Where a command's own tokens go (0: it has none). Every command names the
// bridge (2), the MAC (3), the local (4) and the remote (5) address.
struct Tokens {
    int nexthop, vrf, port;
    int localPort, remotePort; // the UDP kinds
    int id;                    // the VXLAN network identifier or the EoIP tunnel id
};

// A kind as its commands install it: the bridge entry's kind, the tunnel
// entry's kind and the IP protocol it arrives with.
struct Kind {
    int32_t bridgeKind, entryKind;
    uint32_t proto;
    Tokens tokens;
};

constexpr Kind kVxlan{BRIDGE_VXLAN, TUN_VXLAN, kUdpProtocol, {6, 8, 9, 10, 11, 7}};
constexpr Kind kPckoudp{BRIDGE_PCKOUDP, TUN_PCKOUDP, kUdpProtocol, {8, 9, 10, 6, 7, 0}};
constexpr Kind kSreth{BRIDGE_SRETH, TUN_SRETH, kEthernetOverIp, {6, 7, 8, 0, 0, 0}};
constexpr Kind kEtherip{BRIDGE_ETHERIP, TUN_ETHERIP, kEtherIp, {6, 7, 8, 0, 0, 0}};
constexpr Kind kEoip{BRIDGE_EOIP, TUN_EOIP, kGre, {6, 8, 9, 0, 0, 7}};

uint32_t numberAt(const Command &cmd, int token) {
    return token == 0 ? 0 : uint32_t(cmd.num(token));
}

// An address of the family: IPv4 into one word, IPv6 into four.
void readAddress(const Command &cmd, int token, uint32_t &out) { cmd.addr4(token, out); }
void readAddress(const Command &cmd, int token, uint32_t (&out)[4]) { cmd.addr6(token, out); }

// The bridge entry sends from the local address (token 4) to the remote one
// (5) and its ports; the tunnel entry takes what the remote end sends: from
// its address and port to the local ones.
template <class E> int bridgeTunnel(const Command &cmd, const Kind &k) {
    constexpr bool v6 = std::is_same_v<E, tun6_entry>;
    const Tokens &t = k.tokens;
    bridge_entry b = bridgeEntryOf(cmd, k.bridgeKind);
    b.ipver = v6 ? 2 : 1;
    b.nexthop = cmd.num(t.nexthop);
    b.sport = numberAt(cmd, t.localPort);
    b.dport = numberAt(cmd, t.remotePort);
    b.vni = numberAt(cmd, t.id);
    E e{};
    e.sport = b.dport;
    e.dport = b.sport;
    e.proto = k.proto;
    e.cmd = k.entryKind;
    e.port = cmd.num(t.port);
    if constexpr (v6) {
        readAddress(cmd, 4, b.src);
        readAddress(cmd, 5, b.dst);
    } else {
        readAddress(cmd, 4, b.src[0]);
        readAddress(cmd, 5, b.dst[0]);
    }
    readAddress(cmd, 5, e.src);
    readAddress(cmd, 4, e.dst);
    vrf2rib_entry *vrf = v6 ? vrf6(cmd.num(t.vrf)) : vrf4(cmd.num(t.vrf));
    // The VRF record stays where it is: only its own `tun` table changes.
    if (cmd.del)
        table_del(&vrf->tun, &e);
    else
        table_add(&vrf->tun, &e);
    changeBridgeEntry(cmd, b);
    return 0;
}

// Token 5 the neighbour, token 6 the address that is both the outer source
// and destination (a segment of the segment-routing end point).
template <bool v6> int bridgeSegment(const Command &cmd) {
    bridge_entry b = bridgeEntryOf(cmd, BRIDGE_SRETH);
    b.ipver = v6 ? 2 : 1;
    b.nexthop = cmd.num(5);
    if constexpr (v6) {
        readAddress(cmd, 6, b.src);
    } else {
        readAddress(cmd, 6, b.src[0]);
    }
    std::memcpy(b.dst, b.src, sizeof b.dst);
    changeBridgeEntry(cmd, b);
    return 0;
}

} // namespace

int bridgevxlan4Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun4_entry>(cmd, kVxlan);
}
int bridgevxlan6Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun6_entry>(cmd, kVxlan);
}
int bridgepckoudp4Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun4_entry>(cmd, kPckoudp);
}
int bridgepckoudp6Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun6_entry>(cmd, kPckoudp);
}
int bridgesreth4Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun4_entry>(cmd, kSreth);
}
int bridgesreth6Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun6_entry>(cmd, kSreth);
}
int bridgeetherip4Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun4_entry>(cmd, kEtherip);
}
int bridgeetherip6Cmd(packet_context *, Command &cmd) {
    return bridgeTunnel<tun6_entry>(cmd, kEtherip);
}
int bridgeeoip4Cmd(packet_context *, Command &cmd) { return bridgeTunnel<tun4_entry>(cmd, kEoip); }
int bridgeeoip6Cmd(packet_context *, Command &cmd) { return bridgeTunnel<tun6_entry>(cmd, kEoip); }
int bridgesrv4Cmd(packet_context *, Command &cmd) { return bridgeSegment<false>(cmd); }
int bridgesrv6Cmd(packet_context *, Command &cmd) { return bridgeSegment<true>(cmd); }

} // namespace vantl
