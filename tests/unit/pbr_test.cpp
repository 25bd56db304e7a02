// Policy-based routing as a peer and the control plane see it: rules of a
// VRF's pbracl list route a packet normally, in another VRF, to a neighbour
// through that neighbour's egress steps, or to a neighbour under a label
// (read back by scapy's MPLS layer); what a missing VRF or neighbour, a deny
// rule and a fragment do; the rule counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using frames::withTtl;
using testhost::Scenario;
using testhost::SentFrame;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kThird = 3, kCpu = 4;

// VRF 2 on port 3: 10.9.0.0/16 and 2001:db8:9::/48 lead to neighbour 5001 there.
const std::vector<std::string> kTwoVrfs = [] {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line :
         {"portvrf add 3 2", "neigh4 add 5001 10.3.0.2 02:00:00:00:03:02 2 02:00:00:00:03:01 3",
          "neigh6 add 5001 2001:db8:3::2 02:00:00:00:03:02 2 02:00:00:00:03:01 3",
          "route4 add 10.9.0.0/16 5001 10.3.0.2 2",
          "route6 add 2001:db8:9::/48 5001 2001:db8:3::2 2"})
        lines.push_back(line);
    return lines;
}();

Bytes udp4(uint16_t fragment = 0) {
    return frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1", .fragment = fragment},
                                              frames::udp(1000, 53, frames::pattern(8))));
}
Bytes tcp4() {
    return frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1", .proto = frames::kTcp},
                                              frames::tcp(1000, 80, 0x10, {})));
}
Bytes udp6() {
    return frames::ether(
        0x86DD, frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(1000, 53, frames::pattern(8))));
}
Bytes hopLess6(Bytes f) {
    f[14 + 7]--;
    return f;
}

// `in` leaving port `port` toward the neighbour with MACs 02..pp:02 and 02..pp:01.
SentFrame toNeighbour(int32_t port, const Bytes &in, bool v6 = false) {
    std::string p = "0" + std::to_string(port);
    Bytes macs = testhost::hex("02000000" + p + "02 02000000" + p + "01");
    Bytes rest(in.begin() + 12, in.end());
    Bytes out = frames::cat({macs, rest});
    return {port, v6 ? hopLess6(out) : withTtl(out, 14, 63)};
}

// `in` leaving port 3 toward neighbour 5001 under one label (S set, TTL
// `ttl`), its IP packet with one hop less.
SentFrame labelled(const Bytes &in, uint32_t label, uint8_t ttl, bool v6 = false) {
    Bytes routed = toNeighbour(kThird, in, v6).bytes;
    Bytes ip(routed.begin() + 14, routed.end());
    return {kThird, frames::cat({Bytes(routed.begin(), routed.begin() + 12), frames::be16(0x8847),
                                 frames::mpls({{label, ttl}}, ip)})};
}

// A rule of the family's keyword: the head names keyword, verb, VRF and the
// action's tokens; the rule matches UDP (proto 17) or anything (proto 0).
std::string rule(const std::string &head, int seq, const char *act, int proto) {
    bool v6 = head.substr(0, head.find(' ')).find('6') != std::string::npos; // the keyword's family
    const char *any = v6 ? ":: ::" : "0.0.0.0 0.0.0.0";
    return head + " " + std::to_string(seq) + " " + act + " " + std::to_string(proto) +
           (proto ? " 255 " : " 0 ") + any + " " + any + " 0 0 0 0 0 0 0 0 0 0";
}

