// L2TP, L2TPv3 over IP, TMUX, AMT and GTP-U as the peer at the other end
// sees them: overlay packets leave in each kind's headers over IPv4 and
// IPv6 (read back by tshark, the outer UDP checksum included), packets of
// each kind to the router (read by tshark too) come out of the tunnel's
// interface and are routed in its VRF, control messages reach the control
// plane unchanged, and every header a kind reads that the packet cuts short
// ends at a named site.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "readback.h"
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
Bytes tmuxFrame(uint8_t proto, const Bytes &payload, long length = -1) {
    if (length < 0) length = long(4 + payload.size());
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

// ... and what the remote end sends the router: from its port to the local
// one, the UDP checksum 0 over IPv4 and computed over IPv6 (where a receiver
// may discard UDP without one).
Bytes receivedFrom(const Tunnel &t, const Bytes &carried) {
    Bytes payload = t.local != 0 ? frames::udp(t.peer, t.local, carried) : carried;
    if (!t.v6()) return underlay4(t.remote(), protocolOf(t), payload);
    return frames::ether(
        {.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)}, 0x86DD,
        frames::ipv6({.src = t.remote(), .dst = kLocal6, .next = protocolOf(t)}, payload));
}

// What tshark reads of a packet of kind `t` carrying `inner` in the layout
// above, whichever end sent it: the layers behind the outer IP header and
// each kind's header fields.
struct Reading {
    std::string layers; // frame.protocols behind "eth:ethertype:ip:" or "...:ipv6:"
    std::map<std::string, Values> fields;
};
Reading readingOf(const Tunnel &t, const Bytes &inner) {
    bool inner6 = inner[0] >> 4 == 6;
    std::string carried = inner6 ? "ipv6:udp:data" : "ip:udp:data";
    Values ppp{inner6 ? "0x0057" : "0x0021"};
    switch (t.kind) {
    case Kind::l2tp:
        return {"udp:l2tp:ppp:" + carried,
                {{"l2tp.type", {"0"}},
                 {"l2tp.version", {"2"}},
                 {"l2tp.tunnel", {"5"}},
                 {"l2tp.session", {"7"}},
                 {"l2tp.offset_bit", {"1"}},
                 {"l2tp.length_bit", {"0"}},
                 {"l2tp.offset", {"0"}},
                 {"ppp.address", {"0xff"}},
                 {"ppp.protocol", ppp}}};
    case Kind::l3tp:
        return {"l2tp:" + carried, {{"l2tp.sid", {"0x01020304"}}, {"ppp.protocol", ppp}}};
    case Kind::tmux:
        // tshark reads TMUX as data: its sub-frames are read by tmuxSubFrames.
        return {"data", {{t.v6() ? "ipv6.nxt" : "ip.proto", {"18"}}}};
    case Kind::amt:
        // tshark's AMT hands every carried packet to its IPv4 reader, which
        // passes an IPv6 one on.
        return {"udp:amt:" + std::string(inner6 ? "ip:" : "") + carried,
                {{"amt.version", {"0"}}, {"amt.type", {"6"}}}};
    case Kind::gtp:
        return {"udp:gtp:" + carried,
                {{"gtp.flags", {"0x30"}},
                 {"gtp.message", {"0xff"}},
                 {"gtp.length", {std::to_string(inner.size())}},
                 {"gtp.teid", {"0xdeadbeef"}}}};
    }
    return {};
}

// The sub-frames of a TMUX payload (tshark's "data.data") by their RFC 1692
// layout: a length counting the 4-byte header, the payload's IP protocol,
// the XOR of the three bytes before it, the payload. A header that does not
// hold fails the test and ends the list.
struct SubFrame {
    uint8_t protocol;
    Bytes payload;
};
std::vector<SubFrame> tmuxSubFrames(const std::string &data) {
    Bytes b = hex(data);
    std::vector<SubFrame> subFrames;
    for (size_t at = 0; at < b.size();) {
        size_t length = b.size() - at < 4 ? 0 : frames::get16(b, at);
        if (length < 4 || length > b.size() - at || b[at + 3] != (b[at] ^ b[at + 1] ^ b[at + 2])) {
            ADD_FAILURE() << "no TMUX header at byte " << at << " of " << data;
            break;
        }
        subFrames.push_back(
            {b[at + 2], Bytes(b.begin() + long(at + 4), b.begin() + long(at + length))});
        at += length;
    }
    return subFrames;
}

class UdpTunnels : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : configuration())
            run(line);
    }
    static neigh_entry *neighbour(int32_t id) {
        return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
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
    const std::vector<std::string> fields = {
        "ip.ttl",          "l2tp.type",       "ipv6.hlim",
        "ip.proto",        "ipv6.nxt",        "ip.checksum.status",
        "udp.srcport",     "udp.dstport",     "udp.checksum.status",
        "l2tp.version",    "l2tp.tunnel",     "l2tp.session",
        "l2tp.offset_bit", "l2tp.length_bit", "l2tp.offset",
        "l2tp.sid",        "ppp.address",     "ppp.protocol",
        "amt.version",     "amt.type",        "gtp.flags",
        "gtp.message",     "gtp.length",      "gtp.teid",
        "data.data"};
    auto d = dissect::tshark(sent, fields, {"l2tp.pw_type==0,ppp"});
    ASSERT_EQ(d.size(), sent.size());
    for (size_t i = 0; i < d.size(); i++) {
        const Tunnel &t = *cases[i].t;
        bool inner6 = cases[i].inner[0] >> 4 == 6;
        SCOPED_TRACE(std::string(t.keyword) + (inner6 ? " ipv6 " : " ipv4 ") + d[i].protocols);
        std::string outer = t.v6() ? "eth:ethertype:ipv6:" : "eth:ethertype:ip:";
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
        Reading expected = readingOf(t, cases[i].inner);
        EXPECT_EQ(d[i].protocols, outer + expected.layers);
        for (const auto &[field, values] : expected.fields)
            EXPECT_EQ(d[i][field], values) << field;
        if (t.kind == Kind::tmux) {
            std::vector<SubFrame> subFrames = tmuxSubFrames(d[i]["data.data"].at(0));
            ASSERT_EQ(subFrames.size(), 1u);
            EXPECT_EQ(subFrames[0].protocol, inner6 ? 41 : 4);
            EXPECT_EQ(testhost::toHex(subFrames[0].payload),
                      testhost::toHex(routed(cases[i].inner)));
        }
    }
}

