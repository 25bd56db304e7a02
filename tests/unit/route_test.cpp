// IPv4 and IPv6 routing driven as the control plane and a peer see it:
// command lines in, frames in, frames out, drop-site counters.
#include <gtest/gtest.h>

#include <cstring>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using frames::withTtl;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

// Counters run on within a test, so a case in a loop must compare with the value read before its
// own frame.
int32_t sites(Drop d) { return dropStat[int32_t(d)]; }

class Routing : public testhost::RoutedPorts {};

// With 8 payload bytes the IPv4 total length is 20 + 8 + 8 = 36 and the frame is 50 bytes. The
// PMTU limits and byte counters expected below depend on these sizes.
Bytes udp4(const std::string &dst, uint8_t ttl = 64) {
    return frames::ether(
        0x0800, frames::ipv4({.dst = dst, .ttl = ttl}, frames::udp(1000, 53, frames::pattern(8))));
}

// Any next header other than UDP is followed by 16 zero bytes instead of a UDP header, which lets
// a case place an extension header number there.
Bytes udp6(const std::string &dst, uint8_t hop = 64, uint8_t next = frames::kUdp) {
    Bytes payload = next == frames::kUdp ? frames::udp(1000, 53, frames::pattern(8)) : Bytes(16);
    return frames::ether(0x86DD, frames::ipv6({.dst = dst, .next = next, .hop = hop}, payload));
}

// The frame as the CPU port carries a punt received on port 1.
Bytes punted(const Bytes &in) { return frames::cat({frames::be32(kIn), in}); }

// The hop limit is byte 7 of the IPv6 header, behind 14 bytes of Ethernet. IPv6 has no header
// checksum, so nothing else needs adjusting.
Bytes withHop(Bytes frame, uint8_t hop) {
    frame[14 + 7] = hop;
    return frame;
}

// A first fragment (more fragments follow) of UDP to `dst`.
Bytes fragment4(const std::string &dst) {
    return frames::ether(0x0800, frames::ipv4({.dst = dst, .fragment = 0x2000},
                                              frames::udp(1000, 53, frames::pattern(8))));
}

// The rest of a rule that matches every packet.
const std::string kAnyRule4 = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";

TEST_F(Routing, Ipv4LeavesWithNeighbourMacsTtlLessAndPaddingCut) {
    Bytes in = frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1000, 53, {})));
    ASSERT_EQ(in.size(), 42u); // total length 28
    // The frame grows from 42 to 60 bytes, but its total length stays 28. The output must
    // therefore be cut to 14 + 28 = 42 bytes, and the transmit byte counter must show the cut
    // length too.
    Bytes padded = in;
    padded.resize(60, 0xee);
    auto out = send(padded);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    ASSERT_EQ(out[0].bytes.size(), 42u);
    EXPECT_EQ(out[0].bytes[14 + 8], 63);
    EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
    EXPECT_EQ(out[0].bytes, withTtl(rewritten(in), 14, 63));
    EXPECT_EQ(ifaceStat[kOut]->packTx, 1u);
    EXPECT_EQ(ifaceStat[kOut]->byteTx, 42u);
}

TEST_F(Routing, TtlTwoOrLessGoesToTheLimitedPunt) {
    // The boundary lies between 3 and 2: a TTL of 3 leaves as 2, while 2 would leave as 1 and is
    // punted instead.
    struct Case {
        uint8_t ttl;
        bool forwarded;
    } cases[] = {{3, true}, {2, false}, {1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.ttl));
        Bytes in = udp4("10.9.1.1", k.ttl);
        auto out = send(in);
        ASSERT_EQ(out.size(), 1u);
        if (k.forwarded) {
            EXPECT_EQ(out[0].port, kOut);
            EXPECT_EQ(out[0].bytes[14 + 8], k.ttl - 1);
            EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
        } else {
            EXPECT_EQ(out[0].port, kCpu);
            EXPECT_EQ(out[0].bytes, punted(in)); // the TTL step punts before it writes
        }
    }
}

