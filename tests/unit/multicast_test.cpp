// IP multicast as a receiver and the control plane see it: a packet of a
// (source, group) flow arrives, and every copy that leaves (port copies with
// the entry's MACs, neighbour, label and BIER copies) is read back, the
// port copies byte for byte with the test's own checksum, the labelled and
// BIER ones by tshark and scapy; the arrival port check, the local punt and
// the flows' counter lines.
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

constexpr int32_t kIn = 1, kCpu = 4;

// Ports 0 to 3 routed in VRF 1, which delivers 232/8 and ff3e::/16 to the
// router; neighbour 5000 behind port 2, 5001 behind port 3.
const std::vector<std::string> kCommon = {
    "portvrf add 0 1",
    "portvrf add 1 1",
    "portvrf add 2 1",
    "portvrf add 3 1",
    "myaddr4 add 232.0.0.0 8 x 1",
    "myaddr6 add ff3e:: 16 x 1",
    "neigh4 add 5000 10.2.0.2 02:00:00:00:50:02 1 02:00:00:00:50:01 2",
    "neigh4 add 5001 10.3.0.2 02:00:00:00:51:02 1 02:00:00:00:51:01 3",
};

// The flow (10.0.0.1, 232.1.1.1) of VRF 1, accepted on port 1.
const std::string kFlow4 = " 1 x 232.1.1.1 10.0.0.1 1 x ";
const std::string kFlow6 = " 1 x ff3e::1 2001:db8::1 1 x ";
// The flow alone, as "mlocal" takes it (nothing behind the ingress port).
const std::string kLocal4 = " 1 x 232.1.1.1 10.0.0.1 1";

Bytes packet4(uint8_t ttl, const std::string &src = "10.0.0.1") {
    return frames::ipv4({.src = src, .dst = "232.1.1.1", .ttl = ttl},
                        frames::udp(5000, 5001, frames::pattern(18)));
}
Bytes packet6(uint8_t hop) {
    return frames::ipv6({.src = "2001:db8::1", .dst = "ff3e::1", .hop = hop},
                        frames::udp(5000, 5001, frames::pattern(18)));
}

const frames::Eth kFromSender{.dst = frames::mac("01:00:5e:01:01:01"),
                              .src = frames::mac("02:00:00:00:01:02")};
Bytes received4(uint8_t ttl = 10, const std::string &src = "10.0.0.1") {
    return frames::ether(kFromSender, 0x0800, packet4(ttl, src));
}
Bytes received6(uint8_t hop = 10) { return frames::ether(kFromSender, 0x86DD, packet6(hop)); }

// What a copy carries: the IPv4 packet with the TTL one lower and its
// checksum recomputed by the test's own code.
Bytes forwarded4() { return frames::withTtl(packet4(10), 0, 9); }

Bytes portCopy(const std::string &macs, const Bytes &packet, uint16_t type = 0x0800) {
    return cat({hex(macs), frames::be16(type), packet});
}
Bytes lse(uint32_t label, uint32_t bits) { return frames::be32(label << 12 | bits); }

const Bytes kNeigh5000 = hex("020000005002 020000005001");