// The payload tables on the way out: L2TP and L3TP carry every row of the
// PPP table (an Ethernet frame behind 00 31 00 01), TMUX every row of the IP
// payload table, AMT and GTP IP packets only; anything else is dropped at the
// neighbour, never sent malformed.
TEST_F(UdpTunnels, PayloadTablesDecideWhatEachKindCarries) {
    Bytes body = frames::pattern(40);
    struct Case {
        const Tunnel *t;
        uint16_t ethertype;
        Bytes carried; // empty: dropped at `site`
        Drop site;
    } cases[] = {
        {&kL2tp4, 0x8847, l2tpData(0x0281, body)},
        {&kL2tp4, 0x6558, l2tpData(0x0031, frames::cat({hex("0001"), body}))},
        {&kL2tp4, 0x8842, l2tpData(0x004d, body)},
        {&kL2tp4, 0x8909, l2tpData(0x004a, body)},
        {&kL2tp4, 0x894f, l2tpData(0x004b, body)},
        {&kL2tp4, 0x88e5, l2tpData(0x0053, body)},
        {&kL2tp4, 0x0806, {}, Drop::l2tp_payload_unknown},
        {&kL3tp4, 0x8847, l3tpData(0x0281, body)},
        {&kL3tp4, 0x6558, l3tpData(0x0031, frames::cat({hex("0001"), body}))},
        {&kL3tp4, 0x0806, {}, Drop::l3tp_payload_unknown},
        {&kTmux4, 0x8847, tmuxFrame(137, body)},
        {&kTmux4, 0x6558, tmuxFrame(143, body)},
        {&kTmux4, 0x0806, {}, Drop::tmux_payload_unknown},
        {&kAmt4, 0x8847, {}, Drop::amt_payload_not_ip},
        {&kGtp4, 0x6558, {}, Drop::gtp_payload_not_ip},
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.t->keyword) + " " + std::to_string(k.ethertype));
        std::memset(dropStat, 0, sizeof(dropStat));
        auto out = neighout(6000 + k.t->n, frames::ether(k.ethertype, body));
        if (k.carried.empty()) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(hits(k.site), 1);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(testhost::toHex(out[0].bytes), testhost::toHex(sentInto(*k.t, k.carried)));
        sent.push_back(out[0].bytes);
    }
    auto d =
        dissect::tshark(sent, {"ppp.protocol", "bcp_bpdu.flags", "bcp_bpdu.mac_type", "mpls.label"},
                        {"l2tp.pw_type==0,ppp"});
    ASSERT_EQ(d.size(), 10u);
    const char *protocols[] = {"0x0281", "0x0031", "0x004d", "0x004a", "0x004b", "0x0053"};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(d[i]["ppp.protocol"], (Values{protocols[i]})) << i;
    EXPECT_NE(d[0].protocols.find(":l2tp:ppp:mpls"), std::string::npos) << d[0].protocols;
    EXPECT_EQ(d[1]["bcp_bpdu.flags"], (Values{"0x00"}));
    EXPECT_EQ(d[1]["bcp_bpdu.mac_type"], (Values{"1"}));
    EXPECT_EQ(d[6]["ppp.protocol"], (Values{"0x0281"}));
    EXPECT_EQ(d[7]["bcp_bpdu.mac_type"], (Values{"1"}));
}