TEST_F(Routing, TtlOverrideLeavesWithItsValueAndAValidChecksum) {
    run("ttlset4in add 1 64");
    // The values lie below, at and above the configured 64. The result is 64 each time, not 63, so
    // the override replaces the decrement, and the checksum has to follow a TTL that rises, stays
    // or falls.
    for (uint8_t ttl : {3, 64, 200, 255}) {
        SCOPED_TRACE(int(ttl));
        Bytes in = udp4("10.9.1.1", ttl);
        auto out = send(in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
        EXPECT_EQ(out[0].bytes, withTtl(rewritten(in), 14, 64));
    }
}

TEST_F(Routing, PacketAbovePmtuLimitIsPuntedUnchanged) {
    // A limit of 49 lets the 36-byte packet through and is one less than the second packet's 20 +
    // 8 + 22 = 50. The punted copy still has its original TTL, which shows that this check comes
    // before the TTL step.
    run("pmtud4in add 1 49");
    Bytes in = udp4("10.9.1.1"); // total length 36
    EXPECT_EQ(send(in)[0].port, kOut);
    Bytes big = frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1, 2, frames::pattern(22))));
    auto out = send(big); // total length 50
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, punted(big));
}

// Ports are read only inside the packet; a transport header cut short reads as ports 0.
TEST_F(Routing, TransportHeaderCutShortStillRoutes) {
    // The two bytes 03e8 are a source port of 1000 with no destination port behind it. The
    // packet's lengths are consistent, so it is not malformed at the IP layer and must still be
    // routed.
    Bytes in4 = frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1", .fillL4 = false}, testhost::hex("03e8")));
    // Next header 58 is ICMPv6, whose header is 8 bytes long; only 5 are present here.
    Bytes in6 =
        frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:9::1", .next = 58, .fillL4 = false},
                                           testhost::hex("8000 0000 12")));
    for (const Bytes &in : {in4, in6}) {
        auto out = send(in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kOut);
        EXPECT_EQ(out[0].bytes.size(), in.size());
    }
}

// ---- frames in, frames and sites out ------------------------------------------------------

// IPv4 UDP to 10.9.1.1 with one byte or field changed.
Bytes damaged4(void (*damage)(Bytes &)) {
    // The undamaged frame has 42 bytes: the version and header length byte 0x45 at offset 14, and
    // the total length 28 in bytes 16 and 17. The damage is done to the finished frame, so no
    // other field is brought back into line with it.
    Bytes in = frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1, 2, {})));
    damage(in);
    return in;
}

// The routed ports' frame of `in` leaving port 2 with neighbour 5000's MACs and TTL 63.
testhost::SentFrame forwarded(const Bytes &in) {
    // The scenario table calls this while it is being initialised, before a fixture object exists.
    // That works because the address rewrite is a static function of the fixture class.
    return {kOut, withTtl(testhost::RoutedPorts::rewritten(in), 14, 63)};
}

