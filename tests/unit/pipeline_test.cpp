// Ingress pipeline: port record, port stage, ethertype dispatch, head room
// and truncation, as the CPU port and the counters show them.
#include <gtest/gtest.h>

#include <cstring>

#include "dataplane.h"
#include "scenario.h"
#include "tables/lookup.h"

using namespace frames;
using testhost::host;
using testhost::Scenario;
using vantl::Drop;

namespace {

struct Pipeline : testhost::Dataplane {
    // Fills the whole frame buffer with `fill` first, so that a read past
    // the frame's end would see that pattern instead of zeros.
    void receivePoisoned(int32_t port, const Bytes &frame, const Bytes &fill) {
        unsigned char *buf = c->ctx.buf[4];
        for (int32_t i = 0; i < VANTL_BUFSIZE; i++)
            buf[i] = fill[size_t(i) % fill.size()];
        c->receive(port, frame);
    }
};

Bytes arpPayload() { return pattern(28, 0x40); }

TEST(FrameBuilders, VerifierAcceptsKnownHeaderAndRejectsFlippedBit) {
    // A header with a published checksum (b8 61).
    Bytes h = testhost::hex("4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7");
    EXPECT_TRUE(ipv4ChecksumOk(h, 0));
    h[8] ^= 1;
    EXPECT_FALSE(ipv4ChecksumOk(h, 0));
    // The builder gives the same header for the same fields.
    auto built = ipv4({.src = "192.168.0.1", .dst = "192.168.0.199", .fragment = 0x4000},
                      udp(1, 2, pattern(87)));
    EXPECT_EQ(Bytes(built.begin(), built.begin() + 20),
              testhost::hex("4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7"));
    EXPECT_TRUE(ipv4L4ChecksumOk(built, 0));
}

// ---- ports without a record --------------------------------------------------

TEST_F(Pipeline, PortWithoutRecordPuntsArpDropsIpv4AndStillDemultiplexesVlan) {
    Bytes arp = ether(0x0806, arpPayload());
    c->receive(3, arp);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, kCpu);
    EXPECT_EQ(host().sent[0].bytes, puntOf(3, arp));
    EXPECT_EQ(host().sent[0].bytes.size(), arp.size() + 4);
    EXPECT_EQ(hits(Drop::ingress_arp), 1);

    Bytes ip = ether(0x0800, ipv4({}, udp(1, 2, pattern(10))));
    c->receive(3, ip);
    EXPECT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(hits(Drop::ingress_ipv4_no_record), 1);
    EXPECT_EQ(ifaceStat[3]->packDr, 1u);
    EXPECT_EQ(ifaceStat[3]->byteDr, ip.size() - 14);
    EXPECT_EQ(ifaceStat[3]->packIpv4, 0u);

    run("portvlan add 200 3 10");
    c->receive(3, ether({.vlans = {10}}, 0x0806, arpPayload()));
    ASSERT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(host().sent[1].bytes, puntOf(200, arp));
    EXPECT_EQ(ifaceStat[3]->packVlan, 1u);
}

// ---- ethertype dispatch --------------------------------------------------------

// A frame of type `type` on port 3 (a routed port when `routed`): punted with
// its site, or dropped at it with the bytes from the parse offset on; no
// protocol counter moves but `counted`.
Scenario dispatchCase(const char *name, uint16_t type, bool routed, bool punted, Drop site,
                      uint64_t iface_stat::*counted = nullptr) {
    Scenario s{.name = name, .port = 3, .frame = ether(type, pattern(46))};
    if (routed) s.config = {"portvrf add 3 1"};
    if (punted) s.out = {{4, testhost::puntFrame(3, s.frame)}};
    s.sites = {{site, 1}};
    s.counters = {{3, &iface_stat::packDr, punted ? 0u : 1u},
                  {3, &iface_stat::byteDr, punted ? 0u : 46u}};
    for (auto field : {&iface_stat::packMpls, &iface_stat::packNsh, &iface_stat::packBridge,
                       &iface_stat::packPolka, &iface_stat::packPppoe, &iface_stat::packIpv4,
                       &iface_stat::packIpv6, &iface_stat::packVlan})
        s.counters.push_back({3, field, field == counted ? 1u : 0u});
    return s;
}