// send2neigh with the frame's ethertype field at `start`: each kind needs
// its headers, the outer header and the MAC pair in front of it, and a frame
// one byte short of that drops at the kind's own site without writing
// anything in front of the buffer.
TEST_F(UdpTunnels, EveryEncapsulationKeepsToTheHeadRoom) {
    run("pppoe add 40 2 6040 2 5 02:00:00:00:02:02 02:00:00:00:02:01");
    run("pppwhe add 41 2 300 6041 2 7 02:00:00:00:aa:02 02:00:00:00:aa:01 02:00:00:00:02:02 "
        "02:00:00:00:02:01 800 900");
    struct Case {
        int32_t neighbour;
        int32_t room; // the lowest start that fits
        Drop site;
    } cases[] = {
        {6020, 12 + 22 + 8 + 10, Drop::l2tp_no_headroom}, // MACs, IPv4 and 0800, UDP, L2TP
        {6021, 12 + 42 + 8 + 10, Drop::l2tp_no_headroom}, // the PPP protocol over 0800
        {6022, 12 + 22 + 4, Drop::l3tp_no_headroom},      // the session id
        {6023, 12 + 42 + 4, Drop::l3tp_no_headroom},
        {6024, 12 + 22 + 2, Drop::tmux_no_headroom}, // the header ends over 0800
        {6025, 12 + 42 + 2, Drop::tmux_no_headroom},
        {6026, 12 + 22 + 8, Drop::amt_no_headroom}, // 06 00 over 0800
        {6027, 12 + 42 + 8, Drop::amt_no_headroom},
        {6028, 12 + 22 + 8 + 6, Drop::gtp_no_headroom},
        {6029, 12 + 42 + 8 + 6, Drop::gtp_no_headroom},
        {6040, 12 + 2 + 6, Drop::pppoe_no_headroom},              // 8864, session header
        {6041, 12 + 2 + 8 + 12 + 2 + 6, Drop::pppoe_no_headroom}, // 8847, labels, inner MACs
    };
    Bytes payload = inner4("10.3.0.9", "10.10.0.5");
    payload.resize(600, 0x5a); // the frame ends behind the head room
    for (const Case &k : cases) {
        for (int32_t start : {k.room, k.room - 1}) {
            SCOPED_TRACE(std::to_string(k.neighbour) + " at " + std::to_string(start));
            std::memset(dropStat, 0, sizeof(dropStat));
            HeadRoomSend r = sendFrom(c, neighbour(k.neighbour), start, payload);
            if (start == k.room) {
                ASSERT_EQ(r.out.size(), 1u);
                EXPECT_EQ(r.out[0].bytes.size(), size_t(start) + 2 + payload.size());
            } else {
                EXPECT_TRUE(r.out.empty());
                EXPECT_EQ(hits(k.site), 1);
                EXPECT_TRUE(r.frontUntouched);
            }
        }
    }
}

// The outer length fields are 16 bits, and so are the PPPoE length and the
// headers' own: an overlay packet that would outgrow one is dropped, never
// sent with a wrapped length.
TEST_F(UdpTunnels, OuterPacketsNeverOutgrowTheirLengthFields) {
    run("pppoe add 40 2 6040 2 5 02:00:00:00:02:02 02:00:00:00:02:01");
    run("portvrf add 40 2");
    run("route4 add 10.40.0.0/16 6040 x 2");
    struct Case {
        const char *dst;
        size_t longest; // the longest inner packet that still goes
        Drop site;
    } cases[] = {
        {"10.28.0.5", 65535 - 20 - 8 - 8, Drop::tunnel_outer_too_long}, // GTP over IPv4
        {"10.21.0.5", 65535 - 8 - 12, Drop::tunnel_outer_too_long},     // L2TP over IPv6
        {"10.24.0.5", 65535 - 20 - 4, Drop::tunnel_outer_too_long},     // TMUX over IPv4
        {"10.40.0.5", 65535 - 2, Drop::pppoe_too_long},                 // PPP protocol and packet
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases)
        sendAtLengthBound([&](const Bytes &f, int32_t port) { return send(f, port); }, k.dst,
                          k.longest, k.site, sent);
    auto d = dissect::tshark(sent, {"ip.len", "ipv6.plen", "gtp.length", "pppoe.payload_length"});
    ASSERT_EQ(d.size(), sent.size());
    EXPECT_EQ(d[0]["ip.len"].at(0), "65535");
    EXPECT_EQ(d[0]["gtp.length"], (Values{std::to_string(65535 - 36)}));
    EXPECT_EQ(d[1]["ipv6.plen"].at(0), "65535");
    EXPECT_EQ(d[2]["ip.len"].at(0), "65535");
    EXPECT_EQ(d[3]["pppoe.payload_length"], (Values{"65535"}));
}

// Each entry's line with the ports of a packet it accepts (the peer's port
// as the source, the local one as the destination) and what it
// decapsulated, then its interface's counter line with what the neighbour
// sent; "del" takes both halves, and the peer's packets are the router's again.
TEST_F(UdpTunnels, ReportCountsBothHalvesAndDelTakesThem) {
    Bytes in = receivedFrom(kL2tp6, l2tpData(0x0021, inner4("10.21.0.5", "10.3.0.9")));
    Bytes in4 = receivedFrom(kL3tp4, l3tpData(0x0021, inner4("10.22.0.5", "10.3.0.9")));
    Bytes out = fromLan(inner4("10.3.0.9", "10.21.0.5"));
    send(in, kUnderlay);
    send(in, kUnderlay);
    send(in4, kUnderlay);
    send(out, kOverlay);
    std::string report = vrfReport();
    std::string twice = "2 " + std::to_string(2 * in.size());
    EXPECT_NE(report.find("tunnel6_cnt 1 17 2001:db8:e::21 2001:db8:f::1 1702 1701 " + twice +
                          "\r\ncounter 21 " + twice + " 1 " + std::to_string(out.size()) +
                          " 0 0\r\n"),
              std::string::npos)
        << report;
    std::string once = "1 " + std::to_string(in4.size());
    EXPECT_NE(report.find("tunnel4_cnt 1 115 198.51.100.22 192.0.2.1 0 0 " + once +
                          "\r\ncounter 22 " + once + " 0 0 0 0\r\n"),
              std::string::npos)
        << report;

    run("l2tp6 del 6021 21 1 2001:db8:f::1 2001:db8:e::21 02:00:00:00:01:02 1 "
        "02:00:00:00:01:01 1701 1702 0");
    EXPECT_EQ(neighbour(6021), nullptr);
    EXPECT_EQ(vrfReport().find("tunnel6_cnt 1 17 2001:db8:e::21 "), std::string::npos);
    std::memset(dropStat, 0, sizeof(dropStat));
    auto punted = send(in, kUnderlay);
    ASSERT_EQ(punted.size(), 1u);
    EXPECT_EQ(punted[0].port, kCpu);
    EXPECT_EQ(hits(Drop::ipv6_local), 1);
}