// The damaged headers miss by little: 14 + 19 bytes leave the header one byte short; 0x44 means 4
// * 4 = 16 header bytes, below the minimum of 20; 0x48 means 32, above the total length of 28; and
// f[17]++ claims 29 bytes where 28 follow. In the punt cases the TTL tells how far the packet got:
// 64 means that an inbound check stopped it before the TTL step, 63 that it was stopped after it,
// by the route lookup or an outbound check. The expired cases keep their original value.
const std::vector<testhost::Scenario> kScenarios = {
    {.name = "ipv4_cut_inside_the_header",
     .frame = damaged4([](Bytes &f) { f.resize(14 + 19); }),
     .sites = {{Drop::ipv4_truncated, 1}}},
    {.name = "ipv4_version_6",
     .frame = damaged4([](Bytes &f) { f[14] = 0x65; }),
     .sites = {{Drop::ipv4_bad_version, 1}}},
    {.name = "ipv4_ihl_4",
     .frame = damaged4([](Bytes &f) { f[14] = 0x44; }),
     .sites = {{Drop::ipv4_bad_ihl, 1}}},
    {.name = "ipv4_total_below_header",
     .frame = damaged4([](Bytes &f) { f[16] = 0, f[17] = 19; }),
     .sites = {{Drop::ipv4_header_beyond_length, 1}}},
    {.name = "ipv4_options_beyond_total",
     .frame = damaged4([](Bytes &f) { f[14] = 0x48; }),
     .sites = {{Drop::ipv4_header_beyond_length, 1}}},
    {.name = "ipv4_total_beyond_frame",
     .frame = damaged4([](Bytes &f) { f[17]++; }),
     .sites = {{Drop::ipv4_length_beyond_frame, 1}}},
    {.name = "ipv4_port_in_unknown_vrf",
     .config = {"portvrf add 1 7"},
     .frame = udp4("10.9.1.1"),
     .sites = {{Drop::ipv4_no_vrf, 1}}},
    {.name = "ipv6_port_in_unknown_vrf",
     .config = {"portvrf add 1 7"},
     .frame = udp6("2001:db8:9::1"),
     .sites = {{Drop::ipv6_no_vrf, 1}}},
    {.name = "drop_route_drops_its_prefix",
     .config = {"droproute4 add 10.9.5.0/24 1"},
     .frame = udp4("10.9.5.1"),
     .sites = {{Drop::ipv4_drop_route, 1}}},
    {.name = "drop_route_leaves_the_rest_of_the_route",
     .config = {"droproute4 add 10.9.5.0/24 1"},
     .frame = udp4("10.9.6.1"),
     .out = {forwarded(udp4("10.9.6.1"))}},
    {.name = "myaddr_is_punted_with_the_ttl_already_decremented",
     .config = {"myaddr4 add 10.1.0.1/32 0 1"},
     .frame = udp4("10.1.0.1", 64),
     .out = {{kCpu, punted(withTtl(udp4("10.1.0.1", 64), 14, 63))}},
     .sites = {{Drop::ipv4_local, 1}}},
    {.name = "ipv4_route_to_missing_neighbour",
     .config = {"route4 add 10.8.0.0/16 6000 10.2.0.9 1"},
     .frame = udp4("10.8.0.1"),
     .sites = {{Drop::ipv4_no_neighbour, 1}}},
    {.name = "ipv6_route_to_missing_neighbour",
     .config = {"route6 add 2001:db8:8::/48 6000 2001:db8:2::9 1"},
     .frame = udp6("2001:db8:8::1"),
     .sites = {{Drop::ipv6_no_neighbour, 1}}},
    {.name = "neighbour_on_port_without_record",
     .config = {"neigh4 add 5003 10.3.0.2 02:00:00:00:03:02 1 02:00:00:00:03:01 3"},
     .frame = udp4("10.3.0.2"),
     .sites = {{Drop::ipv4_no_egress_port, 1}}},
    // Every rate-limited punt names its reason.
    {.name = "ipv4_without_route_is_punted_at_its_site",
     .frame = udp4("172.16.0.1"),
     .out = {{kCpu, punted(withTtl(udp4("172.16.0.1"), 14, 63))}},
     .sites = {{Drop::ipv4_no_route, 1}}},
    {.name = "ipv6_without_route_is_punted_at_its_site",
     .frame = udp6("2001:db8:7::1"),
     .out = {{kCpu, punted(withHop(udp6("2001:db8:7::1"), 63))}},
     .sites = {{Drop::ipv6_no_route, 1}}},
    {.name = "ttl_two_is_punted_as_expired",
     .frame = udp4("10.9.1.1", 2),
     .out = {{kCpu, punted(udp4("10.9.1.1", 2))}},
     .sites = {{Drop::ipv4_ttl_expired, 1}}},
    {.name = "hop_limit_one_is_punted_as_expired",
     .frame = udp6("2001:db8:9::1", 1),
     .out = {{kCpu, punted(udp6("2001:db8:9::1", 1))}},
     .sites = {{Drop::ipv6_hop_limit_expired, 1}}},
    {.name = "above_the_inbound_pmtu_limit_is_punted",
     .config = {"pmtud4in add 1 30"},
     .frame = udp4("10.9.1.1"),
     .out = {{kCpu, punted(udp4("10.9.1.1"))}},
     .sites = {{Drop::pmtud_in_exceeded, 1}}},
    {.name = "above_the_outbound_pmtu_limit_is_punted",
     .config = {"pmtud6out add 2 50"},
     .frame = udp6("2001:db8:9::1"),
     .out = {{kCpu, punted(withHop(udp6("2001:db8:9::1"), 63))}},
     .sites = {{Drop::pmtud_out_exceeded, 1}}},
    {.name = "inbound_list_denial_is_punted",
     .config = {"inacl4 add 1 10 deny " + kAnyRule4},
     .frame = udp4("10.9.1.1"),
     .out = {{kCpu, punted(udp4("10.9.1.1"))}},
     .sites = {{Drop::acl_in_denied, 1}}},
    {.name = "outbound_list_denial_is_punted",
     .config = {"outacl4 add 2 10 deny " + kAnyRule4},
     .frame = udp4("10.9.1.1"),
     .out = {{kCpu, punted(withTtl(udp4("10.9.1.1"), 14, 63))}},
     .sites = {{Drop::acl_out_denied, 1}}},
    {.name = "fragment_before_an_inbound_list_is_punted",
     .config = {"inacl4 add 1 10 permit " + kAnyRule4},
     .frame = fragment4("10.9.1.1"),
     .out = {{kCpu, punted(fragment4("10.9.1.1"))}},
     .sites = {{Drop::acl_in_fragment, 1}}},
    {.name = "fragment_before_an_outbound_list_is_punted",
     .config = {"outacl4 add 2 10 permit " + kAnyRule4},
     .frame = fragment4("10.9.1.1"),
     .out = {{kCpu, punted(withTtl(fragment4("10.9.1.1"), 14, 63))}},
     .sites = {{Drop::acl_out_fragment, 1}}},
    {.name = "fragment_before_an_inbound_qos_list_is_punted",
     .config = {"inqos4 add 1 7 10 permit " + kAnyRule4},
     .frame = fragment4("10.9.1.1"),
     .out = {{kCpu, punted(fragment4("10.9.1.1"))}},
     .sites = {{Drop::qos_in_fragment, 1}}},
    {.name = "source_without_route_is_punted",
     .config = {"verify4 add 1 1"},
     .frame = udp4("10.9.1.1"), // from 10.0.0.1: no route back
     .out = {{kCpu, punted(udp4("10.9.1.1"))}},
     .sites = {{Drop::verify_no_route, 1}}},
    {.name = "strict_source_check_on_the_wrong_port_is_punted",
     .config = {"verify4 add 1 2", "route4 add 10.0.0.0/24 5000 10.2.0.2 1"},
     .frame = udp4("10.9.1.1"), // 10.0.0.1 is reached through port 2
     .out = {{kCpu, punted(udp4("10.9.1.1"))}},
     .sites = {{Drop::verify_wrong_port, 1}}},
};

