// NSH service chaining as the next service function sees it: NSH packets in,
// each leaving with one hop less and its new path and index (read by tshark
// and scapy's NSH layer), to a port with the entry's MACs or to a
// neighbour, or ending here by its next protocol; classifier ports wrapping
// whole frames, and the guard that keeps a classifier from wrapping its own
// terminated frames forever; malformed headers.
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

constexpr int32_t kIn = 1, kCpu = 4, kClassifier = 0;

// The routed ports of dataplane.h (VRF 1: 10.9.0.0/16 and 2001:db8:9::/48
// to neighbour 5000 behind port 2) with NSH on port 1; VRF 2 sends the
// same prefixes to neighbour 5001 behind port 3.
std::vector<std::string> common() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line :
         {"nshpack add 1 1", "portvrf add 3 1",
          "neigh4 add 5001 10.3.0.2 02:00:00:00:51:02 2 02:00:00:00:51:01 3",
          "route4 add 10.9.0.0 16 5001 x 2", "route6 add 2001:db8:9:: 48 5001 x 2"})
        lines.push_back(line);
    return lines;
}

const Bytes kNeigh5000 = hex("020000000202 020000000201");
const Bytes kNeigh5001 = hex("020000005102 020000005101");

struct Nsh {
    uint8_t ttl = 63;
    uint8_t words = 6; // MD type 1: the 8-byte headers and 16 bytes of context
    uint8_t md = 1;
    uint8_t next = 1;
    uint32_t sp = 100;
    uint8_t si = 255;
    uint8_t first = 0; // version and O, U bits (the top nibble of byte 0)
};

// The base and service path headers, then the metadata of MD type 1 (16
// bytes) unless `metadata` is given.
Bytes nsh(const Nsh &h, const Bytes &metadata = frames::pattern(16, 0xa0)) {
    Bytes b = {uint8_t(h.first | h.ttl >> 2), uint8_t((h.ttl & 3) << 6 | h.words), h.md, h.next};
    return cat({b, frames::be32(h.sp << 8 | h.si), metadata});
}

Bytes udp4(uint8_t ttl = 20) {
    return frames::ipv4({.dst = "10.9.1.1", .ttl = ttl}, frames::udp(1000, 53, frames::pattern(8)));
}
Bytes udp6(uint8_t hop = 20) {
    return frames::ipv6({.dst = "2001:db8:9::1", .hop = hop},
                        frames::udp(1000, 53, frames::pattern(8)));
}
Bytes arrives(const Nsh &h, const Bytes &payload = udp4(),
              const Bytes &metadata = frames::pattern(16, 0xa0)) {
    return frames::ether(0x894F, cat({nsh(h, metadata), payload}));
}
Bytes toNeighbour(const Bytes &macs, uint16_t type, const Bytes &payload) {
    return cat({macs, frames::be16(type), payload});
}
// An Ethernet frame carried behind the header (its own MACs, never used).
Bytes carried(uint16_t type, const Bytes &payload) {
    return frames::ether(
        {.dst = frames::mac("0a:0a:0a:0a:0a:0a"), .src = frames::mac("0b:0b:0b:0b:0b:0b")}, type,
        payload);
}

// MD type 2 metadata of TLVs whose lengths are not multiples of 4: one of 3
// bytes and one of 1, each padded to 4 (class, type, length, then the data).
const Bytes kOddTlvs = hex("0102 01 03 aabbcc00 0103 02 01 dd000000");