// ---- packets from the remote ends ------------------------------------------------------

// The CPU port's copy of a packet the router takes as its own: the port
// word, then the frame with the TTL or hop limit routing took off; the
// tunnel step leaves it as it came.
Bytes puntedAsOwn(const Bytes &frame) {
    Bytes ip(frame.begin() + 14, frame.end());
    return frames::cat(
        {frames::be32(kUnderlay), Bytes(frame.begin(), frame.begin() + 14), routed(ip)});
}

Scenario punted(const std::string &name, const Bytes &frame, Drop site) {
    return {
        .name = name, .frame = frame, .out = {{kCpu, puntedAsOwn(frame)}}, .sites = {{site, 1}}};
}
Scenario dropped(const std::string &name, const Bytes &frame, Drop site) {
    return {.name = name, .frame = frame, .sites = {{site, 1}}};
}
// A packet from the overlay behind interface N, routed out to the LAN in VRF 2.
Scenario decapsulated(const std::string &name, const Bytes &frame, const Bytes &inner) {
    return {.name = name, .frame = frame, .out = {{kOverlay, toLan(inner)}}};
}

const Bytes kInner4 = inner4("10.20.0.5", "10.3.0.9");
const Bytes kInner6 = inner6("2001:db8:20::5", "2001:db8:3::9");

// The first `n` bytes of `carried` from the tunnel's remote end, for every n
// short of the whole: each cut ends at `site`.
void cutShort(std::vector<Scenario> &cases, const Tunnel &t, const std::string &what,
              const Bytes &carried, Drop site) {
    for (size_t n = 0; n < carried.size(); n++) {
        Bytes part(carried.begin(), carried.begin() + long(n));
        cases.push_back(
            dropped(std::string(t.keyword) + "_" + what + "_cut_at_" + std::to_string(n) + "_bytes",
                    receivedFrom(t, part), site));
    }
}

// GTP-U flags and optional fields (sequence number, N-PDU number, next
// extension type), extension headers, then `inner`; the length field counts
// everything behind the first 8 bytes.
Bytes gtpWith(uint8_t flags, const Bytes &optional, const Bytes &inner, int extraLength = 0) {
    Bytes rest = frames::cat({optional, inner});
    return frames::cat(
        {{flags, 0xff}, frames::be16(uint16_t(rest.size() + extraLength)), hex("deadbeef"), rest});
}

// A gateway's membership update: type 5, the response MAC and request nonce
// it echoes, then the IGMPv3 report joining 239.1.1.1 it carries (TTL 1, a
// router alert option).
Bytes amtMembershipUpdate() {
    Bytes igmp = hex("22 00 0000 0000 0001 04 00 0000 ef010101");
    uint16_t sum = uint16_t(~frames::onesSum(igmp.data(), igmp.size()));
    igmp[2] = uint8_t(sum >> 8), igmp[3] = uint8_t(sum);
    Bytes report = frames::ipv4(
        {.src = "10.26.0.5", .dst = "224.0.0.22", .proto = 2, .ttl = 1, .options = hex("94040000")},
        igmp);
    return frames::cat({hex("05 00 0200 0000 0001 0a0b0c0d"), report});
}