struct RoutingScenario : ::testing::TestWithParam<testhost::Scenario> {};

// The shared port setup is passed separately, so a scenario's own config holds only the lines that
// make it differ from plain routing.
TEST_P(RoutingScenario, Ends) { testhost::runScenario(GetParam(), testhost::kRoutedPortsConfig); }

// GoogleTest needs the generated names to be unique and made of letters, digits and underscores,
// so a new scenario must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, RoutingScenario, ::testing::ValuesIn(kScenarios),
                         testhost::scenarioName);

TEST_F(Routing, MissingRouteGoesToTheLimitedPuntWhileTheBudgetLasts) {
    // From 0, exactly one more punt gets through: the first send reaches the CPU port and the
    // second yields nothing.
    punts = 0;
    Bytes in = udp4("172.16.0.1");
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, punted(withTtl(in, 14, 63)));
    EXPECT_TRUE(send(in).empty());
    EXPECT_EQ(ifaceStat[kIn]->packDr, 1u);
    // The no-route site counts both packets, because it records the reason whether or not the
    // budget then allows the punt. Only the second packet also counts as a port drop and at the
    // budget's site.
    EXPECT_EQ(sites(Drop::ipv4_no_route), 2);
    EXPECT_EQ(sites(Drop::punt_budget_exhausted), 1);
}

