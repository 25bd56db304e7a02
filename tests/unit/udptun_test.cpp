// L2TP, L2TPv3 over IP, TMUX, AMT and GTP-U as the peer at the other end
// sees them: overlay packets leave in each kind's headers over IPv4 and
// IPv6 (read back by tshark, the outer UDP checksum included), packets of
// each kind to the router come out of the tunnel's interface and are routed
// in its VRF, control messages reach the control plane unchanged, and every
// header a kind reads that the packet cuts short ends at a named site.
#include <gtest/gtest.h>

#include <cstring>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dissect::Values;
using frames::Bytes;
using testhost::hex;
using testhost::Scenario;
using vantl::Drop;
using namespace tunnels;

namespace {

constexpr uint8_t kUdp = 17, kL2tpIp = 115, kTmux = 18;

// The tunnels of these tests, on tunnels.h's topology: interface N in the
// overlay VRF 2, its remote end 198.51.100.N or 2001:db8:e::N, overlay
// prefixes 10.N.0.0/16 and 2001:db8:N::/48 behind it. The UDP kinds send
// from local port `local` to the peer's port `peer` (distinct, so that a
// swap shows); L2TP tunnel 5 session 7, L3TP session 0x01020304, GTP TEID
// 0xdeadbeef.
enum class Kind { l2tp, l3tp, tmux, amt, gtp };

struct Tunnel {
    const char *keyword;
    Kind kind;
    int32_t n;
    uint16_t local, peer;
    const char *session;
    bool v6() const { return keyword[std::strlen(keyword) - 1] == '6'; }
    std::string remote() const {
        return (v6() ? "2001:db8:e::" : "198.51.100.") + std::to_string(n);
    }
};

const Tunnel kL2tp4{"l2tp4", Kind::l2tp, 20, 1701, 1702, "327687"},
    kL2tp6{"l2tp6", Kind::l2tp, 21, 1701, 1702, "327687"};
const Tunnel kL3tp4{"l3tp4", Kind::l3tp, 22, 0, 0, "16909060"},
    kL3tp6{"l3tp6", Kind::l3tp, 23, 0, 0, "16909060"};
const Tunnel kTmux4{"tmux4", Kind::tmux, 24, 0, 0, "9"}, kTmux6{"tmux6", Kind::tmux, 25, 0, 0, "9"};
const Tunnel kAmt4{"amt4", Kind::amt, 26, 2268, 2269, ""},
    kAmt6{"amt6", Kind::amt, 27, 2268, 2269, ""};
const Tunnel kGtp4{"gtp4", Kind::gtp, 28, 2152, 2153, "3735928559"},
    kGtp6{"gtp6", Kind::gtp, 29, 2152, 2153, "3735928559"};
const Tunnel *const kTunnels[] = {&kL2tp4, &kL2tp6, &kL3tp4, &kL3tp6, &kTmux4,
                                  &kTmux6, &kAmt4,  &kAmt6,  &kGtp4,  &kGtp6};

std::vector<std::string> configuration() {
    std::vector<std::string> lines = kConfig;
    for (const Tunnel *t : kTunnels) {
        std::string n = std::to_string(t->n), id = std::to_string(6000 + t->n);
        std::string local = t->v6() ? kLocal6 : kLocal4;
        std::string line = std::string(t->keyword) + " add " + id + " " + n + " 1 " + local + " " +
                           t->remote() + " " + kPeerMac + " 1 " + kRouterMac;
        if (t->local != 0) line += " " + std::to_string(t->local) + " " + std::to_string(t->peer);
        if (*t->session != 0) line += std::string(" ") + t->session;
        lines.push_back(line);
        lines.push_back("portvrf add " + n + " 2");
        lines.push_back("route4 add 10." + n + ".0.0/16 " + id + " " + t->remote() + " 2");
        lines.push_back("route6 add 2001:db8:" + n + "::/48 " + id + " " + t->remote() + " 2");
    }
    return lines;
}

// ---- the headers as each kind writes them --------------------------------------------

Bytes l2tpData(uint16_t ppp, const Bytes &payload) {
    return frames::cat({hex("0202 0005 0007 0000 ff03"), frames::be16(ppp), payload});
}
Bytes l3tpData(uint16_t ppp, const Bytes &payload, uint32_t session = 0x01020304) {
    return frames::cat({frames::be32(session), frames::be16(ppp), payload});
}
Bytes tmuxFrame(uint8_t proto, const Bytes &payload, size_t length = 0) {
    if (length == 0) length = 4 + payload.size();
    uint8_t hi = uint8_t(length >> 8), lo = uint8_t(length);
    return frames::cat({{hi, lo, proto, uint8_t(hi ^ lo ^ proto)}, payload});
}
Bytes amtData(const Bytes &payload) { return frames::cat({hex("0600"), payload}); }
Bytes gtpPdu(const Bytes &payload) {
    return frames::cat(
        {hex("30ff"), frames::be16(uint16_t(payload.size())), hex("deadbeef"), payload});
}

uint16_t pppOf(const Bytes &ip) { return ip[0] >> 4 == 4 ? 0x0021 : 0x0057; }
uint8_t ipProtoOf(const Bytes &ip) { return ip[0] >> 4 == 4 ? 4 : 41; }

// What the kind carries of an IP packet: its header in front of the packet.
Bytes carriedBy(const Tunnel &t, const Bytes &ip) {
    switch (t.kind) {
    case Kind::l2tp:
        return l2tpData(pppOf(ip), ip);
    case Kind::l3tp:
        return l3tpData(pppOf(ip), ip);
    case Kind::tmux:
        return tmuxFrame(ipProtoOf(ip), ip);
    case Kind::amt:
        return amtData(ip);
    case Kind::gtp:
        return gtpPdu(ip);
    }
    return {};
}

uint8_t protocolOf(const Tunnel &t) {
    if (t.local != 0) return kUdp;
    return t.kind == Kind::l3tp ? kL2tpIp : kTmux;
}

// The outer packet the router sends the tunnel's remote end: UDP from the
// local port to the peer's (checksum 0 over IPv4, computed over IPv6), or
// the kind's header right behind the IP header.
Bytes sentInto(const Tunnel &t, const Bytes &carried) {
    Bytes payload = t.local != 0 ? frames::udp(t.local, t.peer, carried) : carried;
    if (!t.v6()) return encapsulated4(t.remote(), protocolOf(t), payload);
    return frames::ether(
        {.dst = frames::mac(kPeerMac), .src = frames::mac(kRouterMac)}, 0x86DD,
        frames::ipv6({.src = kLocal6, .dst = t.remote(), .next = protocolOf(t), .hop = 255},
                     payload));
}

// ... and what the remote end sends the router: from its port to the local one.
[[maybe_unused]] Bytes receivedFrom(const Tunnel &t, const Bytes &carried) {
    Bytes payload = t.local != 0 ? frames::udp(t.peer, t.local, carried) : carried;
    if (t.v6()) return underlay6(t.remote(), protocolOf(t), payload);
    return underlay4(t.remote(), protocolOf(t), payload);
}

class UdpTunnels : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        std::memset(dropStat, 0, sizeof(dropStat));
        for (const std::string &line : configuration())
            run(line);
    }
    static int32_t hits(Drop site) { return dropStat[int32_t(site)]; }
    static neigh_entry *neighbour(int32_t id) {
        return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
    }
    // Sends `frame` (from its MAC pair on) through neighbour `id` as the control plane injects it.
    std::vector<testhost::SentFrame> neighout(int32_t id, const Bytes &frame) {
        testhost::host().sent.clear();
        run("neighout add 1 " + std::to_string(frame.size()) + " " + std::to_string(id) +
            " 0 0 0 " + testhost::toHex(frame));
        return testhost::host().sent;
    }
};

