// Segment routing over IPv6 with one SID: the head end's outer header as
// tshark reads it (next header, hop limit 255, the SID as source and
// destination, the inner packet with its checksum), and the local SIDs that
// hand the inner packet to a VRF or the inner frame to a bridge; inner
// packets of the wrong kind or cut short.
#include <gtest/gtest.h>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dissect::Values;
using frames::Bytes;
using frames::cat;
using testhost::hex;
using testhost::Scenario;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1;

// The routed ports of dataplane.h (VRF 1: 10.9.0.0/16 and 2001:db8:9::/48
// to neighbour 5000 behind port 2), neighbour 5001 behind port 3; VRF 2
// sends the same prefixes to 5001. The SIDs live in 2001:db8:f::/48.
std::vector<std::string> common() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line :
         {"portvrf add 3 1", "neigh4 add 5001 10.3.0.2 02:00:00:00:51:02 2 02:00:00:00:51:01 3",
          "route4 add 10.9.0.0 16 5001 x 2", "route6 add 2001:db8:9:: 48 5001 x 2",
          "srvroute4 add 10.20.0.0 16 5001 x 1 2001:db8:f::20",
          "srvroute6 add 2001:db8:20:: 48 5001 x 1 2001:db8:f::21",
          "srvroute4 add 10.21.0.0 16 7777 x 1 2001:db8:f::22", "mysrv4 add 1 2001:db8:f::4 2",
          "mysrv6 add 1 2001:db8:f::6 2", "mysrv4 add 1 2001:db8:f::9 9",
          "bridgesrv add 7 1 2001:db8:f::8", "bridgemac add 7 02:00:00:00:07:01 0",
          "bridgemac add 7 02:00:00:00:07:03 3"})
        lines.push_back(line);
    return lines;
}

const Bytes kNeigh5000 = hex("020000000202 020000000201");
const Bytes kNeigh5001 = hex("020000005102 020000005101");

Bytes udp4(const std::string &dst, uint8_t ttl = 20) {
    return frames::ipv4({.dst = dst, .ttl = ttl}, frames::udp(1000, 2000, frames::pattern(8)));
}
Bytes udp6(const std::string &dst, uint8_t hop = 20) {
    return frames::ipv6({.dst = dst, .hop = hop}, frames::udp(1000, 2000, frames::pattern(8)));
}
// An outer IPv6 header toward `sid` carrying `inner` with next header `next`.
Bytes toSid(const std::string &sid, uint8_t next, const Bytes &inner) {
    return frames::ether(
        0x86DD,
        frames::ipv6({.src = "2001:db8:e::1", .dst = sid, .next = next, .hop = 64, .fillL4 = false},
                     inner));
}
// The head end's outer header: version 6, no class or flow label, the inner
// length, next header, hop limit 255, the SID twice.
Bytes outer(const std::string &sid, uint8_t next, const Bytes &inner) {
    frames::Addr6 a = frames::ip6(sid);
    Bytes address(a.begin(), a.end());
    return cat({hex("60000000"),
                frames::be16(uint16_t(inner.size())),
                {next, 255},
                address,
                address,
                inner});
}
Bytes toNeighbour(const Bytes &macs, uint16_t type, const Bytes &payload) {
    return cat({macs, frames::be16(type), payload});
}
Bytes firstBytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }
Bytes innerFrame() {
    return frames::ether(
        {.dst = frames::mac("02:00:00:00:07:03"), .src = frames::mac("02:00:00:00:07:01")}, 0x0800,
        udp4("10.77.0.1"));
}