const std::vector<Scenario> kCases = {
    {.name = "neighbour_hop_rewrites_path_and_index_and_lowers_the_ttl",
     .config = {"nshnei add 100 255 5000 100 254"},
     .frame = arrives({}),
     .out = {{2, toNeighbour(kNeigh5000, 0x894F, cat({nsh({.ttl = 62, .si = 254}), udp4()}))}},
     .counters = {{kIn, &iface_stat::packNsh, 1}}},
    {.name = "port_hop_leaves_with_the_entry_macs",
     .config = {"nshifc add 100 255 3 02:00:00:00:00:31 02:00:00:00:00:32 7 9"},
     .frame = arrives({}),
     .out = {{3, toNeighbour(hex("020000000032 020000000031"), 0x894F,
                             cat({nsh({.ttl = 62, .sp = 7, .si = 9}), udp4()}))}}},
    {.name = "ttl_two_leaves_with_one",
     .config = {"nshnei add 100 255 5000 100 254"},
     .frame = arrives({.ttl = 2}),
     .out = {{2, toNeighbour(kNeigh5000, 0x894F, cat({nsh({.ttl = 1, .si = 254}), udp4()}))}}},
    {.name = "ttl_one_is_punted_not_forwarded",
     .config = {"nshnei add 100 255 5000 100 254"},
     .frame = arrives({.ttl = 1}),
     .out = {{kCpu, testhost::puntFrame(kIn, arrives({.ttl = 1}))}},
     .sites = {{Drop::nsh_ttl_expired, 1}}},
    {.name = "unknown_path_and_index_is_dropped",
     .config = {"nshnei add 100 254 5000 100 253"},
     .frame = arrives({}),
     .sites = {{Drop::nsh_no_entry, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "service_path_with_its_top_bit_set_matches_its_entry",
     .config = {"nshnei add 8388608 3 5000 16777215 2"},
     .frame = arrives({.sp = 8388608, .si = 3}),
     .out = {{2, toNeighbour(kNeigh5000, 0x894F,
                             cat({nsh({.ttl = 62, .sp = 16777215, .si = 2}), udp4()}))}}},
    {.name = "version_one_is_dropped",
     .config = {"nshnei add 100 255 5000 100 254"},
     .frame = arrives({.first = 0x40}),
     .sites = {{Drop::nsh_bad_version, 1}}},
    {.name = "oam_bit_is_dropped",
     .config = {"nshnei add 100 255 5000 100 254"},
     .frame = arrives({.first = 0x20}),
     .sites = {{Drop::nsh_bad_version, 1}}},
    {.name = "neighbour_hop_to_a_missing_neighbour_is_dropped",
     .config = {"nshnei add 100 255 7777 100 254"},
     .frame = arrives({}),
     .sites = {{Drop::nsh_no_neighbour, 1}}},
    {.name = "port_without_nshpack_drops_before_the_table",
     .config = {"nshnei add 100 255 5000 100 254"},
     .port = 2,
     .frame = arrives({}),
     .sites = {{Drop::ingress_nsh_not_accepted, 1}},
     .counters = {{2, &iface_stat::packNsh, 0}}},
    // ---- local termination: the entry's VRF 2, not the port's VRF 1
    {.name = "terminated_ipv4_is_routed_in_the_entrys_vrf",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({}),
     .out = {{3, toNeighbour(kNeigh5001, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "terminated_ipv6_is_routed_in_the_entrys_vrf",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.next = 2}, udp6()),
     .out = {{3, toNeighbour(kNeigh5001, 0x86DD, udp6(19))}}},
    {.name = "md_type_2_with_odd_tlv_lengths_is_skipped_by_the_length_field",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.words = 6, .md = 2}, udp4(), kOddTlvs),
     .out = {{3, toNeighbour(kNeigh5001, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "terminated_label_stack_is_switched_without_mplspack",
     .config = {"nshloc add 100 255 2", "label4 add 77 5001 x 78"},
     .frame = arrives({.next = 5}, frames::mpls({{77, 30}}, udp4())),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847,
                             cat({frames::be32(78 << 12 | 0x100 | 29), udp4()}))}}},
    // The carried frame re-enters the port (routed in VRF 1); its own MACs
    // are not taken.
    {.name = "terminated_ethernet_reenters_the_port_with_the_outer_macs",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.next = 3}, carried(0x0806, frames::pattern(28))),
     .out = {{kCpu, testhost::puntFrame(kIn, frames::ether(0x0806, frames::pattern(28)))}},
     .sites = {{Drop::ingress_arp, 1}}},
    {.name = "terminated_ethernet_ipv4_is_routed_in_the_ports_vrf",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.next = 3}, carried(0x0800, udp4())),
     .out = {{2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "terminated_unknown_next_protocol_ends_without_a_trace",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.next = 4}),
     .counters = {{kIn, &iface_stat::packDr, 0}}},
    {.name = "terminated_length_below_two_words_is_dropped",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.words = 1}),
     .sites = {{Drop::nsh_length_too_short, 1}}},
    {.name = "terminated_length_beyond_the_frame_is_dropped",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.words = 63}, Bytes{}, Bytes(16, 0)),
     .sites = {{Drop::nsh_length_beyond_frame, 1}}},
    {.name = "terminated_ethernet_shorter_than_its_header_is_dropped",
     .config = {"nshloc add 100 255 2"},
     .frame = arrives({.next = 3}, frames::pattern(13)),
     .sites = {{Drop::nsh_ethernet_truncated, 1}}},
    // ---- classifier ports
    {.name = "classifier_wraps_the_whole_frame_under_its_path_and_index",
     .config = {"nshconn add 0 10 5", "nshifc add 10 5 3 02:00:00:00:00:31 02:00:00:00:00:32 10 5"},
     .port = kClassifier,
     .frame = frames::ether(0x0806, frames::pattern(28)),
     .out = {{3, toNeighbour(hex("020000000032 020000000031"), 0x894F,
                             cat({hex("0F 82 02 03 00 00 0A 05"),
                                  frames::ether(0x0806, frames::pattern(28))}))}},
     .counters = {{kClassifier, &iface_stat::packNsh, 0}}},
    {.name = "classifier_subinterface_wraps_the_frame_without_its_tag",
     .config = {"portvlan add 200 0 10", "nshconn add 200 10 5", "nshnei add 10 5 5000 11 4"},
     .port = kClassifier,
     .frame = frames::ether({.vlans = {10}}, 0x0800, udp4()),
     .out = {{2,
              toNeighbour(kNeigh5000, 0x894F,
                          cat({hex("0F 82 02 03 00 00 0B 04"), frames::ether(0x0800, udp4())}))}}},
    {.name = "classifier_path_without_an_entry_is_dropped",
     .config = {"nshconn add 0 10 6"},
     .port = kClassifier,
     .frame = frames::ether(0x0800, udp4()),
     .sites = {{Drop::nsh_no_entry, 1}}},
    // The terminated frame would come back to the same classifier.
    {.name = "classifier_path_ending_here_in_ethernet_is_dropped_at_the_first_turn",
     .config = {"nshconn add 0 10 5", "nshloc add 10 5 1", "monitor add 0 3 0 0 1 64"},
     .port = kClassifier,
     .frame = frames::ether(0x0800, udp4()),
     // One monitoring copy: the port's steps ran once.
     .out = {{3, frames::ether(0x0800, udp4())}},
     .sites = {{Drop::nsh_classifier_loop, 1}}},
    {.name = "classifier_port_removed_by_del_drops_ip_again",
     .config = {"nshconn add 0 10 5", "nshnei add 10 5 5000 11 4", "nshconn del 0 10 5"},
     .port = kClassifier,
     .frame = frames::ether(0x0800, udp4()),
     .sites = {{Drop::ingress_ipv4_no_record, 1}}},
};