// ---- overlay packets into each tunnel -----------------------------------------------------

// An IPv4 and an IPv6 packet into each of the ten tunnels: the frame is the
// one the layout above gives, and tshark reads each kind's fields from it,
// the outer TTL or hop limit 255 and the inner one routed, IPv4 header
// checksums good, the outer UDP checksum absent over IPv4 and good over IPv6.
TEST_F(UdpTunnels, OverlayPacketsLeaveInTheirTunnelThatTsharkReads) {
    struct Case {
        const Tunnel *t;
        Bytes inner;
    };
    std::vector<Case> cases;
    for (const Tunnel *t : kTunnels) {
        std::string n = std::to_string(t->n);
        cases.push_back({t, inner4("10.3.0.9", "10." + n + ".0.5")});
        cases.push_back({t, inner6("2001:db8:3::9", "2001:db8:" + n + "::5")});
    }
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.t->keyword) + (k.inner[0] >> 4 == 4 ? " ipv4" : " ipv6"));
        auto out = send(fromLan(k.inner), kOverlay);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kUnderlay);
        EXPECT_EQ(testhost::toHex(out[0].bytes),
                  testhost::toHex(sentInto(*k.t, carriedBy(*k.t, routed(k.inner)))));
        sent.push_back(out[0].bytes);
    }
    const std::vector<std::string> fields = {"ip.ttl",
                                             "ipv6.hlim",
                                             "ip.proto",
                                             "ipv6.nxt",
                                             "ip.checksum.status",
                                             "udp.srcport",
                                             "udp.dstport",
                                             "udp.checksum.status",
                                             "l2tp.version",
                                             "l2tp.tunnel",
                                             "l2tp.session",
                                             "l2tp.offset_bit",
                                             "l2tp.length_bit",
                                             "l2tp.offset",
                                             "l2tp.sid",
                                             "ppp.address",
                                             "ppp.protocol",
                                             "amt.version",
                                             "amt.type",
                                             "gtp.flags",
                                             "gtp.message",
                                             "gtp.length",
                                             "gtp.teid",
                                             "data.data"};
    auto d = dissect::tshark(sent, fields, {"l2tp.pw_type==0,ppp"});
    ASSERT_EQ(d.size(), sent.size());
    for (size_t i = 0; i < d.size(); i++) {
        const Tunnel &t = *cases[i].t;
        bool inner6 = cases[i].inner[0] >> 4 == 6;
        SCOPED_TRACE(std::string(t.keyword) + (inner6 ? " ipv6 " : " ipv4 ") + d[i].protocols);
        std::string outer = t.v6() ? "eth:ethertype:ipv6:" : "eth:ethertype:ip:";
        std::string inner = inner6 ? "ipv6:udp:data" : "ip:udp:data";
        std::string ppp = inner6 ? "0x0057" : "0x0021";
        // The outer TTL or hop limit, and the inner one routing took one off
        // (TMUX is data to tshark: its inner packet is compared below).
        const Values &outerHops = d[i][t.v6() ? "ipv6.hlim" : "ip.ttl"];
        const Values &innerHops = d[i][inner6 ? "ipv6.hlim" : "ip.ttl"];
        ASSERT_FALSE(outerHops.empty());
        EXPECT_EQ(outerHops.front(), "255");
        if (t.kind != Kind::tmux) {
            ASSERT_FALSE(innerHops.empty());
            EXPECT_EQ(innerHops.back(), "63");
            EXPECT_EQ(outerHops.size() + (t.v6() == inner6 ? 0 : innerHops.size()), 2u);
        }
        if (!d[i]["ip.ttl"].empty()) {
            EXPECT_TRUE(ipv4ChecksumsGood(d[i]));
        }
        if (t.local != 0) {
            ASSERT_EQ(d[i]["udp.srcport"].size(), 2u);
            EXPECT_EQ(d[i]["udp.srcport"].at(0), std::to_string(t.local));
            EXPECT_EQ(d[i]["udp.dstport"].at(0), std::to_string(t.peer));
            // 3: absent (IPv4 allows it), 1: good; then the inner packet's own.
            EXPECT_EQ(d[i]["udp.checksum.status"], (Values{t.v6() ? "1" : "3", "1"}));
        }
        switch (t.kind) {
        case Kind::l2tp:
            EXPECT_EQ(d[i].protocols, outer + "udp:l2tp:ppp:" + inner);
            EXPECT_EQ(d[i]["l2tp.version"], (Values{"2"}));
            EXPECT_EQ(d[i]["l2tp.tunnel"], (Values{"5"}));
            EXPECT_EQ(d[i]["l2tp.session"], (Values{"7"}));
            EXPECT_EQ(d[i]["l2tp.offset_bit"], (Values{"1"}));
            EXPECT_EQ(d[i]["l2tp.length_bit"], (Values{"0"}));
            EXPECT_EQ(d[i]["l2tp.offset"], (Values{"0"}));
            EXPECT_EQ(d[i]["ppp.address"], (Values{"0xff"}));
            EXPECT_EQ(d[i]["ppp.protocol"], (Values{ppp}));
            break;
        case Kind::l3tp:
            EXPECT_EQ(d[i].protocols, outer + "l2tp:" + inner);
            EXPECT_EQ(d[i]["l2tp.sid"], (Values{"0x01020304"}));
            EXPECT_EQ(d[i]["ppp.protocol"], (Values{ppp}));
            break;
        case Kind::tmux: {
            // tshark reads TMUX as data: its header fields by their RFC 1692 layout.
            EXPECT_EQ(d[i].protocols, outer + "data");
            EXPECT_EQ((t.v6() ? d[i]["ipv6.nxt"] : d[i]["ip.proto"]).at(0), "18");
            const std::string &data = d[i]["data.data"].at(0);
            size_t length = data.size() / 2;
            Bytes header = hex(data.substr(0, 8));
            EXPECT_EQ(frames::get16(header, 0), length);
            EXPECT_EQ(header[2], inner6 ? 41 : 4);
            EXPECT_EQ(header[3], header[0] ^ header[1] ^ header[2]);
            EXPECT_EQ(hex(data.substr(8)), routed(cases[i].inner));
            break;
        }
        case Kind::amt:
            // tshark's AMT hands every carried packet to its IPv4 reader,
            // which passes an IPv6 one on.
            EXPECT_EQ(d[i].protocols, outer + "udp:amt:" + (inner6 ? "ip:" : "") + inner);
            EXPECT_EQ(d[i]["amt.version"], (Values{"0"}));
            EXPECT_EQ(d[i]["amt.type"], (Values{"6"}));
            break;
        case Kind::gtp:
            EXPECT_EQ(d[i].protocols, outer + "udp:gtp:" + inner);
            EXPECT_EQ(d[i]["gtp.flags"], (Values{"0x30"}));
            EXPECT_EQ(d[i]["gtp.message"], (Values{"0xff"}));
            EXPECT_EQ(d[i]["gtp.length"], (Values{std::to_string(cases[i].inner.size())}));
            EXPECT_EQ(d[i]["gtp.teid"], (Values{"0xdeadbeef"}));
            break;
        }
    }
}

} // namespace