std::vector<Scenario> inputCases() {
    std::vector<Scenario> cases;
    // Both inner families out of every tunnel, routed in the interface's VRF 2
    // (the underlay VRF 1 has no route to the LAN).
    for (const Tunnel *t : kTunnels) {
        std::string n = std::to_string(t->n);
        Bytes v4 = inner4("10." + n + ".0.5", "10.3.0.9");
        Bytes v6 = inner6("2001:db8:" + n + "::5", "2001:db8:3::9");
        cases.push_back(decapsulated(std::string(t->keyword) + "_carries_ipv4",
                                     receivedFrom(*t, carriedBy(*t, v4)), v4));
        cases.push_back(decapsulated(std::string(t->keyword) + "_carries_ipv6",
                                     receivedFrom(*t, carriedBy(*t, v6)), v6));
    }
    Bytes lcp = hex("01 01 0004"); // a configure request without options
    Bytes wrongPort =
        underlay4(kL2tp4.remote(), kUdp, frames::udp(1701, 1701, l2tpData(0x0021, kInner4)));
    Bytes gtpSwapped = underlay4(kGtp4.remote(), kUdp, frames::udp(2152, 2153, gtpPdu(kInner4)));
    Bytes ethernet = frames::cat({hex("abcd"), fromLan(kInner4)});
    Bytes l2tpFull = hex("4a02 0000 0005 0007 0001 0002 0003 aabbcc ff03 0021");
    l2tpFull = frames::cat({l2tpFull, kInner4});
    l2tpFull[3] = uint8_t(l2tpFull.size());
    for (Scenario s : {
             // Control messages of each protocol go to the control plane unchanged.
             punted("l2tp_control_message",
                    receivedFrom(kL2tp4, hex("c802 000c 0005 0000 0000 0000")), Drop::l2tp_control),
             punted("lcp_over_l2tp", receivedFrom(kL2tp6, l2tpData(0xc021, lcp)),
                    Drop::l2tp_ppp_control),
             punted("lcp_over_l3tp", receivedFrom(kL3tp4, l3tpData(0xc021, lcp)),
                    Drop::l3tp_ppp_control),
             punted("l3tp_session_zero_is_a_control_message",
                    receivedFrom(kL3tp6, l3tpData(0xc803, hex("000c 00000000 0000 0000"), 0)),
                    Drop::l3tp_control),
             punted("amt_membership_update", receivedFrom(kAmt4, amtMembershipUpdate()),
                    Drop::amt_not_data),
             punted("gtp_echo_request", receivedFrom(kGtp6, hex("32 01 0004 00000000 0001 0000")),
                    Drop::gtp_control),
             // PPP protocols below 0x8000 that the table lacks.
             dropped("ppp_0x0023_over_l2tp", receivedFrom(kL2tp4, l2tpData(0x0023, kInner4)),
                     Drop::l2tp_ppp_unknown),
             dropped("ppp_0x0023_over_l3tp", receivedFrom(kL3tp4, l3tpData(0x0023, kInner4)),
                     Drop::l3tp_ppp_unknown),
             // A bridged frame: the two bytes behind 0x0031 are skipped whatever
             // they hold, and the frame re-enters as 0x6558 (on a routed interface).
             dropped("ethernet_over_l2tp_re_enters_as_a_bridged_frame",
                     receivedFrom(kL2tp4, l2tpData(0x0031, ethernet)),
                     Drop::ingress_bridge_not_bridged),
             dropped("ethernet_over_l3tp_re_enters_as_a_bridged_frame",
                     receivedFrom(kL3tp4, l3tpData(0x0031, ethernet)),
                     Drop::ingress_bridge_not_bridged),
             // The tunnel entry wants both UDP ports right.
             punted("l2tp_from_another_peer_port_is_for_the_router", wrongPort, Drop::ipv4_local),
             punted("gtp_with_its_ports_swapped_is_for_the_router", gtpSwapped, Drop::ipv4_local),
             // L2TP data messages read by their flags.
             decapsulated(
                 "l2tp_without_offset_field",
                 receivedFrom(kL2tp4, frames::cat({hex("0002 0005 0007 ff03 0021"), kInner4})),
                 kInner4),
             decapsulated("l2tp_with_length_sequence_numbers_and_offset_padding",
                          receivedFrom(kL2tp4, l2tpFull), kInner4),
             decapsulated(
                 "l2tp_without_ppp_address_and_control",
                 receivedFrom(kL2tp4, frames::cat({hex("0202 0005 0007 0000 0021"), kInner4})),
                 kInner4),
             dropped(
                 "l2tp_version_3_over_udp",
                 receivedFrom(kL2tp4, frames::cat({hex("0203 0005 0007 0000 ff03 0021"), kInner4})),
                 Drop::l2tp_version),
             // GTP-U optional fields and extension headers are stepped over.
             decapsulated("gtp_with_a_sequence_number",
                          receivedFrom(kGtp4, gtpWith(0x32, hex("0001 00 00"), kInner4)), kInner4),
             decapsulated("gtp_next_type_without_the_e_flag_is_not_followed",
                          receivedFrom(kGtp4, gtpWith(0x32, hex("0001 00 85"), kInner4)), kInner4),
             decapsulated("gtp_with_a_pdu_session_container",
                          receivedFrom(kGtp4, gtpWith(0x34, hex("0000 00 85 01 1005 00"), kInner4)),
                          kInner4),
             decapsulated(
                 "gtp_with_two_extension_headers",
                 receivedFrom(kGtp4, gtpWith(0x34, hex("0000 00 85 01 1005 82 02 000001 000000 00"),
                                             kInner4)),
                 kInner4),
             // A version 2 echo request: its sequence number, then a recovery element.
             dropped("gtp_version_2",
                     receivedFrom(kGtp4, hex("40 01 0009 000001 00 03 0001 00 05")),
                     Drop::gtp_version),
             dropped("gtp_of_a_non_ip_packet",
                     receivedFrom(kGtp4, gtpPdu(hex("0000 0000 0000 0000"))),
                     Drop::gtp_inner_not_ip),
             dropped("amt_of_a_non_ip_packet", receivedFrom(kAmt4, amtData(hex("0000 0000"))),
                     Drop::amt_inner_not_ip),
             dropped("tmux_of_protocol_6", receivedFrom(kTmux4, tmuxFrame(6, kInner4)),
                     Drop::tmux_protocol_unknown),
         })
        cases.push_back(s);

    // ---- bad input: every header field a kind reads, cut short by one byte ----
    cutShort(cases, kL2tp4, "data_header", l2tpData(0x0021, {}), Drop::l2tp_truncated);
    cutShort(cases, kL2tp4, "length_field", hex("4002 0010"), Drop::l2tp_truncated);
    cutShort(cases, kL2tp4, "offset_field", hex("0202 0005 0007 0000"), Drop::l2tp_truncated);
    cutShort(cases, kL3tp4, "header", l3tpData(0x0021, {}), Drop::l3tp_truncated);
    cutShort(cases, kTmux4, "header", tmuxFrame(4, {}, 20), Drop::tmux_truncated);
    cutShort(cases, kAmt4, "data_message", hex("06 00 45"), Drop::amt_truncated);
    cutShort(cases, kGtp4, "header", gtpPdu({}), Drop::gtp_truncated);
    {
        // The L2TP length one byte beyond the packet, then exactly the packet.
        Bytes message = frames::cat({hex("4002 0000 0005 0007 ff03 0021"), kInner4});
        message[3] = uint8_t(message.size() + 1);
        cases.push_back(dropped("l2tp_length_one_beyond_the_packet", receivedFrom(kL2tp4, message),
                                Drop::l2tp_length_beyond_packet));
        message[3]--;
        cases.push_back(decapsulated("l2tp_length_of_the_whole_packet",
                                     receivedFrom(kL2tp4, message), kInner4));
        // A length that ends the message inside its own header.
        message[3] = 9;
        cases.push_back(dropped("l2tp_length_inside_the_header", receivedFrom(kL2tp4, message),
                                Drop::l2tp_truncated));
    }
    {
        // Offset padding one byte beyond the message's length (16: 6 bytes
        // behind the offset size), within it, and beyond the packet.
        Bytes message = hex("4202 0010 0005 0007 0007 0000 0000 00");
        cases.push_back(
            dropped("l2tp_offset_padding_one_beyond_the_length",
                    receivedFrom(kL2tp4, frames::cat({message, hex("ff03 0021"), kInner4})),
                    Drop::l2tp_offset_beyond_message));
        Bytes padded = hex("0202 0005 0007 0003 000000 ff03 0021");
        cases.push_back(decapsulated(
            "l2tp_offset_padding", receivedFrom(kL2tp4, frames::cat({padded, kInner4})), kInner4));
        cases.push_back(dropped("l2tp_offset_padding_beyond_the_packet",
                                receivedFrom(kL2tp4, hex("0202 0005 0007 0003 0000")),
                                Drop::l2tp_offset_beyond_message));
    }
    {
        // TMUX lengths below 4 and beyond the packet; a second sub-frame goes.
        Bytes two = frames::cat({tmuxFrame(4, kInner4), tmuxFrame(4, kInner4)});
        cases.push_back(decapsulated("tmux_forwards_only_the_first_sub_frame",
                                     receivedFrom(kTmux4, two), kInner4));
        for (long length : {0, 3})
            cases.push_back(dropped("tmux_length_" + std::to_string(length),
                                    receivedFrom(kTmux4, tmuxFrame(4, kInner4, length)),
                                    Drop::tmux_length_short));
        cases.push_back(
            dropped("tmux_length_one_beyond_the_packet",
                    receivedFrom(kTmux4, tmuxFrame(4, kInner4, long(kInner4.size()) + 5)),
                    Drop::tmux_length_beyond_packet));
        // The frame ends with the sub-frame: an IPv4 packet longer than it is cut.
        cases.push_back(dropped(
            "tmux_cuts_the_frame_to_the_sub_frame",
            receivedFrom(kTmux4,
                         frames::cat({tmuxFrame(4, kInner4, long(kInner4.size()) + 3), hex("00")})),
            Drop::ipv4_length_beyond_frame));
    }
    {
        // GTP-U: the length field, optional fields and extension headers cut short.
        cases.push_back(dropped("gtp_length_one_beyond_the_packet",
                                receivedFrom(kGtp4, gtpWith(0x30, {}, kInner4, 1)),
                                Drop::gtp_length_beyond_packet));
        cases.push_back(dropped("gtp_optional_fields_cut_at_3_bytes",
                                receivedFrom(kGtp4, gtpWith(0x32, hex("0001 00"), {})),
                                Drop::gtp_truncated));
        cases.push_back(
            dropped("gtp_extension_header_cut",
                    receivedFrom(kGtp4, gtpWith(0x34, hex("0000 00 85 02 1005 00"), {})),
                    Drop::gtp_truncated));
        cases.push_back(
            dropped("gtp_nothing_behind_the_extension_headers",
                    receivedFrom(kGtp4, gtpWith(0x34, hex("0000 00 85 01 1005 00"), {})),
                    Drop::gtp_truncated));
        cases.push_back(
            dropped("gtp_extension_header_of_length_0",
                    receivedFrom(kGtp4, gtpWith(0x34, hex("0000 00 85 00 1005 00"), kInner4)),
                    Drop::gtp_extension_length_zero));
        // Extension headers that reach past the layer loop's parse bound.
        Bytes chain = hex("0000 00 85");
        for (int i = 0; i < 200; i++)
            chain = frames::cat({chain, hex("01 0000 85")});
        cases.push_back(dropped("gtp_extension_headers_past_the_parse_bound",
                                receivedFrom(kGtp4, gtpWith(0x34, chain, kInner4)),
                                Drop::gtp_extensions_too_deep));
    }
    return cases;
}

