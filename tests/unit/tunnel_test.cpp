// The tunnel machinery every kind shares, as the control plane and the
// peers see it: the report lines of the tunnel entries, the two halves of a
// tunnel living and dying together, the head room and length bounds of every
// encapsulation, tunnels nested until the parse bound, unknown kinds.
#include <gtest/gtest.h>

#include <cstring>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"
#include "tunnels.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using testhost::hex;
using vantl::Drop;
using namespace tunnels;

namespace {

class Tunnels : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kConfig)
            run(line);
    }
    static neigh_entry *neighbour(int32_t id) {
        return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
    }
};

size_t indexOf(const std::vector<std::string> &lines, const std::string &line) {
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == line) return i;
    return lines.size();
}

// Each entry's line with what it decapsulated, then the interface's counter
// line with what its neighbour sent; both after the VRF's route lines.
TEST_F(Tunnels, ReportTellsWhatEachEntryReceivedAndItsNeighbourSent) {
    Bytes in = underlay4(kGre4Remote, 47, gre(0x0800, inner4("10.10.0.5", "10.3.0.9")));
    Bytes in6 = underlay6(kGre6Remote, 47, gre(0x0800, inner4("10.11.0.5", "10.3.0.9")));
    Bytes out = fromLan(inner4("10.3.0.9", "10.10.0.5"));
    send(in, kUnderlay);
    send(in, kUnderlay);
    send(in6, kUnderlay);
    send(out, kOverlay);
    std::string sent = "1 " + std::to_string(out.size());
    std::vector<std::string> lines = testhost::reportLines(vrfReport());
    std::string twice = "2 " + std::to_string(2 * in.size());
    std::string once6 = "1 " + std::to_string(in6.size());
    size_t gre4 = indexOf(lines, "tunnel4_cnt 1 47 198.51.100.10 192.0.2.1 0 0 " + twice);
    size_t gre6 = indexOf(lines, "tunnel6_cnt 1 47 2001:db8:e::11 2001:db8:f::1 0 0 " + once6);
    ASSERT_LT(gre4, lines.size());
    ASSERT_LT(gre6, lines.size());
    EXPECT_EQ(lines[gre4 + 1], "counter 10 " + twice + " " + sent + " 0 0");
    EXPECT_EQ(lines[gre6 + 1], "counter 11 " + once6 + " 0 0 0 0");
    EXPECT_LT(
        indexOf(lines, "route4_cnt 1 192.0.2.1 32 2 " + std::to_string(2 * in.size()) + " 0 0"),
        gre4);
    EXPECT_LT(indexOf(lines, "vrf6_cnt 1 1 " + std::to_string(in6.size())), gre6);

    // Replacing the tunnel starts its counts again; without its neighbour
    // the entry keeps its line but loses the counter line.
    run("gre4 add 6010 10 1 192.0.2.1 198.51.100.10 02:00:00:00:01:02 1 02:00:00:00:01:01");
    run("neigh4 del 6011 0.0.0.0 00:00:00:00:00:00 1 00:00:00:00:00:00 0");
    lines = testhost::reportLines(vrfReport());
    gre4 = indexOf(lines, "tunnel4_cnt 1 47 198.51.100.10 192.0.2.1 0 0 0 0");
    ASSERT_LT(gre4, lines.size());
    EXPECT_EQ(lines[gre4 + 1], "counter 10 0 0 0 0 0 0");
    gre6 = indexOf(lines, "tunnel6_cnt 1 47 2001:db8:e::11 2001:db8:f::1 0 0 " + once6);
    ASSERT_LT(gre6, lines.size());
    EXPECT_TRUE(gre6 + 1 == lines.size() || lines[gre6 + 1].rfind("counter ", 0) != 0);
}

