// Label duplication and BIER as the next routers see them: a labelled packet
// in, each labelled copy out (its label, traffic class, S bit and TTL; for
// BIER the bit-string masked per neighbour, read back by scapy's BIER layer),
// and the packet delivered here when the label says so; the drop sites of
// every malformed BIER header.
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
using frames::Label;
using testhost::hex;
using testhost::Scenario;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kCpu = 4;

// The routed ports of dataplane.h (neighbour 5000 behind port 2 carries
// 10.9.0.0/16 and 2001:db8:9::/48), MPLS on port 1, neighbours 5001 behind
// port 3 and 5002 behind port 0.
std::vector<std::string> common() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line : {"mplspack add 1 1", "portvrf add 0 1", "portvrf add 3 1",
                             "neigh4 add 5001 10.3.0.2 02:00:00:00:51:02 1 02:00:00:00:51:01 3",
                             "neigh4 add 5002 10.0.0.2 02:00:00:00:52:02 1 02:00:00:00:52:01 0"})
        lines.push_back(line);
    return lines;
}

const Bytes kNeigh5000 = hex("020000000202 020000000201"); // behind port 2
const Bytes kNeigh5001 = hex("020000005102 020000005101");
const Bytes kNeigh5002 = hex("020000005202 020000005201");

Bytes udp4(uint8_t ttl = 20) {
    return frames::ipv4({.dst = "10.9.1.1", .ttl = ttl}, frames::udp(1000, 53, frames::pattern(8)));
}
Bytes udp6(uint8_t hop = 20) {
    return frames::ipv6({.dst = "2001:db8:9::1", .hop = hop},
                        frames::udp(1000, 53, frames::pattern(8)));
}
Bytes lse(uint32_t label, uint32_t bits) { return frames::be32(label << 12 | bits); }
Bytes labelled(const std::vector<Label> &stack, const Bytes &payload, bool bottom = true) {
    return frames::ether(0x8847, frames::mpls(stack, payload, bottom));
}
Bytes toNeighbour(const Bytes &macs, uint16_t type, const Bytes &payload) {
    return cat({macs, frames::be16(type), payload});
}

// A BIER header (RFC 8296): 0101 and version 0, bit-string length code 3
// (256 bits), entropy 0, next protocol, BFIR id 1, then the bit-string,
// given as its first and last 32-bit words.
Bytes bier(uint32_t first, uint32_t last, uint8_t next = 4, uint8_t byte0 = 0x50) {
    return cat({{byte0, 0x30, 0, 0, 0, next, 0, 1},
                frames::be32(first),
                Bytes(24, 0),
                frames::be32(last)});
}