struct UdpTunnelInput : testing::TestWithParam<Scenario> {};
TEST_P(UdpTunnelInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Cases, UdpTunnelInput, testing::ValuesIn(inputCases()),
                         testhost::scenarioName);

// The packets of the table above as tshark reads them, so that no builder
// fault makes the test and the router agree on a wrong header: each kind and
// family carrying both inner families, the control messages, the header
// variants and the packets dropped or punted for one field's value. Every
// one comes from the tunnel's remote end to the router (the UDP ports the
// other way round unless a row names them), its IPv4 header checksums good,
// its outer UDP checksum absent over IPv4 and good over IPv6, the inner ones
// good, and tshark warns of nothing a row does not name.
TEST(UdpTunnelPackets, WhatTheRemoteEndsSendIsWhatTsharkReads) {
    struct Row {
        std::string name; // of the scenario that sends it
        const Tunnel *t;
        std::string layers; // behind the outer IP header
        std::map<std::string, Values> fields;
        std::string src = "", dst = ""; // of the inner packet tshark reads
        std::vector<SubFrame> tmux = {};
        std::string warning = ""; // the one tshark gives
    };
    std::vector<Row> rows;
    for (const Tunnel *t : kTunnels) {
        std::string n = std::to_string(t->n);
        for (bool six : {false, true}) {
            std::string src = six ? "2001:db8:" + n + "::5" : "10." + n + ".0.5";
            std::string dst = six ? "2001:db8:3::9" : "10.3.0.9";
            Bytes inner = six ? inner6(src, dst) : inner4(src, dst);
            Reading r = readingOf(*t, inner);
            Row row{std::string(t->keyword) + (six ? "_carries_ipv6" : "_carries_ipv4"), t,
                    r.layers, r.fields};
            if (t->kind == Kind::tmux)
                row.tmux = {{ipProtoOf(inner), inner}};
            else
                row.src = src, row.dst = dst;
            rows.push_back(row);
        }
    }
    const std::string src = "10.20.0.5", dst = "10.3.0.9", ipv4 = "ppp:ip:udp:data";
    const Values session{"7"}, sid{"0x01020304"}, teid{"0xdeadbeef"}, ppp4{"0x0021"};
    for (const Row &row : std::vector<Row>{
             {"l2tp_control_message",
              &kL2tp4,
              "udp:l2tp",
              {{"l2tp.type", {"1"}},
               {"l2tp.length_bit", {"1"}},
               {"l2tp.seq_bit", {"1"}},
               {"l2tp.version", {"2"}},
               {"l2tp.length", {"12"}},
               {"l2tp.tunnel", {"5"}},
               {"l2tp.session", {"0"}},
               {"l2tp.Ns", {"0"}},
               {"l2tp.Nr", {"0"}}}},
             {"lcp_over_l2tp",
              &kL2tp6,
              "udp:l2tp:ppp:lcp",
              {{"l2tp.type", {"0"}},
               {"l2tp.session", session},
               {"ppp.protocol", {"0xc021"}},
               {"ppp.code", {"1"}}}},
             {"lcp_over_l3tp",
              &kL3tp4,
              "l2tp:lcp",
              {{"l2tp.sid", sid}, {"ppp.protocol", {"0xc021"}}, {"ppp.code", {"1"}}}},
             {"l3tp_session_zero_is_a_control_message",
              &kL3tp6,
              "l2tp",
              {{"l2tp.sid", {"0x00000000"}},
               {"l2tp.type", {"1"}},
               {"l2tp.version", {"3"}},
               {"l2tp.length", {"12"}},
               {"l2tp.ccid", {"0x00000000"}}}},
             {"amt_membership_update",
              &kAmt4,
              "udp:amt:ip:igmp:igmp",
              {{"amt.version", {"0"}},
               {"amt.type", {"5"}},
               {"amt.request_nonce", {"0x0a0b0c0d"}},
               {"igmp.version", {"3"}},
               {"igmp.type", {"0x22"}},
               {"igmp.maddr", {"239.1.1.1"}},
               {"igmp.checksum.status", {"1"}}},
              "10.26.0.5",
              "224.0.0.22"},
             {"gtp_echo_request",
              &kGtp6,
              "udp:gtp",
              {{"gtp.flags", {"0x32"}},
               {"gtp.message", {"0x01"}},
               {"gtp.length", {"4"}},
               {"gtp.teid", {"0x00000000"}},
               {"gtp.seq_number", {"0x0001"}}}},
             {"ppp_0x0023_over_l2tp",
              &kL2tp4,
              "udp:l2tp:ppp:osi:data",
              {{"l2tp.session", session}, {"ppp.protocol", {"0x0023"}}}},
             {"ppp_0x0023_over_l3tp",
              &kL3tp4,
              "l2tp:osi:data",
              {{"l2tp.sid", sid}, {"ppp.protocol", {"0x0023"}}}},
             {"ethernet_over_l2tp_re_enters_as_a_bridged_frame",
              &kL2tp4,
              "udp:l2tp:ppp:bcp_bpdu:data",
              {{"l2tp.session", session}, {"ppp.protocol", {"0x0031"}}}},
             {"ethernet_over_l3tp_re_enters_as_a_bridged_frame",
              &kL3tp4,
              "l2tp:bcp_bpdu:data",
              {{"l2tp.sid", sid}, {"ppp.protocol", {"0x0031"}}}},
             {"l2tp_from_another_peer_port_is_for_the_router",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"udp.srcport", {"1701", "1000"}}, {"udp.dstport", {"1701", "2000"}}},
              src,
              dst},
             {"gtp_with_its_ports_swapped_is_for_the_router",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"udp.srcport", {"2152", "1000"}},
               {"udp.dstport", {"2153", "2000"}},
               {"gtp.teid", teid}},
              src,
              dst},
             {"l2tp_without_offset_field",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.offset_bit", {"0"}},
               {"l2tp.offset", {}},
               {"l2tp.session", session},
               {"ppp.address", {"0xff"}},
               {"ppp.protocol", ppp4}},
              src,
              dst},
             {"l2tp_with_length_sequence_numbers_and_offset_padding",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.length_bit", {"1"}},
               {"l2tp.seq_bit", {"1"}},
               {"l2tp.offset_bit", {"1"}},
               {"l2tp.length", {std::to_string(21 + kInner4.size())}},
               {"l2tp.Ns", {"1"}},
               {"l2tp.Nr", {"2"}},
               {"l2tp.offset", {"3"}},
               {"l2tp.session", session},
               {"ppp.protocol", ppp4}},
              src,
              dst},
             {"l2tp_without_ppp_address_and_control",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.offset", {"0"}}, {"ppp.address", {}}, {"ppp.protocol", ppp4}},
              src,
              dst},
             {"l2tp_version_3_over_udp",
              &kL2tp4,
              "udp:l2tp:ip:udp:data",
              {{"l2tp.version", {"3"}}},
              src,
              dst},
             {"gtp_with_a_sequence_number",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"gtp.flags", {"0x32"}}, {"gtp.seq_number", {"0x0001"}}, {"gtp.teid", teid}},
              src,
              dst},
             {"gtp_next_type_without_the_e_flag_is_not_followed",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"gtp.flags", {"0x32"}}, {"gtp.ext_hdr.length", {}}},
              src,
              dst},
             {"gtp_with_a_pdu_session_container",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"gtp.flags", {"0x34"}},
               {"gtp.length", {std::to_string(8 + kInner4.size())}},
               {"gtp.ext_hdr.length", {"1"}},
               {"gtp.ext_hdr.pdu_ses_con.qos_flow_id", {"5"}}},
              src,
              dst},
             {"gtp_with_two_extension_headers",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"gtp.ext_hdr.length", {"1", "2"}},
               {"gtp.ext_hdr.pdu_ses_con.qos_flow_id", {"5"}},
               {"gtp.ext_hdr.long_pdcp_sn", {"1"}}},
              src,
              dst},
             {"gtp_version_2",
              &kGtp4,
              "udp:gtp:gtpv2",
              {{"gtpv2.version", {"2"}}, {"gtpv2.message_type", {"1"}}}},
             {"gtp_of_a_non_ip_packet",
              &kGtp4,
              "udp:gtp",
              {{"gtp.flags", {"0x30"}}, {"gtp.length", {"8"}}, {"gtp.teid", teid}}},
             {"amt_of_a_non_ip_packet",
              &kAmt4,
              "udp:amt:ip",
              {{"amt.type", {"6"}}},
              "",
              "",
              {},
              "Bogus IP version"},
             {"tmux_of_protocol_6", &kTmux4, "data", {}, "", "", {{6, kInner4}}},
             {"tmux_forwards_only_the_first_sub_frame",
              &kTmux4,
              "data",
              {},
              "",
              "",
              {{4, kInner4}, {4, kInner4}}},
             {"l2tp_length_of_the_whole_packet",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.length_bit", {"1"}}, {"l2tp.length", {std::to_string(12 + kInner4.size())}}},
              src,
              dst},
             {"l2tp_length_one_beyond_the_packet",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.length", {std::to_string(13 + kInner4.size())}}},
              src,
              dst},
             {"l2tp_offset_padding",
              &kL2tp4,
              "udp:l2tp:" + ipv4,
              {{"l2tp.offset", {"3"}}, {"ppp.protocol", ppp4}},
              src,
              dst},
             {"gtp_length_one_beyond_the_packet",
              &kGtp4,
              "udp:gtp:ip:udp:data",
              {{"gtp.length", {std::to_string(1 + kInner4.size())}}},
              src,
              dst},
         })
        rows.push_back(row);

    std::vector<readback::Expected> expected;
    for (const Row &row : rows) {
        const Tunnel &t = *row.t;
        // From the remote end to the router, outer header first.
        readback::Expected e{row.name,
                             (t.v6() ? "eth:ethertype:ipv6:" : "eth:ethertype:ip:") + row.layers,
                             {{t.v6() ? "ipv6.src" : "ip.src", {t.remote()}},
                              {t.v6() ? "ipv6.dst" : "ip.dst", {t.v6() ? kLocal6 : kLocal4}}},
                             row.warning};
        if (!row.src.empty()) {
            bool six = row.src.find(':') != std::string::npos;
            e.fields[six ? "ipv6.src" : "ip.src"].push_back(row.src);
            e.fields[six ? "ipv6.dst" : "ip.dst"].push_back(row.dst);
        }
        for (const auto &[field, values] : row.fields)
            e.fields[field] = values;
        expected.push_back(e);
    }
    auto d =
        readback::checkFrames(inputCases(), expected, {"udp.srcport", "udp.dstport", "data.data"},
                              {"l2tp.pw_type==0,ppp"});
    ASSERT_EQ(d.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &row = rows[i];
        const Tunnel &t = *row.t;
        SCOPED_TRACE(row.name + " " + d[i].protocols);
        if (t.local != 0) {
            // Absent over IPv4, good over IPv6; the inner packet's good.
            const Values &udp = d[i]["udp.checksum.status"];
            ASSERT_FALSE(udp.empty());
            EXPECT_EQ(udp.front(), t.v6() ? "1" : "3");
            EXPECT_EQ(std::count(udp.begin() + 1, udp.end(), "1"), long(udp.size() - 1));
            if (row.fields.count("udp.srcport") == 0) {
                EXPECT_EQ(d[i]["udp.srcport"].front(), std::to_string(t.peer));
                EXPECT_EQ(d[i]["udp.dstport"].front(), std::to_string(t.local));
            }
        }
        if (t.kind == Kind::tmux) {
            ASSERT_EQ(d[i]["data.data"].size(), 1u);
            std::vector<SubFrame> subFrames = tmuxSubFrames(d[i]["data.data"][0]);
            ASSERT_EQ(subFrames.size(), row.tmux.size());
            for (size_t k = 0; k < subFrames.size(); k++) {
                EXPECT_EQ(subFrames[k].protocol, row.tmux[k].protocol) << k;
                EXPECT_EQ(testhost::toHex(subFrames[k].payload),
                          testhost::toHex(row.tmux[k].payload))
                    << k;
            }
        }
    }
}

} // namespace