const std::vector<Scenario> kDispatch = {
    dispatchCase("arp", 0x0806, false, true, Drop::ingress_arp),
    dispatchCase("slow_protocols", 0x8809, false, true, Drop::ingress_slow_protocols),
    dispatchCase("pppoe_discovery", 0x8863, false, true, Drop::ingress_pppoe_discovery),
    dispatchCase("lldp", 0x88CC, false, true, Drop::ingress_lldp),
    dispatchCase("macsec_without_macsec", 0x88E5, true, true, Drop::ingress_macsec_without_macsec),
    dispatchCase("length_field", 0x05DB, false, true, Drop::ingress_length_field),
    dispatchCase("ipv6_no_record", 0x86DD, false, false, Drop::ingress_ipv6_no_record),
    dispatchCase("bridge_no_record", 0x6558, false, false, Drop::ingress_bridge_no_record),
    dispatchCase("bridge_routed_port", 0x6558, true, false, Drop::ingress_bridge_not_bridged,
                 &iface_stat::packBridge),
    dispatchCase("polka_no_record", 0x8842, false, false, Drop::ingress_polka_no_record),
    // The PolKA header the pattern makes carries TTL 1.
    dispatchCase("polka_ttl_one_routed_port", 0x8842, true, true, Drop::polka_ttl_expired,
                 &iface_stat::packPolka),
    dispatchCase("mpls_no_record", 0x8847, false, false, Drop::ingress_mpls_no_record),
    dispatchCase("mpls_without_mplspack", 0x8847, true, false, Drop::ingress_mpls_not_accepted),
    dispatchCase("nsh_no_record", 0x894F, false, false, Drop::ingress_nsh_no_record),
    dispatchCase("nsh_without_nshpack", 0x894F, true, false, Drop::ingress_nsh_not_accepted),
    dispatchCase("pppoe_session_without_sessions", 0x8864, false, false,
                 Drop::ingress_pppoe_no_session, &iface_stat::packPppoe),
};

struct Dispatch : ::testing::TestWithParam<Scenario> {};

TEST_P(Dispatch, EndsAtItsSite) { testhost::runScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Types, Dispatch, ::testing::ValuesIn(kDispatch), testhost::scenarioName);

TEST_F(Pipeline, UnknownTypeIsPuntedOnlyWhileTheBudgetLastsLengthFieldAlways) {
    punts = 1; // two rate-limited punts left: 1 and 0
    for (int i = 0; i < 3; i++)
        c->receive(3, ether(0x0600, pattern(46, uint8_t(i))));
    ASSERT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(host().sent[1].bytes, puntOf(3, ether(0x0600, pattern(46, 1))));
    EXPECT_EQ(ifaceStat[3]->packDr, 1u);
    EXPECT_EQ(ifaceStat[3]->byteDr, 46u);

    EXPECT_LT(punts, 0);
    c->receive(3, ether(0x05DB, pattern(46)));
    EXPECT_EQ(host().sent.size(), 3u);
    EXPECT_EQ(hits(Drop::ingress_length_field), 1);
}

// ---- port record and modes ----------------------------------------------------------

TEST_F(Pipeline, ModeZeroRecordDropsIpv4UntilPortvrfRoutesIt) {
    port2vrf_entry tmpl{};
    tmpl.port = 3;
    port2vrf_entry *rec = port2vrf_init(&tmpl);
    EXPECT_EQ(rec->monitor, -1);
    EXPECT_EQ(rec->sgtset, -1);
    rec->tcpmss4in = 1200;
    Bytes ip = ether(0x0800, ipv4({}, udp(1, 2, pattern(10))));
    c->receive(3, ip);
    EXPECT_EQ(hits(Drop::ingress_ipv4_not_routed), 1);
    EXPECT_EQ(ifaceStat[3]->packIpv4, 0u);

    run("portvrf add 3 1");
    c->receive(3, ip);
    EXPECT_EQ(hits(Drop::ingress_ipv4_not_routed), 1);
    EXPECT_EQ(ifaceStat[3]->packIpv4, 1u);
    EXPECT_EQ(ifaceStat[3]->byteIpv4, ip.size());
    EXPECT_EQ(vantl::find<port2vrf_entry>(port2vrf_table, 3)->tcpmss4in, 1200);
}