struct Chaining : ::testing::TestWithParam<Scenario> {};

TEST_P(Chaining, Scenario) { testhost::runScenario(GetParam(), common()); }

INSTANTIATE_TEST_SUITE_P(ServicePaths, Chaining, ::testing::ValuesIn(kCases),
                         testhost::scenarioName);

struct Service : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : common())
            run(line);
    }
};

// A forwarded and a classified frame as tshark's NSH dissector reads them,
// and the forwarded one as scapy's does. scapy 2.5 counts MD type 2 TLVs by
// the raw length field (RFC 8300: length - 2 words), so it cannot read a
// classifier's header, which has none: the header scapy builds for the
// same fields is compared as bytes instead.
TEST_F(Service, HeadersAsTsharkAndScapyReadThem) {
    run("nshnei add 100 255 5000 100 254");
    run("nshconn add 0 10 5");
    run("nshifc add 10 5 3 02:00:00:00:00:31 02:00:00:00:00:32 10 5");
    auto forwarded = send(arrives({}));
    auto classified = send(frames::ether(0x0800, udp4()), kClassifier);
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_EQ(classified.size(), 1u);
    std::vector<std::vector<uint8_t>> frames = {forwarded[0].bytes, classified[0].bytes};
    auto d = dissect::tshark(frames,
                             {"nsh.version", "nsh.Obit", "nsh.ttl", "nsh.length", "nsh.mdtype",
                              "nsh.nextproto", "nsh.spi", "nsh.si", "eth.dst", "ip.dst", "ip.ttl"});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].protocols, "eth:ethertype:nsh:ip:udp:dns");
    EXPECT_EQ(d[1].protocols, "eth:ethertype:nsh:eth:ethertype:ip:udp:dns");
    const char *length[2] = {"6", "2"}, *md[2] = {"1", "2"}, *next[2] = {"1", "3"},
               *spi[2] = {"100", "10"}, *si[2] = {"254", "5"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i]["nsh.version"], Values{"0"});
        EXPECT_EQ(d[i]["nsh.Obit"], Values{"0"});
        EXPECT_EQ(d[i]["nsh.ttl"], Values{"0x003e"}); // 62
        EXPECT_EQ(d[i]["nsh.length"], Values{length[i]});
        EXPECT_EQ(d[i]["nsh.mdtype"], Values{md[i]});
        EXPECT_EQ(d[i]["nsh.nextproto"], Values{next[i]});
        EXPECT_EQ(d[i]["nsh.spi"], Values{spi[i]});
        EXPECT_EQ(d[i]["nsh.si"], Values{si[i]});
        EXPECT_EQ(d[i]["ip.dst"], Values{"10.9.1.1"});
        EXPECT_EQ(d[i]["ip.ttl"], Values{"20"}); // NSH forwarding does not route
    }
    EXPECT_EQ(d[1]["eth.dst"], (Values{"02:00:00:00:00:32", "00:00:00:00:00:0d"}));

    auto s = dissect::scapy({frames[0]});
    ASSERT_EQ(s.size(), 1u);
    // One field's value in frame i as scapy read it, empty when it has none.
    auto field = [&s](size_t i, const std::string &name) {
        const Values &v = s[i][name];
        return v.empty() ? std::string() : v[0];
    };
    EXPECT_EQ(field(0, "layers"), "Ether:NSH:IP:UDP:DNS");
    EXPECT_EQ(field(0, "NSH.ver"), "0");
    EXPECT_EQ(field(0, "NSH.oam"), "0");
    EXPECT_EQ(field(0, "NSH.ttl"), "62");
    EXPECT_EQ(field(0, "NSH.length"), "6");
    EXPECT_EQ(field(0, "NSH.mdtype"), "1");
    EXPECT_EQ(field(0, "NSH.nextproto"), "1");
    EXPECT_EQ(field(0, "NSH.spi"), "100");
    EXPECT_EQ(field(0, "NSH.si"), "254");
    EXPECT_EQ(field(0, "NSH.context_header"), testhost::toHex(frames::pattern(16, 0xa0)));
    Bytes built = dissect::scapyBuild("NSH(ttl=62, mdtype=2, nextproto=3, spi=10, si=5)");
    ASSERT_EQ(built.size(), 8u);
    EXPECT_EQ(testhost::toHex(Bytes(frames[1].begin() + 14, frames[1].begin() + 22)),
              testhost::toHex(built));
}

