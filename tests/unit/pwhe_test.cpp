// The pseudowire headend as a peer sees it: Ethernet frames arriving inside
// a pseudowire label go on as received on a logical port; packets routed to
// a pseudowire neighbour leave wrapped in an Ethernet header, two labels and
// an outer Ethernet header, which tshark reads layer by layer.
#include <gtest/gtest.h>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dissect::Values;
using frames::Bytes;
using testhost::Scenario;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kCpu = 4, kLogical = 300;
const frames::Mac kInnerDst = frames::mac("02:00:00:00:aa:01");
const frames::Mac kInnerSrc = frames::mac("02:00:00:00:bb:01");

// The routed ports of dataplane.h with MPLS on port 1; label 40 carries the
// frames of logical port 300, routed in VRF 2, where 10.9.0.0/16 also leads
// to neighbour 5000.
std::vector<std::string> pseudowireConfig() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line : {"mplspack add 1 1", "pwhelab add 40 300", "portvrf add 300 2",
                             "route4 add 10.9.0.0 16 5000 x 2"})
        lines.push_back(line);
    return lines;
}

// An Ethernet frame of the carried kind: the inner MAC pair, `type`, `payload`.
Bytes carried(uint16_t type, const Bytes &payload) {
    return frames::ether({.dst = kInnerDst, .src = kInnerSrc}, type, payload);
}

Bytes underLabel40(const Bytes &inner) {
    return frames::ether(0x8847, frames::mpls({{40, 64}}, inner));
}

Bytes udp4(const std::string &dst) {
    return frames::ipv4({.dst = dst}, frames::udp(1000, 53, frames::pattern(8)));
}

neigh_entry *neighbour(int32_t id) {
    return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
}

struct Pseudowire : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : pseudowireConfig())
            run(line);
    }
};

TEST_F(Pseudowire, CarriedIpv4IsRoutedInTheLogicalPortsVrf) {
    // VRF 1 of the receiving port has no route for 10.9.0.0/16 any more: only VRF 2 leads on.
    run("route4 del 10.9.0.0 16 5000 x 1");
    auto out = send(underLabel40(carried(0x0800, udp4("10.9.1.1"))));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    auto d = dissect::tshark({out[0].bytes},
                             {"eth.dst", "eth.src", "eth.type", "mpls.label", "ip.ttl", "ip.dst"});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:udp:dns");
    EXPECT_EQ(d[0]["eth.dst"], (Values{"02:00:00:00:02:02"}));
    EXPECT_EQ(d[0]["eth.src"], (Values{"02:00:00:00:02:01"}));
    EXPECT_EQ(d[0]["ip.ttl"], (Values{"63"}));
    EXPECT_EQ(d[0]["ip.dst"], (Values{"10.9.1.1"}));
    EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
}

// Punts from the logical port carry its number and the carried frame's own MACs.
TEST_F(Pseudowire, PuntsFromTheLogicalPortShowTheInnerMacs) {
    Bytes arp = carried(0x0806, frames::pattern(28));
    auto out = send(underLabel40(arp));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(out[0].bytes, testhost::puntFrame(kLogical, arp));

    // No route in VRF 2: the limited punt, TTL already decremented.
    out = send(underLabel40(carried(0x0800, udp4("10.99.0.1"))));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(
        out[0].bytes,
        testhost::puntFrame(
            kLogical, carried(0x0800, frames::ipv4({.dst = "10.99.0.1", .ttl = 63},
                                                   frames::udp(1000, 53, frames::pattern(8))))));
}

const char *kPwhenei6 = "pwhenei6 add 7000 2001:db8:70::2 02:00:00:00:70:02 1 02:00:00:00:70:01 "
                        "2 2 02:00:00:00:71:02 02:00:00:00:71:01 800 900";
const char *kPwhenei4 = "pwhenei4 add 7001 10.70.0.2 02:00:00:00:70:02 1 02:00:00:00:70:01 "
                        "2 2 02:00:00:00:71:02 02:00:00:00:71:01 800 901";

TEST_F(Pseudowire, Ipv6ToAPseudowireNeighbourLeavesWrappedLayerByLayer) {
    run(kPwhenei6);
    Bytes in = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:70::2", .hop = 30},
                                                  frames::udp(30000, 30001, {1, 2, 3})));
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    auto d = dissect::tshark({out[0].bytes},
                             {"eth.dst", "eth.src", "eth.type", "mpls.label", "mpls.bottom",
                              "mpls.ttl", "mpls.exp", "ipv6.dst", "ipv6.hlim", "udp.dstport"},
                             {"mpls.label==900,pwethnocw"});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].protocols, "eth:ethertype:mpls:eth:ethertype:ipv6:udp:data");
    EXPECT_EQ(d[0]["eth.dst"], (Values{"02:00:00:00:71:02", "02:00:00:00:70:02"}));
    EXPECT_EQ(d[0]["eth.src"], (Values{"02:00:00:00:71:01", "02:00:00:00:70:01"}));
    EXPECT_EQ(d[0]["eth.type"], (Values{"0x8847", "0x86dd"}));
    EXPECT_EQ(d[0]["mpls.label"], (Values{"800", "900"}));
    EXPECT_EQ(d[0]["mpls.bottom"], (Values{"0", "1"}));
    EXPECT_EQ(d[0]["mpls.ttl"], (Values{"255", "255"}));
    EXPECT_EQ(d[0]["mpls.exp"], (Values{"0", "0"}));
    EXPECT_EQ(d[0]["ipv6.dst"], (Values{"2001:db8:70::2"}));
    EXPECT_EQ(d[0]["ipv6.hlim"], (Values{"29"}));
    EXPECT_EQ(d[0]["udp.dstport"], (Values{"30001"}));
    neigh_entry *n = neighbour(7000);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, NEIGH_PWHE);
    EXPECT_EQ(n->pack, 1u);
}