const std::vector<Scenario> kRules = {
    {.name = "normal_routes_in_the_vrf",
     .config = {rule("pbr4norm add 1 0 0", 10, "permit", 17)},
     .frame = udp4(),
     .out = {toNeighbour(kOut, udp4())}},
    {.name = "vrf_routes_with_the_other_vrfs_routes",
     .config = {rule("pbr4vrf add 1 2 0", 10, "permit", 17)},
     .frame = udp4(),
     .out = {toNeighbour(kThird, udp4())}},
    {.name = "ipv6_vrf_routes_with_the_other_vrfs_routes",
     .config = {rule("pbr6vrf add 1 2 0", 10, "permit", 17)},
     .frame = udp6(),
     .out = {toNeighbour(kThird, udp6(), true)}},
    {.name = "vrf_that_does_not_exist_drops",
     .config = {rule("pbr4vrf add 1 9 0", 10, "permit", 17)},
     .frame = udp4(),
     .sites = {{Drop::pbr_no_vrf, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "hop_sends_to_the_neighbour_skipping_the_lookup",
     .config = {rule("pbr4hop add 1 0 5001", 10, "permit", 17)},
     .frame = udp4(),
     .out = {toNeighbour(kThird, udp4())}},
    {.name = "ipv6_hop_sends_to_the_neighbour",
     .config = {rule("pbr6hop add 1 0 5001", 10, "permit", 17)},
     .frame = udp6(),
     .out = {toNeighbour(kThird, udp6(), true)}},
    {.name = "hop_to_a_missing_neighbour_drops",
     .config = {rule("pbr4hop add 1 0 6000", 10, "permit", 17)},
     .frame = udp4(),
     .sites = {{Drop::pbr_no_neighbour, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "label_pushes_one_entry_with_the_decremented_ttl",
     .config = {rule("pbr4lab add 1 0 5001 100", 10, "permit", 17)},
     .frame = udp4(),
     .out = {labelled(udp4(), 100, 63)}},
    {.name = "label_pushes_ttl_255_on_a_port_so_set",
     .config = {"mplsttl4 add 1 0", rule("pbr4lab add 1 0 5001 100", 10, "permit", 17)},
     .frame = udp4(),
     .out = {labelled(udp4(), 100, 255)}},
    {.name = "ipv6_label_pushes_the_decremented_hop_limit",
     .config = {rule("pbr6lab add 1 0 5001 70000", 10, "permit", 17)},
     .frame = udp6(),
     .out = {labelled(udp6(), 70000, 63, true)}},
    {.name = "label_skips_the_egress_steps",
     .config = {"outacl4 add 3 10 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
                rule("pbr4lab add 1 0 5001 100", 10, "permit", 17)},
     .frame = udp4(),
     .out = {labelled(udp4(), 100, 63)}},
    {.name = "label_to_a_missing_neighbour_drops",
     .config = {rule("pbr4lab add 1 0 6000 100", 10, "permit", 17)},
     .frame = udp4(),
     .sites = {{Drop::mpls_route_no_neighbour, 1}}},
    {.name = "a_matching_deny_rule_ends_the_walk",
     .config = {rule("pbr4vrf add 1 2 0", 10, "deny", 17),
                rule("pbr4vrf add 1 2 0", 20, "permit", 0)},
     .frame = udp4(),
     .out = {toNeighbour(kOut, udp4())}},
    {.name = "no_matching_rule_routes_normally",
     .config = {rule("pbr4vrf add 1 2 0", 10, "permit", 17)},
     .frame = tcp4(),
     .out = {toNeighbour(kOut, tcp4())}},
    {.name = "fragment_goes_to_the_limited_punt",
     .config = {rule("pbr4vrf add 1 2 0", 10, "permit", 17)},
     .frame = udp4(0x2000),
     .out = {{kCpu, testhost::puntFrame(kIn, withTtl(udp4(0x2000), 14, 63))}},
     .sites = {{Drop::pbr_fragment, 1}}},
    {.name = "an_empty_list_routes_normally",
     .config = {rule("pbr4vrf del 1 2 0", 10, "permit", 17)},
     .frame = udp4(),
     .out = {toNeighbour(kOut, udp4())}},
};

struct Rules : ::testing::TestWithParam<Scenario> {};

TEST_P(Rules, Route) { testhost::runScenario(GetParam(), kTwoVrfs); }

INSTANTIATE_TEST_SUITE_P(Cases, Rules, ::testing::ValuesIn(kRules), testhost::scenarioName);

// The label on the wire as scapy's MPLS layer reads it, and the IP packet
// under it with the checksums scapy computes from scratch.
TEST(RulesOnTheWire, ScapyReadsThePushedLabelAndThePacketUnderIt) {
    std::vector<Bytes> sent;
    const char *rows[] = {"label_pushes_one_entry_with_the_decremented_ttl",
                          "label_pushes_ttl_255_on_a_port_so_set",
                          "ipv6_label_pushes_the_decremented_hop_limit"};
    for (const char *name : rows) {
        for (const Scenario &s : kRules) {
            if (s.name != name) continue;
            auto out = testhost::framesSentBy(s, kTwoVrfs);
            ASSERT_EQ(out.size(), 1u) << name;
            sent.push_back(out[0].bytes);
        }
    }
    auto d = dissect::scapy(sent);
    ASSERT_EQ(d.size(), 3u);
    struct Want {
        const char *label, *ttl, *under, *hops;
    } want[] = {{"100", "63", "IP.ttl", "63"},
                {"100", "255", "IP.ttl", "63"},
                {"70000", "63", "IPv6.hlim", "63"}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(d[i]["Ether.type"], dissect::Values{"34887"});
        EXPECT_EQ(d[i]["MPLS.label"], dissect::Values{want[i].label});
        EXPECT_EQ(d[i]["MPLS.s"], dissect::Values{"1"});
        EXPECT_EQ(d[i]["MPLS.ttl"], dissect::Values{want[i].ttl});
        EXPECT_EQ(d[i][want[i].under], dissect::Values{want[i].hops});
        EXPECT_EQ(d[i]["UDP.dport"], dissect::Values{"53"});
        EXPECT_EQ(dissect::checksumFaults(d[i]), std::vector<std::string>{});
    }
}

class Pbr : public testhost::RoutedPorts {
  protected:
    void SetUp() override {
        RoutedPorts::SetUp();
        for (size_t i = testhost::kRoutedPortsConfig.size(); i < kTwoVrfs.size(); i++)
            run(kTwoVrfs[i]);
    }
    static vrf2rib_entry &vrf(int32_t n) {
        return *static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &n));
    }
    static const acl4_entry &rule(int32_t vrfNumber, int32_t seq) {
        return *static_cast<acl4_entry *>(hasht_find(&vrf(vrfNumber).pbracl, &seq));
    }
};

// Counted in the target VRF and its route, not in the VRF the packet arrived in.
TEST_F(Pbr, AnotherVrfCountsThePacketAndTheRuleCountsItsIpLength) {
    run(::rule("pbr4vrf add 1 2 0", 10, "permit", 17));
    Bytes in = udp4();
    ASSERT_EQ(send(in).size(), 1u);
    EXPECT_EQ(vrf(1).pack, 0u);
    EXPECT_EQ(vrf(2).pack, 1u);
    EXPECT_EQ(vrf(2).byte, in.size());
    EXPECT_EQ(rule(1, 10).pack, 1u);
    EXPECT_EQ(rule(1, 10).byte, in.size() - 14);
}

// A hop goes through the egress steps of the neighbour's port: its outbound
// list and its TTL override apply.
TEST_F(Pbr, HopRunsTheEgressStepsOfTheNeighboursPort) {
    run(::rule("pbr4hop add 1 0 5001", 10, "permit", 0));
    run("ttlset4out add 3 9");
    auto out = send(udp4());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kThird);
    EXPECT_EQ(out[0].bytes[14 + 8], 9);
    EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
    run("outacl4 add 3 10 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    out = send(udp4());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

TEST_F(Pbr, ALabelOutOfRangeIsRefusedAndAddsNoRule) {
    testing::internal::CaptureStderr();
    run("pbr4lab add 1 0 5001 1048576 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 "
        "0 "
        "0 0");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("token 5: label out of range 0..1048575"), std::string::npos) << err;
    int32_t seq = 10;
    EXPECT_EQ(hasht_find(&vrf(1).pbracl, &seq), nullptr);
    EXPECT_EQ(send(udp4())[0].port, kOut);
}

} // namespace