// "del" takes both halves, the VRF record the command created stays.
TEST_F(Tunnels, DeletionTakesBothHalvesAndKeepsTheVrf) {
    const std::string tunnel =
        " 6030 30 1 192.0.2.1 198.51.100.30 02:00:00:00:01:02 7 02:00:00:00:01:01";
    run("gre4 add" + tunnel);
    run("myaddr4 add 192.0.2.1/32 0 7");
    run("portvrf add 1 7");
    run("portvrf add 30 2");
    run("route4 add 10.30.0.0/16 6030 198.51.100.30 2");
    Bytes in = underlay4("198.51.100.30", 47, gre(0x0800, inner4("10.30.0.5", "10.3.0.9")));
    Bytes out = fromLan(inner4("10.3.0.9", "10.30.0.5"));
    ASSERT_EQ(send(in, kUnderlay).at(0).port, kOverlay);
    ASSERT_EQ(send(out, kOverlay).at(0).port, kUnderlay);

    run("gre4 del" + tunnel);
    EXPECT_EQ(neighbour(6030), nullptr);
    auto punted = send(in, kUnderlay);
    ASSERT_EQ(punted.size(), 1u);
    EXPECT_EQ(punted[0].port, kCpu); // an ordinary packet for the router now
    EXPECT_EQ(hits(Drop::ipv4_local), 1);
    EXPECT_TRUE(send(out, kOverlay).empty());
    EXPECT_EQ(hits(Drop::ipv4_no_neighbour), 1);
    std::string report = vrfReport();
    EXPECT_NE(report.find("vrf4_cnt 7 "), std::string::npos);
    EXPECT_EQ(report.find("tunnel4_cnt 7 "), std::string::npos) << report;
}