TEST_F(Pipeline, NewRecordNeitherMonitorsNorForcesATag) {
    run("tcpmss4in add 3 1300");
    port2vrf_entry *rec = vantl::find<port2vrf_entry>(port2vrf_table, 3);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->monitor, -1);
    EXPECT_EQ(rec->sgtset, -1);
}

TEST_F(Pipeline, PortvrfDelRemovesRecordWithItsListsAndOptions) {
    run("portvrf add 3 1");
    run("tcpmss4in add 3 1300");
    port2vrf_entry *rec = vantl::find<port2vrf_entry>(port2vrf_table, 3);
    ASSERT_NE(rec, nullptr);
    table_init(&rec->inacl4, 64, 1); // a list as the access-list commands create it
    run("portvrf del 3 1");
    EXPECT_EQ(vantl::find<port2vrf_entry>(port2vrf_table, 3), nullptr);

    c->receive(3, ether(0x0800, ipv4({}, udp(1, 2, pattern(10)))));
    EXPECT_EQ(hits(Drop::ingress_ipv4_no_record), 1);

    run("portvrf add 3 1");
    rec = vantl::find<port2vrf_entry>(port2vrf_table, 3);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->tcpmss4in, 0);
    EXPECT_FALSE(vantl::tableExists(rec->inacl4));
    EXPECT_EQ(rec->monitor, -1);
}

// ---- head room and truncation ----------------------------------------------------------

// A chain of subinterfaces, each mapping VLAN 1 on the previous one.
void chainSubifs(Pipeline &t, int depth) {
    t.run("portvlan add 200 3 1");
    for (int i = 1; i < depth; i++)
        t.run("bundlevlan add " + std::to_string(199 + i) + " 1 " + std::to_string(200 + i));
}

Bytes stacked(int tags, uint16_t type, const Bytes &payload) {
    return ether({.vlans = std::vector<uint16_t>(size_t(tags), 1)}, type, payload);
}

TEST_F(Pipeline, ParseOffsetBeyond1024AfterRepeatedDecapsulationIsDropped) {
    chainSubifs(*this, 125);
    // 124 tags leave the ARP type at offset 1020: punted from the last subinterface.
    c->receive(3, stacked(124, 0x0806, arpPayload()));
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].bytes, puntOf(323, ether(0x0806, arpPayload())));
    // One more tag puts the parse offset at 1026.
    c->receive(3, stacked(125, 0x0806, arpPayload()));
    EXPECT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(hits(Drop::ingress_headroom_high), 1);
    EXPECT_EQ(ifaceStat[3]->byteDr, arpPayload().size());
}

struct Truncated {
    const char *name;
    Bytes frame;
    Drop site;
    uint64_t droppedBytes; // from the parse offset to the end, none when it lies past it
};

TEST_F(Pipeline, TruncatedFramesDropAtTheirSiteWithoutReadingPastTheEnd) {
    run("portvlan add 200 3 10");
    Bytes full = ether({.vlans = {10}}, 0x0806, arpPayload());
    const Truncated cases[] = {
        {"empty", {}, Drop::ingress_frame_short, 0},
        {"inside_source_mac", Bytes(full.begin(), full.begin() + 9), Drop::ingress_frame_short, 0},
        {"one_type_byte", Bytes(full.begin(), full.begin() + 13), Drop::ingress_frame_short, 0},
        {"tag_without_vid", Bytes(full.begin(), full.begin() + 14), Drop::vlan_tag_truncated, 0},
        {"vid_without_type", Bytes(full.begin(), full.begin() + 16), Drop::vlan_tag_truncated, 2},
        {"half_inner_type", Bytes(full.begin(), full.begin() + 17), Drop::vlan_tag_truncated, 3},
    };
    int32_t before[VANTL_DROP_SITES];
    for (const Truncated &k : cases) {
        SCOPED_TRACE(k.name);
        std::memcpy(before, dropStat, sizeof(before));
        uint64_t bytes = ifaceStat[3]->byteDr;
        // Past the end the buffer reads as tags of VID 10 and ARP types.
        receivePoisoned(3, k.frame, {0x81, 0x00, 0x00, 0x0a, 0x08, 0x06});
        EXPECT_TRUE(host().sent.empty());
        EXPECT_EQ(dropStat[int32_t(k.site)], before[int32_t(k.site)] + 1);
        EXPECT_EQ(ifaceStat[3]->byteDr, bytes + k.droppedBytes);
    }
}

} // namespace