// Label 500 is a BIER label of VRF 1: neighbour 5000 holds bits 0-3 of the
// first word (its mask 0x0f), 5001 bits 4-7 (0xf0), 5002 the last word's
// low bit; this router's bit is the first word's top bit.
const std::vector<std::string> kBier = {
    "bierlabel4 add 1 x 500 x x 5000 510 15 0 0 0 0 0 0 0",
    "bierlabel4 add 1 x 500 x x 5001 511 240 0 0 0 0 0 0 0",
    "bierlabel4 add 1 x 500 x x 5002 512 0 0 0 0 0 0 0 1",
    "bierlabloc4 add 1 x 500 2147483648 0 0 0 0 0 0 0",
};
std::vector<std::string> withBier(std::vector<std::string> more) {
    std::vector<std::string> lines = kBier;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

const std::vector<Scenario> kCases = {
    // ---- label duplication
    {.name = "duplication_sends_one_copy_per_entry_ttl_one_lower_and_nothing_else",
     .config = {"duplabel4 add 1 x 100 x x 5000 200", "duplabel4 add 1 x 100 x x 5001 300"},
     .frame = labelled({{100, 64, 5}}, udp4()),
     .out = {{2, toNeighbour(kNeigh5000, 0x8847, cat({lse(200, 0xb00 | 63), udp4()}))},
             {3, toNeighbour(kNeigh5001, 0x8847, cat({lse(300, 0xb00 | 63), udp4()}))}}},
    {.name = "duplication_with_local_delivery_also_routes_the_payload_in_the_label_vrf",
     .config = {"duplabel4 add 1 x 100 x x 5001 300", "duplabloc4 add 1 x 100"},
     .frame = labelled({{100, 64}}, udp4()),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847, cat({lse(300, 0x100 | 63), udp4()}))},
             {2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "duplication_local_flag_removed_by_del",
     .config = {"duplabel4 add 1 x 100 x x 5001 300", "duplabloc4 add 1 x 100",
                "duplabloc4 del 1 x 100"},
     .frame = labelled({{100, 64}}, udp4()),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847, cat({lse(300, 0x100 | 63), udp4()}))}}},
    // Above another label: each copy carries the rest of the stack as
    // received; locally the next label takes this one's TTL, 64, and swaps.
    {.name = "duplication_above_another_label_copies_the_rest_then_walks_on",
     .config = {"duplabel4 add 1 x 100 x x 5001 300", "duplabloc4 add 1 x 100",
                "label4 add 200 5000 x 201"},
     .frame = labelled({{100, 64, 2}, {200, 9, 1}}, udp4()),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847,
                             cat({lse(300, 0x400 | 63), lse(200, 0x300 | 9), udp4()}))},
             {2, toNeighbour(kNeigh5000, 0x8847, cat({lse(201, 0x300 | 63), udp4()}))}}},
    // The commands of this kind add copies to an existing label without
    // changing what it does; "duplabloc" makes it a duplication label.
    {.name = "copies_added_to_a_swap_label_leave_it_swapping",
     .config = {"label4 add 600 5000 x 601", "duplabel4 add 1 x 600 x x 5001 700"},
     .frame = labelled({{600, 64}}, udp4()),
     .out = {{2, toNeighbour(kNeigh5000, 0x8847, cat({lse(601, 0x100 | 63), udp4()}))}}},
    {.name = "duplabloc_turns_an_existing_label_into_duplication",
     .config = {"label4 add 600 5000 x 601", "duplabel4 add 1 x 600 x x 5001 700",
                "duplabloc4 add 2 x 600"},
     .frame = labelled({{600, 64}}, udp4()),
     // The label was made by label4, which names no VRF: the payload is
     // routed in VRF 0, which does not exist (token 2 names none for an
     // existing label).
     .out = {{3, toNeighbour(kNeigh5001, 0x8847, cat({lse(700, 0x100 | 63), udp4()}))}},
     .sites = {{Drop::ipv4_no_vrf, 1}}},
    // ---- BIER
    {.name = "bier_copies_only_to_neighbours_whose_mask_intersects",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x11, 0), udp4()})),
     .out = {{2,
              toNeighbour(kNeigh5000, 0x8847, cat({lse(510, 0x100 | 63), bier(0x01, 0), udp4()}))},
             {3, toNeighbour(kNeigh5001, 0x8847,
                             cat({lse(511, 0x100 | 63), bier(0x10, 0), udp4()}))}}},
    {.name = "bier_own_bit_only_delivers_ipv4_in_the_label_vrf_without_copies",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x80000000, 0), udp4()})),
     .out = {{2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "bier_own_and_neighbour_bits_copy_then_deliver",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x80000001, 1), udp4()})),
     .out = {{2,
              toNeighbour(kNeigh5000, 0x8847, cat({lse(510, 0x100 | 63), bier(0x01, 0), udp4()}))},
             {0, toNeighbour(kNeigh5002, 0x8847, cat({lse(512, 0x100 | 63), bier(0, 1), udp4()}))},
             {2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "bier_own_bit_delivers_ipv6_by_next_protocol_6",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x80000000, 0, 6), udp6()})),
     .out = {{2, toNeighbour(kNeigh5000, 0x86DD, udp6(19))}}},
    // Next protocol 1: a label stack behind the header, walked from its TTL check.
    {.name = "bier_own_bit_walks_a_label_stack_behind_the_header",
     .config = withBier({"label4 add 77 5001 x 78"}),
     .frame =
         labelled({{500, 64}}, cat({bier(0x80000000, 0, 1), frames::mpls({{77, 30}}, udp4())})),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847, cat({lse(78, 0x100 | 29), udp4()}))}}},
    {.name = "bier_label_stack_behind_the_header_with_ttl_two_is_punted",
     .config = withBier({"label4 add 77 5001 x 78"}),
     .frame = labelled({{500, 64}}, cat({bier(0x80000000, 0, 2), frames::mpls({{77, 2}}, udp4())})),
     // The punt shows the frame from the inner stack on.
     .out = {{kCpu,
              testhost::puntFrame(kIn, frames::ether(0x8847, frames::mpls({{77, 2}}, udp4())))}},
     .sites = {{Drop::mpls_ttl_expired, 1}}},
    {.name = "bier_own_bit_with_an_unknown_next_protocol_is_dropped_after_the_copies",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x80000010, 0, 3), udp4()})),
     .out = {{3, toNeighbour(kNeigh5001, 0x8847,
                             cat({lse(511, 0x100 | 63), bier(0x10, 0, 3), udp4()}))}},
     .sites = {{Drop::bier_unknown_next, 1}}},
    {.name = "bier_bits_of_nobody_are_consumed_without_a_drop",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x00000100, 0x100), udp4()})),
     .counters = {{kIn, &iface_stat::packDr, 0}}},
    {.name = "bier_label_above_another_entry_is_dropped",
     .config = kBier,
     .frame = labelled({{500, 64}, {16, 64}}, cat({bier(0x11, 0), udp4()})),
     .sites = {{Drop::bier_not_bottom_of_stack, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "bier_header_not_starting_with_0x50_is_dropped",
     .config = kBier,
     .frame = labelled({{500, 64}}, cat({bier(0x11, 0, 4, 0x51), udp4()})),
     .sites = {{Drop::bier_bad_first_byte, 1}}},
    {.name = "bierlabloc_del_removes_the_label_with_its_copies",
     .config = withBier({"bierlabloc4 del 1 x 500"}),
     .frame = labelled({{500, 64}}, cat({bier(0x11, 0), udp4()})),
     .sites = {{Drop::mpls_no_label, 1}}},
};

struct Replication : ::testing::TestWithParam<Scenario> {};

TEST_P(Replication, Scenario) { testhost::runScenario(GetParam(), common()); }

INSTANTIATE_TEST_SUITE_P(Labels, Replication, ::testing::ValuesIn(kCases), testhost::scenarioName);

struct Bier : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : common())
            run(line);
        for (const std::string &line : kBier)
            run(line);
        std::fill(std::begin(dropStat), std::end(dropStat), 0);
    }
};