const std::vector<Scenario> kCases = {
    {.name = "copies_to_three_ports_carry_the_entry_macs_and_the_lower_ttl",
     .config = {"mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01",
                "mroute4 add" + kFlow4 + "3 02:00:00:00:00:30 01:00:5e:01:01:01",
                "mroute4 add" + kFlow4 + "2 02:00:00:00:00:20 01:00:5e:01:01:01"},
     .frame = received4(),
     .out = {{0, portCopy("01005e010101 020000000010", forwarded4())},
             {2, portCopy("01005e010101 020000000020", forwarded4())},
             {3, portCopy("01005e010101 020000000030", forwarded4())}},
     .counters = {{kIn, &iface_stat::packIpv4, 1}, {kIn, &iface_stat::packDr, 0}}},
    {.name = "arrival_on_another_port_is_dropped_and_nothing_copied",
     .config = {"mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .port = 2,
     .frame = received4(),
     .sites = {{Drop::mcast_wrong_port, 1}},
     .counters = {{2, &iface_stat::packDr, 1}}},
    {.name = "local_flow_sends_its_copies_then_punts_the_packet_with_the_lower_ttl",
     .config = {"mlocal4 add" + kLocal4,
                "mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01",
                "mroute4 add" + kFlow4 + "2 02:00:00:00:00:20 01:00:5e:01:01:01"},
     .frame = received4(),
     .out = {{0, portCopy("01005e010101 020000000010", forwarded4())},
             {2, portCopy("01005e010101 020000000020", forwarded4())},
             {kCpu, testhost::puntFrame(kIn, frames::ether(kFromSender, 0x0800, forwarded4()))}},
     .sites = {{Drop::mcast_local, 1}}},
    {.name = "flow_without_copies_takes_the_packet_and_sends_nothing",
     .config = {"mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01",
                "mroute4 del" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .frame = received4(),
     .counters = {{kIn, &iface_stat::packDr, 0}}},
    {.name = "local_flag_cleared_by_del_sends_only_the_copies",
     .config = {"mlocal4 add" + kLocal4, "mlocal4 del" + kLocal4,
                "mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .frame = received4(),
     .out = {{0, portCopy("01005e010101 020000000010", forwarded4())}}},
    // The flow's source is 0.0.0.0: a packet from 10.0.0.1 is not of it and
    // goes to the control plane as traffic for the router.
    {.name = "source_zero_is_not_a_wildcard",
     .config = {"mroute4 add 1 x 232.1.1.1 0.0.0.0 1 x 0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .frame = received4(),
     .out = {{kCpu, testhost::puntFrame(kIn, frames::ether(kFromSender, 0x0800, forwarded4()))}},
     .sites = {{Drop::ipv4_local, 1}}},
    {.name = "ttl_two_is_punted_by_routing_before_any_copy",
     .config = {"mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .frame = received4(2),
     .out = {{kCpu, testhost::puntFrame(kIn, received4(2))}},
     .sites = {{Drop::ipv4_ttl_expired, 1}}},
    {.name = "neighbour_copy_takes_the_neighbours_macs_and_port",
     .config = {"mneiroute4 add" + kFlow4 + "5000"},
     .frame = received4(),
     .out = {{2, cat({kNeigh5000, frames::be16(0x0800), forwarded4()})}}},
    {.name = "copies_to_a_missing_neighbour_and_to_ports_out_of_range_are_skipped",
     .config = {"mneiroute4 add" + kFlow4 + "9999",
                "mroute4 add" + kFlow4 + "99 02:00:00:00:00:90 01:00:5e:01:01:01",
                "mroute4 add" + kFlow4 + "-1 02:00:00:00:00:90 01:00:5e:01:01:01",
                "mroute4 add" + kFlow4 + "3 02:00:00:00:00:30 01:00:5e:01:01:01"},
     .frame = received4(),
     .out = {{3, portCopy("01005e010101 020000000030", forwarded4())}}},
    {.name = "ipv6_copies_carry_the_lower_hop_limit",
     .config = {"mroute6 add" + kFlow6 + "0 02:00:00:00:00:10 33:33:00:00:00:01",
                "mneiroute6 add" + kFlow6 + "5001"},
     .frame = received6(),
     .out = {{0, portCopy("333300000001 020000000010", packet6(9), 0x86DD)},
             {3, cat({hex("020000005102 020000005101"), frames::be16(0x86DD), packet6(9)})}}},
    {.name = "ipv6_packet_of_an_ipv4_flow_is_not_of_it",
     .config = {"mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01"},
     .frame = received6(),
     .out = {{kCpu, testhost::puntFrame(kIn, received6(9))}},
     .sites = {{Drop::ipv6_local, 1}}},
    {.name = "label_copy_carries_the_lower_ttl_with_s_set",
     .config = {"mlabroute4 add" + kFlow4 + "5000 700"},
     .frame = received4(),
     .out = {{2, cat({kNeigh5000, frames::be16(0x8847), lse(700, 0x100 | 9), forwarded4()})}}},
    {.name = "label_copy_from_a_port_with_mplsttl4_zero_carries_ttl_255",
     .config = {"mplsttl4 add 1 0", "mlabroute4 add" + kFlow4 + "5000 700"},
     .frame = received4(),
     .out = {{2, cat({kNeigh5000, frames::be16(0x8847), lse(700, 0x1ff), forwarded4()})}}},
    {.name = "ipv6_label_copy_follows_mplsttl6",
     .config = {"mplsttl6 add 1 0", "mlabroute6 add" + kFlow6 + "5000 701"},
     .frame = received6(),
     .out = {{2, cat({kNeigh5000, frames::be16(0x8847), lse(701, 0x1ff), packet6(9)})}}},
    // BIER imposition: label, then the 40-byte header with next protocol 4,
    // the BFIR id's low 16 bits and the mask words as the bit-string.
    {.name = "bier_copy_imposes_label_and_header",
     .config = {"mbierroute4 add" + kFlow4 + "5000 800 x 65538 0 1 0 0 0 0 0 0 2147483648"},
     .frame = received4(),
     .out = {{2,
              cat({kNeigh5000, frames::be16(0x8847), lse(800, 0x109), hex("50 30 0000 00 04 0002"),
                   frames::be32(1), Bytes(24, 0), frames::be32(0x80000000), forwarded4()})}}},
};

struct Multicast : ::testing::TestWithParam<Scenario> {};

TEST_P(Multicast, Scenario) { testhost::runScenario(GetParam(), kCommon); }

INSTANTIATE_TEST_SUITE_P(Flows, Multicast, ::testing::ValuesIn(kCases), testhost::scenarioName);

struct Flows : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kCommon)
            run(line);
    }
    static std::string report() {
        return testhost::reportText([] {
            table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
            table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
        });
    }
};

// "del" takes one copy away by its key; the entry stays, and the ingress
// port follows token 6 of every command, the deleting one included.
TEST_F(Flows, DeletingOneCopyKeepsTheOthersAndTheIngressFollowsTheDeletingCommand) {
    run("mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01");
    run("mroute4 add" + kFlow4 + "2 02:00:00:00:00:20 01:00:5e:01:01:01");
    run("mroute4 del 1 x 232.1.1.1 10.0.0.1 3 x 0 00:00:00:00:00:00 00:00:00:00:00:00");
    EXPECT_TRUE(send(received4(), 1).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::mcast_wrong_port)], 1);
    auto out = send(received4(), 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[0].bytes, portCopy("01005e010101 020000000020", forwarded4()));
}