// Headers cut anywhere in their first 8 bytes are dropped at one site.
TEST_F(Service, HeaderShorterThanEightBytesIsDropped) {
    run("nshnei add 100 255 5000 100 254");
    expectEveryCutDropped(
        nsh({}), 8, [](const Bytes &cut) { return frames::ether(0x894F, cut); },
        Drop::nsh_truncated);
}

// An entry a host wrote directly with a kind no command makes.
TEST_F(Service, EntryOfAnUnknownKindIsDropped) {
    nsh_entry e{};
    e.sp = 100, e.si = 255, e.cmd = 9;
    table_add(&nsh_table, &e);
    EXPECT_TRUE(send(arrives({})).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::nsh_unknown_kind)], 1);
}

// Each entry counts its packets in its report line; re-adding resets them.
TEST_F(Service, EntriesCountTheirPacketsInTheReport) {
    run("nshnei add 100 255 5000 100 254");
    run("nshloc add 100 254 1");
    Bytes in = arrives({});
    send(in);
    send(in);
    auto lines = [] {
        return testhost::reportText([] { table_walk(&nsh_table, doStatRound_nsh, 0); });
    };
    EXPECT_EQ(lines(),
              "nsh_cnt 100 254 0 0\r\nnsh_cnt 100 255 2 " + std::to_string(2 * in.size()) + "\r\n");
    run("nshnei add 100 255 5000 100 254");
    EXPECT_EQ(lines(), "nsh_cnt 100 254 0 0\r\nnsh_cnt 100 255 0 0\r\n");
}

} // namespace
