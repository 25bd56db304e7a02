// The topology of the tunnel tests and the frames they send and expect.
//
//   overlay LAN 10.3.0.0/16, 2001:db8:3::/48 (VRF 2, port 3, neighbour 5003)
//     |
//   tunnel interfaces 10 gre4, 11 gre6, 12 ipip4, 13 ipip6 (VRF 2)
//     |
//   underlay (VRF 1, port 1): the router is 192.0.2.1 and 2001:db8:f::1; the
//   remote ends are 198.51.100.10 (gre4), 198.51.100.12 (ipip4),
//   2001:db8:e::11 (gre6), 2001:db8:e::13 (ipip6), behind the next hop
//   02:00:00:00:01:02 of port 1.
//
// Overlay prefixes behind the tunnels: 10.N.0.0/16 and 2001:db8:N::/48 for
// interface N.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace tunnels {

using frames::Bytes;

constexpr int32_t kUnderlay = 1, kOverlay = 3, kCpu = 4;
constexpr int32_t kGre4 = 10, kGre6 = 11, kIpip4 = 12, kIpip6 = 13;

const std::string kRouterMac = "02:00:00:00:01:01"; // the router's own MAC on port 1
const std::string kPeerMac = "02:00:00:00:01:02";   // the underlay next hop
const std::string kLocal4 = "192.0.2.1", kLocal6 = "2001:db8:f::1";
const std::string kGre4Remote = "198.51.100.10", kIpip4Remote = "198.51.100.12";
const std::string kGre6Remote = "2001:db8:e::11", kIpip6Remote = "2001:db8:e::13";

inline const std::vector<std::string> kConfig = {
    "portvrf add 1 1",
    "portvrf add 3 2",
    "myaddr4 add 192.0.2.1/32 0 1",
    "myaddr6 add 2001:db8:f::1/128 0 1",
    "neigh4 add 5003 10.3.0.2 02:00:00:00:03:02 2 02:00:00:00:03:01 3",
    "neigh6 add 5004 2001:db8:3::2 02:00:00:00:03:02 2 02:00:00:00:03:01 3",
    "route4 add 10.3.0.0/16 5003 10.3.0.2 2",
    "route6 add 2001:db8:3::/48 5004 2001:db8:3::2 2",
    "gre4 add 6010 10 1 192.0.2.1 198.51.100.10 02:00:00:00:01:02 1 02:00:00:00:01:01",
    "gre6 add 6011 11 1 2001:db8:f::1 2001:db8:e::11 02:00:00:00:01:02 1 02:00:00:00:01:01",
    "ipip4 add 6012 12 1 192.0.2.1 198.51.100.12 02:00:00:00:01:02 1 02:00:00:00:01:01",
    "ipip6 add 6013 13 1 2001:db8:f::1 2001:db8:e::13 02:00:00:00:01:02 1 02:00:00:00:01:01",
    "portvrf add 10 2",
    "portvrf add 11 2",
    "portvrf add 12 2",
    "portvrf add 13 2",
    "route4 add 10.10.0.0/16 6010 198.51.100.10 2",
    "route4 add 10.11.0.0/16 6011 2001:db8:e::11 2",
    "route4 add 10.12.0.0/16 6012 198.51.100.12 2",
    "route4 add 10.13.0.0/16 6013 2001:db8:e::13 2",
    "route6 add 2001:db8:10::/48 6010 198.51.100.10 2",
    "route6 add 2001:db8:11::/48 6011 2001:db8:e::11 2",
    "route6 add 2001:db8:12::/48 6012 198.51.100.12 2",
    "route6 add 2001:db8:13::/48 6013 2001:db8:e::13 2",
};

// An overlay packet: UDP 1000 -> 2000 with 8 bytes of payload.
inline Bytes inner4(const std::string &src, const std::string &dst, uint8_t ttl = 64) {
    return frames::ipv4({.src = src, .dst = dst, .ttl = ttl},
                        frames::udp(1000, 2000, frames::pattern(8)));
}
inline Bytes inner6(const std::string &src, const std::string &dst, uint8_t hop = 64) {
    return frames::ipv6({.src = src, .dst = dst, .hop = hop},
                        frames::udp(1000, 2000, frames::pattern(8)));
}

// The packet with its TTL (IPv4, checksum recomputed) or hop limit one less.
inline Bytes routed(Bytes ip) {
    if (ip[0] >> 4 == 4) {
        ip[8]--;
        frames::fixIpv4Checksum(ip, 0);
    } else {
        ip[7]--;
    }
    return ip;
}

// The CPU port's copy of an underlay frame the router took as its own: the
// port word, then the frame with the TTL or hop limit routing took off.
inline Bytes puntedAsOwn(const Bytes &frame) {
    Bytes ip(frame.begin() + 14, frame.end());
    return frames::cat(
        {frames::be32(kUnderlay), Bytes(frame.begin(), frame.begin() + 14), routed(ip)});
}

inline uint16_t ethertypeOf(const Bytes &ip) { return ip[0] >> 4 == 4 ? 0x0800 : 0x86DD; }