std::vector<rou4_entry> routes4(int32_t vrf) {
    // The walk's callback captures nothing, so it can reach the result only through static
    // storage. Clearing it first keeps an earlier call's routes out, and the caller gets a copy
    // that later calls don't change.
    static std::vector<rou4_entry> seen;
    seen.clear();
    auto *rec = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &vrf));
    // A VRF without a record gives an empty list rather than a failure.
    if (rec != nullptr)
        tree_walk(
            &rec->rou, [](void *e, int32_t) { seen.push_back(*static_cast<rou4_entry *>(e)); }, 0);
    return seen;
}

TEST_F(Routing, ReaddedRouteKeepsOneElementWithFreshCounters) {
    send(udp4("10.9.1.1"));
    send(udp4("10.9.1.2"));
    auto find16 = [] {
        for (const rou4_entry &r : routes4(1))
            if (r.msk == 16) return r;
        // Without a /16 this returns a zeroed entry, which by itself would satisfy the check for
        // fresh counters. The count of 1 after the next packet shows that the route is really
        // there.
        return rou4_entry{};
    };
    EXPECT_EQ(find16().packTx, 2u);
    // Each frame counts with its whole 50 bytes, Ethernet header included: 14 + 20 + 8 + 8.
    EXPECT_EQ(find16().byteTx, 2u * 50);
    // This is the same prefix and next hop as before. The tree must still hold two elements
    // afterwards, so the old one is replaced and its counters start again at zero.
    run("route4 add 10.9.0.0/16 5000 10.2.0.2 1");
    EXPECT_EQ(routes4(1).size(), 2u); // the /16 and the neighbour's /32
    EXPECT_EQ(find16().packTx, 0u);
    send(udp4("10.9.1.1"));
    EXPECT_EQ(find16().packTx, 1u);
}

// A VRF whose tree holds only a default route, and whose record then moves
// to a new array when another VRF is created.
TEST(RoutingAlone, DefaultRouteSurvivesANewVrf) {
    testhost::reset();
    testhost::startLibrary(5, kCpu);
    testhost::Context c;
    // The order is the point of the test. The default route creates VRF 5 first, and the neighbour
    // line, the last one, brings in VRF 1. The packet then enters port 1 in VRF 5 and has to find
    // the default route through the record that has moved.
    for (const char *line :
         {"route4 add 0.0.0.0/0 5000 10.2.0.2 5", "portvrf add 1 5", "portvrf add 2 5",
          "neigh4 add 5000 10.2.0.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2"})
        testhost::command(c, line);
    c.receive(kIn, udp4("10.9.1.1"));
    ASSERT_EQ(testhost::host().sent.size(), 1u);
    EXPECT_EQ(testhost::host().sent[0].port, kOut);
}

