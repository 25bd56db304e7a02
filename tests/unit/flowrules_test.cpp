// Flowspec and control-plane policing as a peer and the control plane see
// them: the rate of a VRF's flowspec rule through its own policer, the port
// that opts out, deny rules and missing policers; which packets to the
// router's own address reach the control plane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using frames::withTtl;
using testhost::Scenario;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kThird = 3, kCpu = 4;

// A rule after its head (keyword, verb, VRF and the tokens before the rule):
// seq, action, protocol (mask 255 unless 0), everything else unconstrained.
std::string rule(const std::string &head, int seq, const char *act, int proto) {
    bool v6 = head.find('6') != std::string::npos;
    const char *any = v6 ? ":: ::" : "0.0.0.0 0.0.0.0";
    return head + " " + std::to_string(seq) + " " + act + " " + std::to_string(proto) +
           (proto ? " 255 " : " 0 ") + any + " " + any + " 0 0 0 0 0 0 0 0 0 0";
}

Bytes udp4(const std::string &dst = "10.9.1.1", size_t payload = 72, uint16_t fragment = 0) {
    return frames::ether(0x0800, frames::ipv4({.dst = dst, .fragment = fragment},
                                              frames::udp(1000, 53, frames::pattern(payload))));
}
Bytes tcp4(const std::string &dst = "10.9.1.1") {
    return frames::ether(
        0x0800, frames::ipv4({.dst = dst, .proto = frames::kTcp}, frames::tcp(1000, 80, 0x10, {})));
}
Bytes ping4(const std::string &dst) {
    return frames::ether(0x0800, frames::ipv4({.dst = dst, .proto = frames::kIcmp},
                                              frames::icmpEcho(7, 1, frames::pattern(8))));
}
Bytes ping6(const std::string &dst) {
    return frames::ether(0x86DD,
                         frames::ipv6({.dst = dst, .next = 58},
                                      frames::icmp(128, 0, 7 << 16 | 1, frames::pattern(8))));
}

class Flowspec : public testhost::RoutedPorts {
  protected:
    void SetUp() override {
        RoutedPorts::SetUp();
        run("portvrf add 3 1"); // a second receiving port in the VRF
    }
    // The reporter's refill of every policer.
    static void refill() { table_walk(&policer_table, doStatRound_policer, 0); }
    int passed(const Bytes &frame, int32_t port, int n) {
        int out = 0;
        for (int i = 0; i < n; i++) {
            auto sent = send(frame, port);
            out += !sent.empty() && sent[0].port == kOut;
        }
        return out;
    }
    static const acl4_entry &rule4(int32_t seq) {
        int32_t one = 1;
        auto *v = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &one));
        return *static_cast<acl4_entry *>(hasht_find(&v->flowspec, &seq));
    }
};

// 1,000 bytes per 100 ms: packets of 100 IP bytes pass while budget is left
// (the last one may overshoot) and the rest of the cycle is dropped; the port
// that opts out is not metered, another port of the VRF is; other traffic
// passes unmetered.
TEST_F(Flowspec, ARuleMetersItsTrafficExceptOnThePortThatOptsOut) {
    run(rule("flowspec4 add 1 0 1000 100", 10, "permit", 17));
    run("flowdis4 add 3 1");
    Bytes udp = udp4();
    ASSERT_EQ(udp.size() - 14, 100u);
    EXPECT_EQ(passed(udp, kIn, 3), 0) << "a new policer passes nothing until the next refill";
    refill();
    EXPECT_EQ(passed(udp, kIn, 15), 10);
    EXPECT_EQ(hits(Drop::flowspec_exceeded), 3 + 5);
    EXPECT_EQ(passed(udp, kThird, 15), 15) << "the port that opts out";
    EXPECT_EQ(passed(tcp4(), kIn, 5), 5) << "traffic no rule matches";
    refill();
    EXPECT_EQ(passed(udp, kIn, 12), 10);
    EXPECT_EQ(rule4(10).pack, 3u + 15 + 12);
    EXPECT_EQ(rule4(10).byte, 100u * (3 + 15 + 12));
    // An opt-out of 0 or below is none.
    run("flowdis4 add 3 0");
    refill();
    EXPECT_EQ(passed(udp, kThird, 12), 10);
}

TEST_F(Flowspec, ADenyRuleCountsAndPassesUnmetered) {
    run(rule("flowspec4 add 1 0 0 100", 10, "deny", 17));
    EXPECT_EQ(passed(udp4(), kIn, 4), 4);
    EXPECT_EQ(rule4(10).pack, 4u);
}

// A rate of 0 bytes: every matching packet is dropped, whatever the refills.
TEST_F(Flowspec, ARateOfZeroDropsEveryMatchingPacket) {
    run(rule("flowspec4 add 1 0 0 100", 10, "permit", 17));
    refill();
    EXPECT_EQ(passed(udp4(), kIn, 3), 0);
    EXPECT_EQ(passed(tcp4(), kIn, 3), 3);
}