// The flow counts what it accepted (not what another port sent), and its
// line in the VRF report names the source before the group.
TEST_F(Flows, AcceptedPacketsReachTheFlowsReportLine) {
    run("mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01");
    run("mneiroute6 add" + kFlow6 + "5000");
    Bytes in = received4();
    send(in, 1);
    send(in, 1);
    send(in, 2);
    send(received6(), 1);
    std::string text = report();
    // The IP path cuts nothing here: the frame is exactly its packet behind the MAC pair.
    EXPECT_NE(
        text.find("mroute4_cnt 1 10.0.0.1 232.1.1.1 2 " + std::to_string(2 * in.size()) + "\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("mroute6_cnt 1 2001:db8::1 ff3e::1 1 " +
                        std::to_string(received6().size()) + "\r\n"),
              std::string::npos)
        << text;
    // Re-adding a copy rewrites the flow's ingress but keeps its counts.
    run("mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01");
    EXPECT_NE(report().find("mroute4_cnt 1 10.0.0.1 232.1.1.1 2 "), std::string::npos);
}

// Every copy kind of one flow, read back by tshark (Ethernet, IPv4 and its
// header checksum, labels) and by scapy's BIER layer. scapy reads the
// bit-string length code 3 as 512 bits (RFC 8296 says 256), so the
// bit-string and what follows are compared as bytes.
TEST_F(Flows, CopiesAsTsharkAndScapyReadThem) {
    for (const std::string &line : {
             "mroute4 add" + kFlow4 + "0 02:00:00:00:00:10 01:00:5e:01:01:01",
             "mneiroute4 add" + kFlow4 + "5001",
             "mlabroute4 add" + kFlow4 + "5000 700",
             "mbierroute4 add" + kFlow4 + "5000 800 x 7 1 255 0 0 0 0 0 0 1",
             "mbiervpnrou4 add" + kFlow4 + "5001 900 901 x 8 2 0 0 0 0 0 0 0 3",
         })
        run(line);
    auto out = send(received4());
    // Table order: kind 1, 2, 4, 5, 6.
    ASSERT_EQ(out.size(), 5u);
    std::vector<std::vector<uint8_t>> frames;
    for (const auto &o : out)
        frames.push_back(o.bytes);
    auto d = dissect::tshark(frames,
                             {"eth.dst", "eth.src", "mpls.label", "mpls.ttl", "mpls.bottom",
                              "ip.ttl", "ip.src", "ip.dst", "ip.checksum.status", "udp.dstport"});
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:udp:data");
    EXPECT_EQ(d[0]["eth.src"], Values{"02:00:00:00:00:10"});
    EXPECT_EQ(d[0]["eth.dst"], Values{"01:00:5e:01:01:01"});
    EXPECT_EQ(d[1].protocols, "eth:ethertype:mpls:ip:udp:data");
    EXPECT_EQ(d[1]["mpls.label"], Values{"700"});
    EXPECT_EQ(d[1]["mpls.ttl"], Values{"9"});
    EXPECT_EQ(d[1]["mpls.bottom"], Values{"1"});
    EXPECT_EQ(d[3].protocols, "eth:ethertype:ip:udp:data");
    EXPECT_EQ(d[3]["eth.src"], Values{"02:00:00:00:51:01"});
    for (int i : {0, 1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i]["ip.ttl"], Values{"9"});
        EXPECT_EQ(d[i]["ip.checksum.status"], Values{"1"});
        EXPECT_EQ(d[i]["ip.dst"], Values{"232.1.1.1"});
    }
    EXPECT_EQ(d[2]["mpls.label"], Values{"800"});
    EXPECT_EQ(d[4]["mpls.label"], Values{"900"});

    auto s = dissect::scapy({out[2].bytes, out[4].bytes});
    ASSERT_EQ(s.size(), 2u);
    // One field's value in frame i as scapy read it, empty when it has none.
    auto field = [&s](size_t i, const std::string &name) {
        const Values &v = s[i][name];
        return v.empty() ? std::string() : v[0];
    };
    struct Bier {
        uint32_t label, next, bfir;
        Bytes bitString, rest;
    } expected[2] = {
        {800, 4, 7, cat({frames::be32(255), Bytes(24, 0), frames::be32(1)}), forwarded4()},
        {900, 2, 8, cat({Bytes(28, 0), frames::be32(3)}), cat({lse(901, 0x109), forwarded4()})}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(i, "layers").rfind("Ether:MPLS:BIER", 0), 0u) << field(i, "layers");
        EXPECT_EQ(field(i, "MPLS.label"), std::to_string(expected[i].label));
        EXPECT_EQ(field(i, "MPLS.s"), "1");
        EXPECT_EQ(field(i, "MPLS.ttl"), "9");
        EXPECT_EQ(field(i, "BIER.id"), "5");
        EXPECT_EQ(field(i, "BIER.version"), "0");
        EXPECT_EQ(field(i, "BIER.length"), "3"); // 256 bits in RFC 8296's codes
        EXPECT_EQ(field(i, "BIER.entropy"), "0");
        EXPECT_EQ(field(i, "BIER.OAM"), "0");
        EXPECT_EQ(field(i, "BIER.DSCP"), "0");
        EXPECT_EQ(field(i, "BIER.Proto"), std::to_string(expected[i].next));
        EXPECT_EQ(field(i, "BIER.BFRID"), std::to_string(expected[i].bfir));
        EXPECT_EQ(field(i, "BIER.raw").substr(16),
                  testhost::toHex(cat({expected[i].bitString, expected[i].rest})));
    }
}

} // namespace