TEST_F(Routing, Ipv6LeavesWithHopLimitLess) {
    Bytes in = udp6("2001:db8:9::1", 64);
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    Bytes expected = rewritten(in);
    // Only the hop limit differs from the rewritten frame. It is not part of the pseudo-header, so
    // the UDP checksum must remain valid without being touched.
    expected[14 + 7] = 63;
    EXPECT_EQ(out[0].bytes, expected);
    EXPECT_TRUE(frames::ipv6L4ChecksumOk(out[0].bytes, 14));
}

TEST_F(Routing, Ipv6PuntsHopLimitTwoAndHopByHop) {
    struct Case {
        const char *name;
        Bytes in;
        // Drop(0) marks a case that checks only the punt and no counter.
        Drop site;
    } cases[] = {
        {"hop limit 2", udp6("2001:db8:9::1", 2), Drop(0)},
        {"hop by hop", udp6("2001:db8:9::1", 64, 0), Drop::ipv6_hop_by_hop},
        {"hop by hop, no route", udp6("2001:db8:77::1", 64, 0), Drop::ipv6_hop_by_hop},
    };
    // The last case has no route for its destination and still counts as hop by hop, so that
    // reason takes precedence over a missing route.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int32_t before = sites(k.site);
        auto out = send(k.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kCpu);
        // The first four bytes of a punt carry the receiving port in big-endian order, here 00 00
        // 00 01. The packet behind them is not compared.
        EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4), frames::be32(kIn));
        if (k.site != Drop(0)) {
            EXPECT_EQ(sites(k.site), before + 1);
        }
    }
}

// Each case breaks one thing and expects neither a forwarded frame nor a punt, just one more count
// at its own site. The last one announces a fragment header, next header 44, but brings 7 of its 8
// bytes.
TEST_F(Routing, MalformedIpv6EndsAtItsOwnSite) {
    struct Case {
        const char *name;
        Bytes in;
        Drop site;
    } cases[] = {
        {"cut inside the header",
         [] {
             Bytes f = udp6("2001:db8:9::1");
             // 39 bytes are one short of the fixed 40-byte IPv6 header.
             f.resize(14 + 39);
             return f;
         }(),
         Drop::ipv6_truncated},
        {"version 4",
         [] {
             Bytes f = udp6("2001:db8:9::1");
             f[14] = 0x40;
             return f;
         }(),
         Drop::ipv6_bad_version},
        {"payload beyond frame",
         [] {
             Bytes f = udp6("2001:db8:9::1");
             // Byte 19 is the low byte of the payload length, at offset 5 of the header. It goes
             // from 16 to 17 while 16 bytes follow, so the packet claims one byte more than the
             // frame has.
             f[19]++;
             return f;
         }(),
         Drop::ipv6_length_beyond_frame},
        {"fragment header cut",
         frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:9::1", .next = 44}, Bytes(7))),
         Drop::ipv6_fragment_truncated},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int32_t before = sites(k.site);
        EXPECT_TRUE(send(k.in).empty());
        EXPECT_EQ(sites(k.site), before + 1);
    }
}

// Adds a route of kind 6 or 7 to the IPv6 tree of VRF 1 (its command comes with segment routing).
void addReroute6(const std::string &prefix, int32_t len, int32_t kind, int32_t target) {
    // The record is looked up, not created, so VRF 1 must already have an IPv6 tree from the
    // fixture's setup.
    int32_t vrf = 1;
    auto *rec = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &vrf));
    // A fatal assertion leaves only this function; the calling test goes on without the route, and
    // its own checks then fail.
    ASSERT_NE(rec, nullptr);
    rou6_entry r{};
    r.msk = len;
    frames::Addr6 a = frames::ip6(prefix);
    // The 16 address bytes become four 32-bit words, read at offsets 0, 4, 8 and 12, with the most
    // significant word first.
    for (int w = 0; w < 4; w++)
        r.addr[w] = frames::get32(Bytes(a.begin(), a.end()), 4 * w);
    r.cmd = kind;
    r.target = target;
    tree_add(&rec->rou, &r);
}