// The rule's policer is (VRF, 3 or 4, seq): without it the rule drops what
// it permits; "del" removes both, and a refused rate adds neither.
TEST_F(Flowspec, RulesAndTheirPolicersComeAndGoTogether) {
    run(rule("flowspec4 add 1 0 1000 100", 10, "permit", 17));
    run(rule("flowspec6 add 1 0 1000 100", 20, "permit", 17));
    const int32_t key4[3] = {1, POLICER_FLOWSPEC4, 10}, key6[3] = {1, POLICER_FLOWSPEC6, 20};
    auto *p4 = static_cast<policer_entry *>(hasht_find(&policer_table, key4));
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(p4->rate, 1000);
    ASSERT_NE(hasht_find(&policer_table, key6), nullptr);
    table_del(&policer_table, key4);
    refill();
    EXPECT_EQ(passed(udp4(), kIn, 2), 0);
    EXPECT_EQ(hits(Drop::flowspec_no_policer), 2);
    run(rule("flowspec6 del 1 0 0 0", 20, "permit", 17));
    EXPECT_EQ(hasht_find(&policer_table, key6), nullptr);
    testing::internal::CaptureStderr();
    run(rule("flowspec4 add 1 0 1000 0", 30, "permit", 6));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    const int32_t key30[3] = {1, POLICER_FLOWSPEC4, 30};
    EXPECT_EQ(hasht_find(&policer_table, key30), nullptr);
    EXPECT_EQ(passed(tcp4(), kIn, 2), 2);
}

// ---- control-plane policing ------------------------------------------------------

const std::vector<std::string> kLocal = {"myaddr4 add 10.1.0.1/32 0 1",
                                         "myaddr6 add 2001:db8:1::1/128 0 1"};

std::vector<std::string> with(std::vector<std::string> lines) {
    lines.insert(lines.begin(), kLocal.begin(), kLocal.end());
    return lines;
}

Bytes puntedLocal(const Bytes &in, bool v6 = false) {
    Bytes f = in;
    if (v6)
        f[14 + 7]--;
    else
        f = withTtl(f, 14, 63);
    return testhost::puntFrame(kIn, f);
}

const std::string kPermitIcmp = rule("copp4 add 1", 10, "permit", 1);

const std::vector<Scenario> kPolicing = {
    {.name = "without_a_list_every_local_packet_is_punted",
     .config = with({}),
     .frame = udp4("10.1.0.1"),
     .out = {{kCpu, puntedLocal(udp4("10.1.0.1"))}},
     .sites = {{Drop::ipv4_local, 1}}},
    {.name = "an_empty_list_drops_a_ping",
     .config = with({rule("copp4 del 1", 10, "permit", 1)}),
     .frame = ping4("10.1.0.1"),
     .sites = {{Drop::copp_denied, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "a_permit_rule_punts_a_ping",
     .config = with({kPermitIcmp}),
     .frame = ping4("10.1.0.1"),
     .out = {{kCpu, puntedLocal(ping4("10.1.0.1"))}},
     .sites = {{Drop::ipv4_local, 1}}},
    {.name = "traffic_the_list_does_not_permit_is_dropped",
     .config = with({kPermitIcmp}),
     .frame = udp4("10.1.0.1"),
     .sites = {{Drop::copp_denied, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "a_deny_rule_drops",
     .config = with({rule("copp4 add 1", 5, "deny", 1), kPermitIcmp}),
     .frame = ping4("10.1.0.1"),
     .sites = {{Drop::copp_denied, 1}}},
    {.name = "a_fragment_goes_to_the_limited_punt",
     .config = with({kPermitIcmp}),
     .frame = udp4("10.1.0.1", 72, 0x2000),
     .out = {{kCpu, puntedLocal(udp4("10.1.0.1", 72, 0x2000))}},
     .sites = {{Drop::copp_fragment, 1}}},
    {.name = "ipv6_a_permit_rule_punts_a_ping",
     .config = with({rule("copp6 add 1", 10, "permit", 58)}),
     .frame = ping6("2001:db8:1::1"),
     .out = {{kCpu, puntedLocal(ping6("2001:db8:1::1"), true)}},
     .sites = {{Drop::ipv6_local, 1}}},
    {.name = "ipv6_traffic_the_list_does_not_permit_is_dropped",
     .config = with({rule("copp6 add 1", 10, "permit", 6)}),
     .frame = ping6("2001:db8:1::1"),
     .sites = {{Drop::copp_denied, 1}}},
    {.name = "transit_traffic_is_not_policed",
     .config = with({rule("copp4 del 1", 10, "permit", 1)}),
     .frame = udp4(),
     .out = {{kOut, withTtl(testhost::RoutedPorts::rewritten(udp4()), 14, 63)}}},
};

struct Policing : ::testing::TestWithParam<Scenario> {};

TEST_P(Policing, Ends) { testhost::runScenario(GetParam(), testhost::kRoutedPortsConfig); }

INSTANTIATE_TEST_SUITE_P(Cases, Policing, ::testing::ValuesIn(kPolicing), testhost::scenarioName);

} // namespace