// A header cut anywhere in its 40 bytes is dropped before any copy; all 40
// present, the copies go (here the one of neighbour 5000).
TEST_F(Bier, HeaderCutAnywhereIsDroppedBeforeAnyCopy) {
    Bytes header = bier(0x01, 0);
    auto under500 = [](const Bytes &cut) { return labelled({{500, 64}}, cut); };
    expectEveryCutDropped(header, header.size(), under500, Drop::bier_header_truncated);
    std::fill(std::begin(dropStat), std::end(dropStat), 0);
    EXPECT_EQ(send(under500(header)).size(), 1u);
    EXPECT_EQ(dropStat[int32_t(Drop::bier_header_truncated)], 0);
}

// The copies as scapy's BIER layer reads them, and their labels as tshark
// does. scapy takes the length code 3 for 512 bits (RFC 8296: 256), so the
// bit-string and the payload behind it are compared as bytes.
TEST_F(Bier, CopiesAsScapyAndTsharkReadThem) {
    auto out = send(labelled({{500, 64, 3}}, cat({bier(0xff, 1), udp4()})));
    ASSERT_EQ(out.size(), 3u);
    auto s = dissect::scapy({out[0].bytes, out[1].bytes, out[2].bytes});
    ASSERT_EQ(s.size(), 3u);
    // One field's value in frame i as scapy read it, empty when it has none.
    auto field = [&s](size_t i, const std::string &name) {
        const Values &v = s[i][name];
        return v.empty() ? std::string() : v[0];
    };
    const uint32_t labels[3] = {510, 511, 512};
    const Bytes bitStrings[3] = {cat({frames::be32(0x0f), Bytes(28, 0)}),
                                 cat({frames::be32(0xf0), Bytes(28, 0)}),
                                 cat({Bytes(28, 0), frames::be32(1)})};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(i, "layers").rfind("Ether:MPLS:BIER", 0), 0u) << field(i, "layers");
        EXPECT_EQ(field(i, "MPLS.label"), std::to_string(labels[i]));
        EXPECT_EQ(field(i, "MPLS.cos"), "3");
        EXPECT_EQ(field(i, "MPLS.s"), "1");
        EXPECT_EQ(field(i, "MPLS.ttl"), "63");
        EXPECT_EQ(field(i, "BIER.id"), "5");
        EXPECT_EQ(field(i, "BIER.version"), "0");
        EXPECT_EQ(field(i, "BIER.length"), "3");
        EXPECT_EQ(field(i, "BIER.Proto"), "4");
        EXPECT_EQ(field(i, "BIER.BFRID"), "1");
        EXPECT_EQ(field(i, "BIER.raw").substr(16), testhost::toHex(cat({bitStrings[i], udp4()})));
    }
    auto d = dissect::tshark({out[0].bytes, out[1].bytes, out[2].bytes},
                             {"eth.dst", "mpls.label", "mpls.exp", "mpls.bottom", "mpls.ttl"});
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["eth.dst"], Values{"02:00:00:00:02:02"});
    EXPECT_EQ(d[1]["eth.dst"], Values{"02:00:00:00:51:02"});
    EXPECT_EQ(d[2]["eth.dst"], Values{"02:00:00:00:52:02"});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(d[i]["mpls.label"], Values{std::to_string(labels[i])});
        EXPECT_EQ(d[i]["mpls.exp"], Values{"3"});
        EXPECT_EQ(d[i]["mpls.ttl"], Values{"63"});
    }
}

// The label counts every packet in its report line; replacing it takes its
// list of copies away and starts its counts again.
TEST_F(Bier, ReplacingTheLabelDropsItsListAndCountsRestart) {
    auto labelLine = [] {
        return testhost::reportText([] { table_walk(&mpls_table, doStatRound_mpls, 0); });
    };
    Bytes in = labelled({{500, 64}}, cat({bier(0x11, 0), udp4()}));
    EXPECT_EQ(send(in).size(), 2u);
    EXPECT_EQ(send(in).size(), 2u);
    EXPECT_EQ(labelLine(), "mpls_cnt 500 2 " + std::to_string(2 * in.size()) + "\r\n");
    run("label4 add 500 5000 x 501");
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes,
              toNeighbour(kNeigh5000, 0x8847, cat({lse(501, 0x100 | 63), bier(0x11, 0), udp4()})));
    EXPECT_EQ(labelLine(), "mpls_cnt 500 1 " + std::to_string(in.size()) + "\r\n");
}

} // namespace