// send2neigh with the frame's ethertype field at `start`: each kind needs
// its headers and the MAC pair in front of it, and a frame one byte short of
// that drops at the kind's own site without writing anything in front of
// the buffer (the sanitizer builds watch that).
TEST_F(Tunnels, EveryEncapsulationKeepsToTheHeadRoom) {
    struct Case {
        int32_t neighbour;
        int32_t room; // the lowest start that fits
        Drop site;
        uint8_t ttlOffset; // where tshark finds the outer TTL or hop limit
    } cases[] = {
        {6010, 12 + 2 + 20 + 2, Drop::gre_no_headroom, 14 + 8},  // MACs, 0800, IPv4, GRE
        {6011, 12 + 2 + 40 + 2, Drop::gre_no_headroom, 14 + 7},  // MACs, 86DD, IPv6, GRE
        {6012, 12 + 2 + 20 - 2, Drop::ipip_no_headroom, 14 + 8}, // over the ethertype field
        {6013, 12 + 2 + 40 - 2, Drop::ipip_no_headroom, 14 + 7},
    };
    Bytes payload = inner4("10.3.0.9", "10.10.0.5");
    payload.resize(600, 0x5a); // the frame ends behind the head room
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        for (int32_t start : {k.room, k.room - 1}) {
            SCOPED_TRACE(std::to_string(k.neighbour) + " at " + std::to_string(start));
            std::memset(dropStat, 0, sizeof(dropStat));
            HeadRoomSend r = sendFrom(c, neighbour(k.neighbour), start, payload);
            if (start == k.room) {
                ASSERT_EQ(r.out.size(), 1u);
                EXPECT_EQ(r.out[0].bytes.size(), size_t(start) + 2 + payload.size());
                EXPECT_EQ(r.out[0].bytes[k.ttlOffset], 255);
                sent.push_back(r.out[0].bytes);
            } else {
                EXPECT_TRUE(r.out.empty());
                EXPECT_EQ(hits(k.site), 1);
                EXPECT_TRUE(r.frontUntouched);
            }
        }
    }
    auto d = dissect::tshark(sent, {"ip.proto", "ipv6.nxt", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    EXPECT_EQ(d[0].protocols.rfind("eth:ethertype:ip:gre:ip", 0), 0u) << d[0].protocols;
    EXPECT_EQ(d[1].protocols.rfind("eth:ethertype:ipv6:gre:ip", 0), 0u) << d[1].protocols;
    EXPECT_EQ(d[2].protocols.rfind("eth:ethertype:ip:ip", 0), 0u) << d[2].protocols;
    EXPECT_EQ(d[3].protocols.rfind("eth:ethertype:ipv6:ip", 0), 0u) << d[3].protocols;
    EXPECT_TRUE(ipv4ChecksumsGood(d[0]));
    EXPECT_TRUE(ipv4ChecksumsGood(d[2]));
}

// The outer length fields are 16 bits: an overlay packet whose outer packet
// would be longer than 65,535 bytes (IPv4 total length) or carry more than
// 65,535 (IPv6 payload length) is dropped, never sent with a wrapped length.
TEST_F(Tunnels, OuterPacketsNeverOutgrowTheirLengthField) {
    struct Case {
        const char *dst;
        size_t longest; // the longest inner packet that still goes
    } cases[] = {
        {"10.10.0.5", 65535 - 20 - 4}, // GRE over IPv4
        {"10.11.0.5", 65535 - 4},      // GRE over IPv6
        {"10.12.0.5", 65535 - 20},     // IPv4 in IPv4
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases)
        sendAtLengthBound([&](const Bytes &f, int32_t port) { return send(f, port); }, k.dst,
                          k.longest, Drop::tunnel_outer_too_long, sent);
    auto d = dissect::tshark(sent, {"ip.len", "ipv6.plen", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    EXPECT_EQ(d[0]["ip.len"][0], "65535");
    EXPECT_EQ(d[1]["ipv6.plen"][0], "65535");
    EXPECT_EQ(d[2]["ip.len"][0], "65535");
    EXPECT_TRUE(ipv4ChecksumsGood(d[0]));
}

// GRE in GRE in ... through one tunnel whose interface is in the underlay
// VRF: each layer moves the parse position 24 bytes on, and the layer that
// would parse past the head room's bound ends at its named site.
TEST_F(Tunnels, NestedTunnelsEndAtTheParseBound) {
    run("gre4 add 6040 40 1 192.0.2.1 198.51.100.40 02:00:00:00:01:02 1 02:00:00:00:01:01");
    run("portvrf add 40 1");
    run("portvrf add 2 1");
    run("neigh4 add 5040 10.40.0.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2");
    run("route4 add 10.40.0.0/16 5040 10.40.0.2 1");
    Bytes innermost = inner4("10.3.0.9", "10.40.0.9");
    auto nested = [&](int depth) {
        Bytes ip = innermost;
        for (int i = 0; i < depth; i++)
            ip = frames::ipv4({.src = "198.51.100.40", .dst = kLocal4, .proto = 47},
                              gre(0x0800, ip));
        return underlay4("198.51.100.40", 47, frames::cat({hex("0000 0800"), ip}));
    };
    // 20 layers in all: the innermost packet is parsed at offset 526 + 20 x 24.
    auto out = send(nested(19), kUnderlay);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(Bytes(out[0].bytes.begin() + 14, out[0].bytes.end()), routed(innermost));
    EXPECT_EQ(hits(Drop::ingress_headroom_high), 0);
    EXPECT_TRUE(send(nested(20), kUnderlay).empty());
    EXPECT_EQ(hits(Drop::ingress_headroom_high), 1);
}

// A tunnel entry of a kind no tunnel knows drops what it matches.
TEST_F(Tunnels, EntryOfAnUnknownKindDrops) {
    int32_t number = 1;
    auto *vrf = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &number));
    ASSERT_NE(vrf, nullptr);
    tun4_entry e{};
    e.src = frames::ip4("198.51.100.50");
    e.dst = frames::ip4(kLocal4);
    e.proto = 115;
    e.cmd = 99;
    e.port = kGre4;
    table_add(&vrf->tun, &e);
    EXPECT_TRUE(send(underlay4("198.51.100.50", 115, frames::pattern(20)), kUnderlay).empty());
    EXPECT_EQ(hits(Drop::tunnel_unknown_kind), 1);
}

// The console lists a tunnel's neighbour with its underlay VRF, the port it
// leaves by and the tunnel's interface.
TEST_F(Tunnels, ConsoleListsTheTunnelNeighbour) {
    testing::internal::CaptureStdout();
    doConsoleCommand_neigh(neighbour(6011), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "      6011          1          1         11 02:00:00:00:01:01 02:00:00:00:01:02\n");
}

} // namespace