const std::vector<Scenario> kCases = {
    {.name = "srvroute4_encapsulates_ipv4_toward_the_sid_with_next_header_4",
     .frame = frames::ether(0x0800, udp4("10.20.0.1")),
     .out = {{3,
              toNeighbour(kNeigh5001, 0x86DD,
                          outer("2001:db8:f::20", 4, frames::withTtl(udp4("10.20.0.1"), 0, 19)))}}},
    {.name = "srvroute6_encapsulates_ipv6_toward_the_sid_with_next_header_41",
     .frame = frames::ether(0x86DD, udp6("2001:db8:20::1")),
     .out = {{3, toNeighbour(kNeigh5001, 0x86DD,
                             outer("2001:db8:f::21", 41, udp6("2001:db8:20::1", 19)))}}},
    {.name = "srvroute_to_a_missing_neighbour_drops",
     .frame = frames::ether(0x0800, udp4("10.21.0.1")),
     .sites = {{Drop::srv6_no_neighbour, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    // VRF 2's route, not VRF 1's where the SID lives.
    {.name = "mysrv4_routes_the_inner_ipv4_in_the_target_vrf",
     .frame = toSid("2001:db8:f::4", 4, udp4("10.9.1.1")),
     .out = {{3, toNeighbour(kNeigh5001, 0x0800, frames::withTtl(udp4("10.9.1.1"), 0, 19))}}},
    {.name = "mysrv6_routes_the_inner_ipv6_in_the_target_vrf",
     .frame = toSid("2001:db8:f::6", 41, udp6("2001:db8:9::1")),
     .out = {{3, toNeighbour(kNeigh5001, 0x86DD, udp6("2001:db8:9::1", 19))}}},
    // The outer next header is not looked at: the inner version decides.
    {.name = "mysrv4_with_an_inner_ipv6_packet_drops",
     .frame = toSid("2001:db8:f::4", 4, udp6("2001:db8:9::1")),
     .sites = {{Drop::ipv4_bad_version, 1}}},
    {.name = "mysrv4_with_an_inner_header_length_below_5_drops",
     .frame = toSid("2001:db8:f::4", 4,
                    [] {
                        Bytes b = udp4("10.9.1.1");
                        b[0] = 0x44;
                        return b;
                    }()),
     .sites = {{Drop::ipv4_bad_ihl, 1}}},
    {.name = "mysrv4_toward_an_unknown_vrf_drops",
     .frame = toSid("2001:db8:f::9", 4, udp4("10.9.1.1")),
     .sites = {{Drop::ipv4_no_vrf, 1}}},
    {.name = "mysrv4_with_a_cut_inner_header_drops",
     .frame = toSid("2001:db8:f::4", 4, firstBytes(udp4("10.9.1.1"), 19)),
     .sites = {{Drop::ipv4_truncated, 1}}},
    {.name = "mysrv6_with_a_cut_inner_header_drops",
     .frame = toSid("2001:db8:f::6", 41, firstBytes(udp6("2001:db8:9::1"), 39)),
     .sites = {{Drop::ipv6_truncated, 1}}},
    // The carried frame is switched in bridge 7 like one from a member port.
    {.name = "bridgesrv_switches_the_inner_frame_in_its_bridge",
     .frame = toSid("2001:db8:f::8", 143, innerFrame()),
     .out = {{3, innerFrame()}}},
    {.name = "bridgesrv_with_a_frame_cut_inside_its_mac_header_drops",
     .frame = toSid("2001:db8:f::8", 143, firstBytes(innerFrame(), 13)),
     .sites = {{Drop::bridge_carried_short, 1}}},
    {.name = "bridgesrv_inner_frame_from_an_unknown_mac_is_punted_as_carried",
     .frame =
         toSid("2001:db8:f::8", 143,
               frames::ether({.dst = frames::mac("02:00:00:00:07:03")}, 0x0800, udp4("10.77.0.1"))),
     .out = {{4, testhost::puntFrame(kIn, frames::ether({.dst = frames::mac("02:00:00:00:07:03")},
                                                        0x0800, udp4("10.77.0.1")))}},
     .sites = {{Drop::bridge_unknown_source, 1}}},
};

struct Segments : ::testing::TestWithParam<Scenario> {};

TEST_P(Segments, Scenario) { testhost::runScenario(GetParam(), common()); }

INSTANTIATE_TEST_SUITE_P(Srv6, Segments, ::testing::ValuesIn(kCases), testhost::scenarioName);

struct Srv6 : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : common())
            run(line);
    }
};