TEST_F(Routing, Kind6RoutesTheCarriedIpv4InTheTargetVrf) {
    // Port 3 and its neighbour are in VRF 2, while the packet comes in through VRF 1. It can leave
    // on port 3 only if the inner destination is looked up in the route's target VRF.
    run("portvrf add 3 2");
    run("neigh4 add 5002 192.168.2.2 02:00:00:00:03:02 2 02:00:00:00:03:01 3");
    addReroute6("2001:db8:ff::", 48, 6, 2);
    Bytes inner = frames::ipv4({.dst = "192.168.2.2", .ttl = 9}, frames::udp(7, 8, {}));
    Bytes in = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:ff::1", .next = 4}, inner));
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 3);
    // The outer IPv6 header is gone, the Ethernet type is IPv4 again, and the MACs are those of
    // neighbour 5002, destination first. The inner TTL drops once, from 9 to 8.
    Bytes expected = frames::cat({testhost::hex("020000000302 020000000301 0800"), inner});
    EXPECT_EQ(out[0].bytes, withTtl(expected, 14, 8));
    EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
}

TEST_F(Routing, ReroutingStopsAtItsBound) {
    // The route's target is VRF 1 itself, so each unwrapped packet is looked up in the same tree.
    // If its next destination is again under 2001:db8:fe::/48, it goes round once more.
    addReroute6("2001:db8:fe::", 48, 7, 1);
    Bytes packet = frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(7, 8, {}));
    // Each turn wraps the packet in another outer header, so the plain packet for 2001:db8:9::1 is
    // always the innermost.
    auto nest = [](Bytes p, int levels) {
        for (int i = 0; i < levels; i++)
            p = frames::ipv6({.dst = "2001:db8:fe::1", .next = 41}, p);
        return frames::ether(0x86DD, p);
    };
    // Seven wrappers take seven reroutes and one final lookup, eight passes in all, and the packet
    // still leaves. With eight wrappers a ninth pass would be needed, and the packet ends at the
    // pass limit.
    auto out = send(nest(packet, 7));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    EXPECT_TRUE(send(nest(packet, 8)).empty());
    EXPECT_EQ(sites(Drop::route_pass_limit), 1);
}

TEST_F(Routing, ImpossiblePrefixLengthIsRefused) {
    run("route4 add 10.7.0.0/33 5000 10.2.0.2 1");
    run("route6 add 2001:db8:7::/129 5000 2001:db8:2::2 1");
    EXPECT_EQ(routes4(1).size(), 2u);
    auto out = send(udp4("10.7.0.1"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

// Big-endian ones' complement sum, the way RFC 1071 writes it.
uint16_t referenceSum(const Bytes &b, uint32_t sum) {
    for (size_t i = 0; i < b.size(); i += 2) {
        // An odd last byte counts as the high half of a word padded with zero: the bytes 12 34 56
        // add 0x1234 + 0x5600 = 0x6834.
        sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
        // Folding at every step keeps the sum within 16 bits, so one fold is enough: 0xffff +
        // 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(sum);
}

TEST(Checksum, CalcIpSumMatchesAnIndependentSumInMachineOrder) {
    // The lengths cover no data, where the starting value must come back unchanged, as well as odd
    // tails and a buffer longer than an ordinary packet.
    for (size_t len : {0, 1, 2, 19, 20, 1501}) {
        SCOPED_TRACE(len);
        Bytes b = frames::pattern(len, uint8_t(len * 7 + 0xf0));
        uint16_t be = referenceSum(b, 0x1234);
        uint16_t machine = uint16_t(be >> 8 | be << 8); // little-endian host
        // 0x3412 is the reference's start value 0x1234 with its bytes swapped. A ones' complement
        // sum comes out the same in either byte order apart from that swap, so start value and
        // result are swapped alike.
        EXPECT_EQ(calcIPsum(b.data(), 0, int32_t(len), 0x3412), machine);
    }
}

} // namespace