// A frame on the overlay LAN toward the router.
inline Bytes fromLan(const Bytes &ip) {
    return frames::ether({.dst = frames::mac("02:00:00:00:03:01"), .src = frames::kSrcMac},
                         ethertypeOf(ip), ip);
}
// ... and what neighbour 5003 receives of a packet routed to it.
inline Bytes toLan(const Bytes &ip) {
    return frames::ether(
        {.dst = frames::mac("02:00:00:00:03:02"), .src = frames::mac("02:00:00:00:03:01")},
        ethertypeOf(ip), routed(ip));
}

// An underlay packet from `src` to `dst` carrying `payload` as protocol
// `proto`, as the underlay next hop sends it to the router.
inline Bytes underlay4(const std::string &src, uint8_t proto, const Bytes &payload,
                       uint16_t fragment = 0, const std::string &dst = kLocal4) {
    return frames::ether(
        {.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)}, 0x0800,
        frames::ipv4(
            {.src = src, .dst = dst, .proto = proto, .fragment = fragment, .fillL4 = false},
            payload));
}
inline Bytes underlay6(const std::string &src, uint8_t next, const Bytes &payload,
                       const std::string &dst = kLocal6) {
    return frames::ether(
        {.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)}, 0x86DD,
        frames::ipv6({.src = src, .dst = dst, .next = next, .fillL4 = false}, payload));
}

// What the router sends toward the underlay next hop: the outer header from
// the local address (or `src`) with TTL or hop limit 255, as this test
// builds it. Over IPv6 a UDP checksum is filled: a receiver discards UDP
// over IPv6 without one.
inline Bytes encapsulated4(const std::string &remote, uint8_t proto, const Bytes &payload,
                           const std::string &src = kLocal4) {
    return frames::ether(
        {.dst = frames::mac(kPeerMac), .src = frames::mac(kRouterMac)}, 0x0800,
        frames::ipv4({.src = src, .dst = remote, .proto = proto, .ttl = 255, .fillL4 = false},
                     payload));
}
inline Bytes encapsulated6(const std::string &remote, uint8_t next, const Bytes &payload,
                           const std::string &src = kLocal6) {
    return frames::ether(
        {.dst = frames::mac(kPeerMac), .src = frames::mac(kRouterMac)}, 0x86DD,
        frames::ipv6(
            {.src = src, .dst = remote, .next = next, .hop = 255, .fillL4 = next == frames::kUdp},
            payload));
}

// The base GRE header carrying `ethertype`, then the payload.
inline Bytes gre(uint16_t ethertype, const Bytes &payload, uint16_t flags = 0) {
    return frames::cat({frames::be16(flags), frames::be16(ethertype), payload});
}

// Whether tshark found every IPv4 header checksum of the frame good (the
// dissection must have asked for "ip.checksum.status").
inline bool ipv4ChecksumsGood(const dissect::Dissected &d) {
    const dissect::Values &status = d["ip.checksum.status"];
    for (const std::string &s : status)
        if (s != "1") return false;
    return !status.empty();
}

// Overlay packets from the LAN to `dst` (a fixture's send) of `longest` bytes
// and of one more: the first leaves, its frame added to `sent`; the second is
// dropped at `site` and nothing leaves.
template <class Send>
void sendAtLengthBound(Send send, const std::string &dst, size_t longest, vantl::Drop site,
                       std::vector<Bytes> &sent) {
    for (size_t length : {longest, longest + 1}) {
        SCOPED_TRACE(dst + " " + std::to_string(length));
        std::memset(dropStat, 0, sizeof(dropStat));
        Bytes ip = frames::ipv4({.src = "10.3.0.9", .dst = dst},
                                frames::udp(1, 2, Bytes(length - 28, 0x33)));
        std::vector<testhost::SentFrame> out = send(fromLan(ip), kOverlay);
        if (length == longest) {
            ASSERT_EQ(out.size(), 1u);
            sent.push_back(out[0].bytes);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(dropStat[int32_t(site)], 1);
        }
    }
}

// The VRF reports of both families, as the control plane reads them.
inline std::string vrfReport() {
    return testhost::reportText([] {
        table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
        table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
    });
}

// send2neigh of the IPv4 `payload` behind its ethertype field at `start`,
// the head room in front of it filled with 0xee: what left, and whether the
// bytes in front of `start` still all hold 0xee.
struct HeadRoomSend {
    std::vector<testhost::SentFrame> out;
    bool frontUntouched;
};
inline HeadRoomSend sendFrom(testhost::Context &c, neigh_entry *n, int32_t start,
                             const Bytes &payload) {
    unsigned char *buf = c.ctx.buf[4];
    std::memset(buf, 0xee, VANTL_HEADROOM);
    buf[start] = 0x08, buf[start + 1] = 0x00;
    std::memcpy(buf + start + 2, payload.data(), payload.size());
    int32_t end = start + 2 + int32_t(payload.size()) - VANTL_HEADROOM;
    testhost::host().sent.clear();
    send2neigh(&c.ctx, n, start, end, 0x0800);
    HeadRoomSend r{testhost::host().sent, true};
    for (int32_t i = 0; i < start; i++)
        r.frontUntouched = r.frontUntouched && buf[i] == 0xee;
    if (c.ctx.buf[4] == nullptr) refillContext(&c.ctx);
    return r;
}

} // namespace tunnels