// Both head-end encapsulations as tshark reads them.
TEST_F(Srv6, HeadEndAsTsharkReadsIt) {
    auto v4 = send(frames::ether(0x0800, udp4("10.20.0.1")));
    auto v6 = send(frames::ether(0x86DD, udp6("2001:db8:20::1")));
    ASSERT_EQ(v4.size(), 1u);
    ASSERT_EQ(v6.size(), 1u);
    auto d = dissect::tshark({v4[0].bytes, v6[0].bytes},
                             {"ipv6.version", "ipv6.tclass", "ipv6.flow", "ipv6.plen", "ipv6.nxt",
                              "ipv6.hlim", "ipv6.src", "ipv6.dst", "ip.ttl", "ip.checksum.status",
                              "ip.dst", "udp.dstport"});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ipv6:ip:udp:data");
    EXPECT_EQ(d[0]["ipv6.nxt"], Values{"4"});
    EXPECT_EQ(d[0]["ipv6.plen"], Values{std::to_string(udp4("10.20.0.1").size())});
    EXPECT_EQ(d[0]["ipv6.hlim"], Values{"255"});
    EXPECT_EQ(d[0]["ipv6.src"], Values{"2001:db8:f::20"});
    EXPECT_EQ(d[0]["ipv6.dst"], Values{"2001:db8:f::20"});
    EXPECT_EQ(d[0]["ip.ttl"], Values{"19"});
    EXPECT_EQ(d[0]["ip.checksum.status"], Values{"1"});
    EXPECT_EQ(d[0]["ip.dst"], Values{"10.20.0.1"});
    EXPECT_EQ(d[1].protocols, "eth:ethertype:ipv6:ipv6:udp:data");
    EXPECT_EQ(d[1]["ipv6.nxt"], (Values{"41", "17"}));
    EXPECT_EQ(d[1]["ipv6.hlim"], (Values{"255", "19"}));
    EXPECT_EQ(d[1]["ipv6.src"], (Values{"2001:db8:f::21", "2001:db8::1"}));
    EXPECT_EQ(d[1]["ipv6.dst"], (Values{"2001:db8:f::21", "2001:db8:20::1"}));
    EXPECT_EQ(d[1]["ipv6.plen"], (Values{std::to_string(udp6("2001:db8:20::1").size()), "16"}));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(d[i]["ipv6.version"][0], "6");
        EXPECT_EQ(d[i]["ipv6.tclass"][0], "0x00000000");
        EXPECT_EQ(d[i]["ipv6.flow"][0], "0x000000");
        EXPECT_EQ(d[i]["udp.dstport"], Values{"2000"});
    }
}

// An inner IPv6 packet whose length fills its own 16-bit field leaves no
// room for the outer one's: dropped, not sent with a wrapped length.
TEST_F(Srv6, InnerPacketTooLongForTheOuterLengthIsDropped) {
    for (auto [payload, sent] : {std::pair{65495, true}, std::pair{65496, false}}) {
        SCOPED_TRACE(payload);
        std::fill(std::begin(dropStat), std::end(dropStat), 0);
        Bytes inner =
            frames::ipv6({.dst = "2001:db8:20::1", .next = 59}, frames::pattern(size_t(payload)));
        auto out = send(frames::ether(0x86DD, inner));
        EXPECT_EQ(out.size(), sent ? 1u : 0u);
        EXPECT_EQ(dropStat[int32_t(Drop::srv6_outer_too_long)], sent ? 0 : 1);
    }
}

// The SID's route counts the packet before it is decapsulated, in the VRF
// that holds the SID; the inner packet counts in the target's route. Both
// count the frame from its MAC header on.
TEST_F(Srv6, LocalSidRouteCountsThePacketBeforeDecapsulation) {
    Bytes in = toSid("2001:db8:f::4", 4, udp4("10.9.1.1"));
    send(in);
    send(in);
    std::string text = testhost::reportText([] {
        table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
        table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
    });
    std::string bytes = std::to_string(2 * in.size());
    EXPECT_NE(text.find("route6_cnt 1 2001:db8:f::4 128 2 " + bytes + " 0 0\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("route4_cnt 2 10.9.0.0 16 2 " + bytes + " 0 0\r\n"), std::string::npos)
        << text;
}

} // namespace