// What one headend sends, the other takes in: the frame leaving for
// pseudowire neighbour 7001 arrives back under its labels, label 800 pops,
// label 901 hands the carried frame to logical port 300.
TEST_F(Pseudowire, FrameSentIntoThePseudowireIsTakenBackOutOfIt) {
    run(kPwhenei4);
    run("mylabel4 add 800 1");
    run("pwhelab add 901 300");
    run("route4 add 10.71.0.0 16 5000 x 2");
    auto out = send(frames::ether(0x0800, udp4("10.70.0.2")));
    ASSERT_EQ(out.size(), 1u);
    Bytes back = out[0].bytes;
    // The carried packet is addressed to 10.71.0.1 on the far side.
    back[14 + 4 + 4 + 14 + 19] = 1;
    back[14 + 4 + 4 + 14 + 17] = 71;
    frames::fixIpv4Checksum(back, 14 + 4 + 4 + 14);
    out = send(back);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    auto d = dissect::tshark({out[0].bytes}, {"ip.dst", "ip.ttl", "eth.dst"});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["ip.dst"], (Values{"10.71.0.1"}));
    EXPECT_EQ(d[0]["ip.ttl"], (Values{"62"}));
    EXPECT_EQ(d[0]["eth.dst"], (Values{"02:00:00:00:02:02"}));
}

TEST_F(Pseudowire, DeletingTheNeighbourRemovesItsHostRoute) {
    run(kPwhenei4);
    run("route4 add 10.70.0.0 16 5000 x 1");
    Bytes in = frames::ether(0x0800, udp4("10.70.0.2"));
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(frames::get16(out[0].bytes, 12), 0x8847);
    run("pwhenei4 del 7001 10.70.0.2 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 x x 0 0");
    EXPECT_EQ(neighbour(7001), nullptr);
    out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    EXPECT_EQ(frames::get16(out[0].bytes, 12), 0x0800); // the /16 to neighbour 5000
    run("route4 del 10.70.0.0 16 5000 x 1");
    out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu); // no route left
}

// ---- frames that end ----------------------------------------------------------------------

Scenario shortCarried(const std::string &name, size_t bytesBehindLabel) {
    Bytes inner = carried(0x0806, {});
    inner.resize(bytesBehindLabel);
    return {.name = name,
            .frame = underLabel40(inner),
            .sites = {{Drop::pwhe_frame_short, 1}},
            .counters = {{kIn, &iface_stat::packDr, 1}}};
}

const std::vector<Scenario> kEnds = {
    shortCarried("nothing_behind_the_label", 0),
    shortCarried("mac_pair_cut", 11),
    shortCarried("ethertype_cut", 13),
    {.name = "mac_pair_and_ethertype_only_re_enter",
     .frame = underLabel40(carried(0x0806, {})),
     .out = {{kCpu, testhost::puntFrame(kLogical, carried(0x0806, {}))}},
     .sites = {{Drop::ingress_arp, 1}}},
    {.name = "logical_port_without_mpls_drops_a_carried_mpls_frame",
     .frame = underLabel40(carried(0x8847, frames::mpls({{40}}, {}))),
     .sites = {{Drop::ingress_mpls_not_accepted, 1}}},
};

struct Ends : ::testing::TestWithParam<Scenario> {};

TEST_P(Ends, AtTheirSites) { testhost::runScenario(GetParam(), pseudowireConfig()); }

INSTANTIATE_TEST_SUITE_P(Pseudowire, Ends, ::testing::ValuesIn(kEnds), testhost::scenarioName);

// send2neigh called by the host with a frame at the very front of its
// buffer: no room for the headers in front, nothing is written before it.
TEST(PseudowireHeadroom, NeighbourOutputWithoutRoomDrops) {
    testhost::reset();
    testhost::startLibrary(5, kCpu);
    testhost::Context c;
    testhost::command(c, kPwhenei4);
    testhost::command(c, "labsnei add 7100 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 2 1 2");
    std::fill(std::begin(dropStat), std::end(dropStat), 0);
    for (int32_t id : {7001, 7100}) {
        ASSERT_NE(neighbour(id), nullptr);
        send2neigh(&c.ctx, neighbour(id), 14, 100, 0x0800);
    }
    EXPECT_TRUE(testhost::host().sent.empty());
    EXPECT_EQ(dropStat[int32_t(Drop::pwhe_no_headroom)], 1);
    EXPECT_EQ(dropStat[int32_t(Drop::mpls_push_no_headroom)], 1);
}

} // namespace
