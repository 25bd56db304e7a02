// The bridge tunnels as the far ends and the control plane see them: a
// bridge's frame to a MAC behind a tunnel leaves in VXLAN, Ethernet in UDP,
// Ethernet over IP, EtherIP or EoIP (read back by tshark), the tunnel's
// packets to the router come out of its bridged port, and what the kinds
// must not take is dropped at its site or left to the router itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace frames;
using testhost::hex;
using testhost::puntFrame;
using testhost::Scenario;
using vantl::Drop;

namespace {

// Port 1 is the underlay (VRF 1): the router is 192.0.2.1 and 2001:db8:f::1,
// its next hop neighbour 5001. Port 2 and the tunnel ports 20 to 29 are
// bridged in bridge 7; host A sits behind port 2, and a MAC behind each
// tunnel: R1 .. R10 behind ports 20 .. 29, one tunnel of every kind and
// family, R11 and R12 behind the segment entries (send only).
constexpr int32_t kUnderlay = 1, kLan = 2, kCpu = 4;
// The underlay as the tunnel tests have it: the router's addresses and MAC,
// the next hop's MAC, what goes there and what comes from there.
using tunnels::encapsulated4, tunnels::encapsulated6, tunnels::kLocal4, tunnels::kLocal6,
    tunnels::underlay4, tunnels::underlay6;
const Mac kA = mac("02:00:00:00:00:0a"), kStranger = mac("02:00:00:00:00:99");

// R`i`'s MAC: 02:00:00:00:07:01 .. 02:00:00:00:07:12 (the digits of i).
std::string remoteMacText(int i) {
    return "02:00:00:00:07:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}
Mac remoteMac(int i) { return mac(remoteMacText(i)); }
std::string remote4(int i) { return "198.51.100." + std::to_string(i); }
std::string remote6(int i) { return "2001:db8:e::" + std::to_string(i); }

// The tunnel commands: bridge 7, R`i`'s MAC, local and remote address, then each one's own tokens.
const std::vector<std::string> kTunnels = {
    "bridgevxlan4 add 7 02:00:00:00:07:01 192.0.2.1 198.51.100.1 5001 5000 1 20 4789 4790",
    "bridgevxlan6 add 7 02:00:00:00:07:02 2001:db8:f::1 2001:db8:e::2 5001 5000 1 21 4789 4790",
    "bridgepckoudp4 add 7 02:00:00:00:07:03 192.0.2.1 198.51.100.3 6000 6001 5001 1 22",
    "bridgepckoudp6 add 7 02:00:00:00:07:04 2001:db8:f::1 2001:db8:e::4 6000 6001 5001 1 23",
    "bridgesreth4 add 7 02:00:00:00:07:05 192.0.2.1 198.51.100.5 5001 1 24",
    "bridgesreth6 add 7 02:00:00:00:07:06 2001:db8:f::1 2001:db8:e::6 5001 1 25",
    "bridgeetherip4 add 7 02:00:00:00:07:07 192.0.2.1 198.51.100.7 5001 1 26",
    "bridgeetherip6 add 7 02:00:00:00:07:08 2001:db8:f::1 2001:db8:e::8 5001 1 27",
    "bridgeeoip4 add 7 02:00:00:00:07:09 192.0.2.1 198.51.100.9 5001 4660 1 28",
    "bridgeeoip6 add 7 02:00:00:00:07:10 2001:db8:f::1 2001:db8:e::10 5001 4660 1 29",
    "bridgesrv4 add 7 02:00:00:00:07:11 x 5001 203.0.113.11",
    "bridgesrv6 add 7 02:00:00:00:07:12 x 5001 2001:db8:5::77",
};
// The command that installs R`i`'s tunnel.
const std::string &tunnelLine(int i) { return kTunnels[size_t(i - 1)]; }

const std::vector<std::string> kConfig = [] {
    std::vector<std::string> lines = {
        "portvrf add 1 1",
        "myaddr4 add 192.0.2.1/32 0 1",
        "myaddr6 add 2001:db8:f::1/128 0 1",
        "neigh4 add 5001 192.0.2.254 02:00:00:00:01:02 1 02:00:00:00:01:01 1",
        "portbridge add 2 7",
        "bridgemac add 7 02:00:00:00:00:0a 2",
    };
    lines.insert(lines.end(), kTunnels.begin(), kTunnels.end());
    for (int port = 20; port <= 29; port++)
        lines.push_back("portbridge add " + std::to_string(port) + " 7");
    return lines;
}();

// A bridged IPv4 frame between two MACs; the bridge leaves its TTL alone.
Bytes frameTo(const Mac &dst, const Mac &src = kA) {
    return ether({.dst = dst, .src = src}, 0x0800,
                 ipv4({.src = "10.7.0.1", .dst = "10.7.0.2"}, udp(1000, 2000, pattern(18))));
}

constexpr uint8_t kEthernetOverIp = 143, kEtherIp = 97, kGre = 47;

// The kinds' headers in front of a carried frame.
Bytes vxlan(const Bytes &header, const Bytes &frame, uint16_t sport = 4790, uint16_t dport = 4789) {
    return udp(sport, dport, cat({header, frame}));
}
Bytes etherip(const Bytes &frame) { return cat({hex("3000"), frame}); }
Bytes eoip(const Bytes &frame, size_t length = 0, uint16_t protocol = 0x6400) {
    return cat({hex("2001"), be16(protocol), be16(uint16_t(length ? length : frame.size())),
                hex("3412"), frame});
}

const Bytes kVni5000 = hex("08000000 00138800");

// What the far end of R`i`'s tunnel sends the router, carrying `frame`.
Bytes fromRemote(int i, const Bytes &frame) {
    bool v4 = i % 2 == 1;
    auto under = [&](uint8_t proto, const Bytes &payload) {
        return v4 ? underlay4(remote4(i), proto, payload) : underlay6(remote6(i), proto, payload);
    };
    switch ((i + 1) / 2) {
    case 1:
        return under(kUdp, vxlan(kVni5000, frame));
    case 2:
        return under(kUdp, udp(6001, 6000, frame));
    case 3:
        return under(kEthernetOverIp, frame);
    case 4:
        return under(kEtherIp, etherip(frame));
    default:
        return under(kGre, eoip(frame));
    }
}

Scenario row(std::string name, const Bytes &frame, std::vector<testhost::SentFrame> out,
             std::vector<testhost::SiteHits> sites = {}) {
    return {
        .name = std::move(name), .frame = frame, .out = std::move(out), .sites = std::move(sites)};
}

// ---- a bridge's frame into each tunnel ---------------------------------------------

std::vector<Scenario> sendingCases() {
    auto sent = [](int i) { return frameTo(remoteMac(i)); };
    std::vector<Scenario> rows = {
        row("vxlan4_carries_the_frame_under_vni_5000", sent(1),
            {{kUnderlay,
              encapsulated4(remote4(1), kUdp, udp(4789, 4790, cat({kVni5000, sent(1)})))}}),
        row("vxlan6_carries_the_frame_with_a_udp_checksum", sent(2),
            {{kUnderlay,
              encapsulated6(remote6(2), kUdp, udp(4789, 4790, cat({kVni5000, sent(2)})))}}),
        row("ethernet_in_udp4_carries_the_frame_behind_the_udp_header", sent(3),
            {{kUnderlay, encapsulated4(remote4(3), kUdp, udp(6000, 6001, sent(3)))}}),
        row("ethernet_in_udp6", sent(4),
            {{kUnderlay, encapsulated6(remote6(4), kUdp, udp(6000, 6001, sent(4)))}}),
        row("ethernet_over_ipv4_is_protocol_143", sent(5),
            {{kUnderlay, encapsulated4(remote4(5), kEthernetOverIp, sent(5))}}),
        row("ethernet_over_ipv6_is_next_header_143", sent(6),
            {{kUnderlay, encapsulated6(remote6(6), kEthernetOverIp, sent(6))}}),
        row("etherip4_writes_30_00", sent(7),
            {{kUnderlay, encapsulated4(remote4(7), kEtherIp, etherip(sent(7)))}}),
        row("etherip6", sent(8),
            {{kUnderlay, encapsulated6(remote6(8), kEtherIp, etherip(sent(8)))}}),
        row("eoip4_writes_the_frame_length_and_id_0x1234_as_34_12", sent(9),
            {{kUnderlay, encapsulated4(remote4(9), kGre, eoip(sent(9)))}}),
        row("eoip6", sent(10), {{kUnderlay, encapsulated6(remote6(10), kGre, eoip(sent(10)))}}),
        row("bridgesrv4_sends_from_and_to_its_address", sent(11),
            {{kUnderlay,
              encapsulated4("203.0.113.11", kEthernetOverIp, sent(11), "203.0.113.11")}}),
        row("bridgesrv6_source_equals_destination_next_header_143", sent(12),
            {{kUnderlay,
              encapsulated6("2001:db8:5::77", kEthernetOverIp, sent(12), "2001:db8:5::77")}}),
    };
    for (Scenario &s : rows)
        s.port = kLan;
    Scenario alone = row("tunnel_without_its_underlay_neighbour_is_dropped", sent(1), {},
                         {{Drop::bridge_no_neighbour, 1}});
    alone.port = kLan;
    alone.config = {
        "bridgevxlan4 add 7 02:00:00:00:07:01 192.0.2.1 198.51.100.1 5999 5000 1 20 4789 4790"};
    alone.counters = {{kLan, &iface_stat::packDr, 1}};
    rows.push_back(alone);
    // A tunnel from the router to itself through a hairpin: each round
    // decapsulates the frame and sends it into the tunnel again, until the
    // hairpin bound ends it.
    Scenario loop = row("tunnel_looping_back_to_the_router_ends_at_the_hairpin_bound",
                        frameTo(remoteMac(20)), {}, {{Drop::hairpin_too_deep, 1}});
    loop.port = kLan;
    loop.config = {"hairpin add 400 3", "portvrf add 3 1",
                   "neigh4 add 5005 192.0.2.253 02:00:00:00:01:01 1 02:00:00:00:01:02 400",
                   "bridgevxlan4 add 7 02:00:00:00:07:20 192.0.2.1 192.0.2.1 5005 9 1 30 4789 4789",
                   "portbridge add 30 7"};
    rows.push_back(loop);
    return rows;
}

struct Sending : testing::TestWithParam<Scenario> {};
TEST_P(Sending, Scenario) { testhost::runScenario(GetParam(), kConfig); }
INSTANTIATE_TEST_SUITE_P(Cases, Sending, testing::ValuesIn(sendingCases()), testhost::scenarioName);

// ---- each tunnel's packets to the router ------------------------------------------

// The CPU port's copy of an underlay frame the router took as its own: the
// port word, then the frame with the TTL or hop limit routing took off.
Bytes puntedAsOwn(const Bytes &frame) {
    Bytes ip(frame.begin() + 14, frame.end());
    return cat({be32(kUnderlay), Bytes(frame.begin(), frame.begin() + 14), tunnels::routed(ip)});
}

// A destination options header (next header `next`, 6 bytes of padding) in front of `payload`.
Bytes destinationOptions(uint8_t next, const Bytes &payload) {
    return cat({{next, 0}, hex("0104 00000000"), payload});
}

std::vector<Scenario> receivingCases() {
    Bytes toA = frameTo(kA, remoteMac(1));
    auto back = [](int i) { return frameTo(kA, remoteMac(i)); };
    Bytes crosswise = underlay4(remote4(1), kUdp, vxlan(kVni5000, toA, 4789, 4790));
    Bytes options6 = underlay6(remote6(2), 60, destinationOptions(kUdp, vxlan(kVni5000, back(2))));
    Bytes fragment = underlay4(remote4(1), kUdp, vxlan(kVni5000, toA), 0x2000);
    Bytes padded = cat({back(9), hex("deadbeef")});
    std::vector<Scenario> rows = {
        row("vxlan4_with_any_vni_comes_out_of_the_bridge",
            underlay4(remote4(1), kUdp, vxlan(hex("08000000 00004d00"), toA)), {{kLan, toA}}),
        row("vxlan6_flags_and_vni_are_not_examined",
            underlay6(remote6(2), kUdp, vxlan(hex("00000000 ffffffff"), back(2))),
            {{kLan, back(2)}}),
        row("ethernet_in_udp4_comes_out_of_the_bridge", fromRemote(3, back(3)), {{kLan, back(3)}}),
        row("ethernet_in_udp6", fromRemote(4, back(4)), {{kLan, back(4)}}),
        row("ethernet_over_ipv4", fromRemote(5, back(5)), {{kLan, back(5)}}),
        row("ethernet_over_ipv6", fromRemote(6, back(6)), {{kLan, back(6)}}),
        row("etherip4_version_is_not_examined",
            underlay4(remote4(7), kEtherIp, cat({hex("ffff"), back(7)})), {{kLan, back(7)}}),
        row("etherip6", fromRemote(8, back(8)), {{kLan, back(8)}}),
        row("eoip4_with_any_id", fromRemote(9, back(9)), {{kLan, back(9)}}),
        row("eoip6", fromRemote(10, back(10)), {{kLan, back(10)}}),
        row("eoip_frame_is_cut_to_its_length",
            underlay4(remote4(9), kGre, eoip(padded, back(9).size())), {{kLan, back(9)}}),
        row("eoip_length_beyond_the_packet_is_dropped",
            underlay4(remote4(9), kGre, eoip(back(9), back(9).size() + 1)), {},
            {{Drop::eoip_length_beyond_packet, 1}}),
        row("eoip_with_another_protocol_word_is_dropped",
            underlay4(remote4(9), kGre, eoip(back(9), 0, 0x6558)), {}, {{Drop::eoip_protocol, 1}}),
        row("vxlan_ports_not_crosswise_are_for_the_router", crosswise,
            {{kCpu, puntedAsOwn(crosswise)}}, {{Drop::ipv4_local, 1}}),
        row("ipv6_extension_headers_are_not_walked", options6, {{kCpu, puntedAsOwn(options6)}},
            {{Drop::ipv6_local, 1}}),
        row("fragment_goes_to_the_limited_punt", fragment, {{kCpu, puntedAsOwn(fragment)}},
            {{Drop::tunnel_fragment, 1}}),
        row("unknown_source_out_of_a_tunnel_is_punted_as_received_on_the_tunnel_port",
            underlay4(remote4(1), kUdp, vxlan(kVni5000, frameTo(kA, kStranger))),
            {{kCpu, puntFrame(20, frameTo(kA, kStranger))}}, {{Drop::bridge_unknown_source, 1}}),
        // The bridge joins two tunnels: out of VXLAN, into EtherIP.
        row("frame_out_of_one_tunnel_goes_into_another",
            underlay4(remote4(1), kUdp, vxlan(kVni5000, frameTo(remoteMac(7), remoteMac(1)))),
            {{kUnderlay,
              encapsulated4(remote4(7), kEtherIp, etherip(frameTo(remoteMac(7), remoteMac(1))))}}),
        row("carried_frame_shorter_than_a_mac_header_is_dropped",
            underlay4(remote4(5), kEthernetOverIp, pattern(13)), {},
            {{Drop::bridge_carried_short, 1}}),
    };
    Scenario routed = row("decapsulated_frame_on_a_routed_port_is_dropped",
                          underlay4(remote4(1), kUdp, vxlan(kVni5000, toA)), {},
                          {{Drop::ingress_bridge_not_bridged, 1}});
    routed.config = {"portvrf add 20 1"};
    Scenario unknownPort = row("decapsulated_frame_on_a_port_without_a_record_is_dropped",
                               underlay4(remote4(1), kUdp, vxlan(kVni5000, toA)), {},
                               {{Drop::ingress_bridge_no_record, 1}});
    unknownPort.config = {"portbridge del 20 7"};
    rows.push_back(routed);
    rows.push_back(unknownPort);
    // Outer packets that end inside the header each kind reads. Without its
    // four port bytes a UDP packet matches no tunnel and is the router's own.
    Bytes vxlanHead = cat({be16(4790), be16(4789), be16(16), be16(0), kVni5000});
    for (size_t n = 0; n < 16; n++) {
        Bytes in = underlay4(remote4(1), kUdp, Bytes(vxlanHead.begin(), vxlanHead.begin() + n));
        std::string name = "vxlan_of_" + std::to_string(n) + "_bytes";
        if (n < 4)
            rows.push_back(row(name + "_is_for_the_router", in, {{kCpu, puntedAsOwn(in)}},
                               {{Drop::ipv4_local, 1}}));
        else
            rows.push_back(row(name + "_is_dropped", in, {}, {{Drop::vxlan_truncated, 1}}));
    }
    Bytes eoipHead = eoip({}, 14);
    for (size_t n = 0; n < 8; n++)
        rows.push_back(
            row("eoip_of_" + std::to_string(n) + "_bytes_is_dropped",
                underlay4(remote4(9), kGre, Bytes(eoipHead.begin(), eoipHead.begin() + n)), {},
                {{Drop::eoip_truncated, 1}}));
    Bytes udpHead = cat({be16(6001), be16(6000), be16(8), be16(0)});
    for (size_t n = 4; n < 8; n++)
        rows.push_back(row("ethernet_in_udp_of_" + std::to_string(n) + "_bytes_is_dropped",
                           underlay4(remote4(3), kUdp, Bytes(udpHead.begin(), udpHead.begin() + n)),
                           {}, {{Drop::pckoudp_truncated, 1}}));
    for (size_t n = 0; n < 2; n++)
        rows.push_back(row("etherip_of_" + std::to_string(n) + "_bytes_is_dropped",
                           underlay4(remote4(7), kEtherIp, Bytes(n, 0x30)), {},
                           {{Drop::etherip_truncated, 1}}));
    return rows;
}

struct Receiving : testing::TestWithParam<Scenario> {};
TEST_P(Receiving, Scenario) { testhost::runScenario(GetParam(), kConfig); }
INSTANTIATE_TEST_SUITE_P(Cases, Receiving, testing::ValuesIn(receivingCases()),
                         testhost::scenarioName);

// ---- the wire as tshark reads it, the report lines, the commands --------------------

class BridgeTunnels : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kConfig)
            run(line);
    }
    // One frame from A to R`i` as it left toward the underlay.
    Bytes sentTo(int i) {
        auto out = send(frameTo(remoteMac(i)), kLan);
        EXPECT_EQ(out.size(), 1u) << i;
        return out.empty() ? Bytes{} : out[0].bytes;
    }
};

TEST_F(BridgeTunnels, EveryKindAsTsharkReadsIt) {
    std::vector<Bytes> sent;
    for (int i = 1; i <= 12; i++)
        sent.push_back(sentTo(i));
    // Ethernet in UDP has no port of its own: its payload is read as Ethernet
    // by rule. tshark reads EoIP as GRE with protocol type "MIKROTIK EoIP"
    // and a 4-byte key: the length, then the id's bytes.
    auto d = dissect::tshark(sent,
                             {"ip.src",
                              "ip.dst",
                              "ip.proto",
                              "ip.ttl",
                              "ip.checksum.status",
                              "ipv6.src",
                              "ipv6.dst",
                              "ipv6.nxt",
                              "ipv6.hlim",
                              "udp.srcport",
                              "udp.dstport",
                              "udp.checksum.status",
                              "vxlan.flags",
                              "vxlan.vni",
                              "etherip.ver",
                              "gre.flags_and_version",
                              "gre.proto",
                              "gre.key",
                              "eth.dst",
                              "eth.src"},
                             {"udp.port==6001,eth"});
    ASSERT_EQ(d.size(), sent.size());
    using V = dissect::Values;
    const std::string carried = ":eth:ethertype:ip:udp:data";
    const std::string layers[] = {"ip:udp:vxlan", "ipv6:udp:vxlan", "ip:udp",     "ipv6:udp",
                                  "ip",           "ipv6",           "ip:etherip", "ipv6:etherip",
                                  "ip:gre",       "ipv6:gre",       "ip",         "ipv6"};
    const char *next[] = {"17", "17", "17", "17", "143", "143",
                          "97", "97", "47", "47", "143", "143"};
    for (size_t i = 0; i < d.size(); i++) {
        int n = int(i) + 1;
        SCOPED_TRACE(n);
        const dissect::Dissected &k = d[i];
        EXPECT_EQ(k.protocols, "eth:ethertype:" + layers[i] + carried);
        // The whole carried frame behind the outer headers, its own TTL untouched.
        EXPECT_EQ(k["eth.dst"], (V{"02:00:00:00:01:02", remoteMacText(n)}));
        EXPECT_EQ(k["eth.src"], (V{"02:00:00:00:01:01", "02:00:00:00:00:0a"}));
        bool v4 = n % 2 == 1;
        std::string src = n == 11   ? "203.0.113.11"
                          : n == 12 ? "2001:db8:5::77"
                          : v4      ? kLocal4
                                    : kLocal6;
        std::string dst = n == 11   ? "203.0.113.11"
                          : n == 12 ? "2001:db8:5::77"
                          : v4      ? remote4(n)
                                    : remote6(n);
        if (v4) {
            EXPECT_EQ(k["ip.src"], (V{src, "10.7.0.1"}));
            EXPECT_EQ(k["ip.dst"], (V{dst, "10.7.0.2"}));
            EXPECT_EQ(k["ip.proto"], (V{next[i], "17"}));
            EXPECT_EQ(k["ip.ttl"], (V{"255", "64"}));
            EXPECT_TRUE(tunnels::ipv4ChecksumsGood(k)); // the outer header's and the carried one's
        } else {
            EXPECT_EQ(k["ipv6.src"], (V{src}));
            EXPECT_EQ(k["ipv6.dst"], (V{dst}));
            EXPECT_EQ(k["ipv6.nxt"], (V{next[i]}));
            EXPECT_EQ(k["ipv6.hlim"], (V{"255"}));
            EXPECT_EQ(k["ip.ttl"], (V{"64"}));
        }
    }
    for (size_t i : {0, 1}) { // VXLAN: the I flag, VNI 5000, the configured ports
        EXPECT_EQ(d[i]["vxlan.flags"], (V{"0x0800"}));
        EXPECT_EQ(d[i]["vxlan.vni"], (V{"5000"}));
        EXPECT_EQ(d[i]["udp.srcport"], (V{"4789", "1000"}));
        EXPECT_EQ(d[i]["udp.dstport"], (V{"4790", "2000"}));
    }
    EXPECT_EQ(d[2]["udp.srcport"], (V{"6000", "1000"}));
    EXPECT_EQ(d[2]["udp.dstport"], (V{"6001", "2000"}));
    for (size_t i : {1, 3}) // over IPv6 the outer UDP checksum verifies
        EXPECT_EQ(d[i]["udp.checksum.status"].at(0), "1") << i;
    for (size_t i : {6, 7})
        EXPECT_EQ(d[i]["etherip.ver"], (V{"3"}));
    for (size_t i : {8, 9}) { // EoIP: id 0x1234 as the bytes 34 12, the carried frame's length
        EXPECT_EQ(d[i]["gre.flags_and_version"], (V{"0x2001"}));
        EXPECT_EQ(d[i]["gre.proto"], (V{"0x6400"}));
        ASSERT_EQ(frameTo(kA).size(), 60u);
        EXPECT_EQ(d[i]["gre.key"], (V{"0x003c3412"})); // length 60, then the bytes 34 12
    }
}

bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string bridgeLines() {
    return testhost::reportText([] { table_walk(&bridge_table, doStatRound_bridge, 0); });
}

// The tunnel entry reports its key as the remote end's packets carry it
// (remote address and port first); the bridge entry counts both ways.
// Adding the tunnel again starts both counts over.
TEST_F(BridgeTunnels, ReportShowsTheTunnelEntryAndTheRemoteMac) {
    Bytes in = fromRemote(1, frameTo(kA, remoteMac(1)));
    Bytes in6 = fromRemote(10, frameTo(kA, remoteMac(10)));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(send(in, kUnderlay).size(), 1u);
    ASSERT_EQ(send(in6, kUnderlay).size(), 1u);
    sentTo(1);
    std::string twice = "2 " + std::to_string(2 * in.size());
    std::vector<std::string> lines = testhost::reportLines(tunnels::vrfReport());
    EXPECT_TRUE(contains(lines, "tunnel4_cnt 1 17 198.51.100.1 192.0.2.1 4790 4789 " + twice));
    EXPECT_TRUE(contains(lines, "tunnel6_cnt 1 47 2001:db8:e::10 2001:db8:f::1 0 0 1 " +
                                    std::to_string(in6.size())));
    EXPECT_TRUE(contains(lines, "tunnel4_cnt 1 97 198.51.100.7 192.0.2.1 0 0 0 0"));
    // No neighbour of the tunnel's own: no counter line for its port.
    for (const std::string &line : lines)
        EXPECT_NE(line.rfind("counter 20 ", 0), 0u) << line;
    // What the bridge counted received from R1 is the frame as it arrived, outer headers included.
    std::vector<std::string> bridge = testhost::reportLines(bridgeLines());
    EXPECT_TRUE(contains(bridge, "bridge_cnt 7 02:00:00:00:07:01 " + twice + " 1 " +
                                     std::to_string(frameTo(kA).size())))
        << bridgeLines();

    run(tunnelLine(1)); // the VXLAN tunnel again
    lines = testhost::reportLines(tunnels::vrfReport());
    EXPECT_TRUE(contains(lines, "tunnel4_cnt 1 17 198.51.100.1 192.0.2.1 4790 4789 0 0"));
    EXPECT_TRUE(
        contains(testhost::reportLines(bridgeLines()), "bridge_cnt 7 02:00:00:00:07:01 0 0 0 0"));
}

// "del" of every command takes its bridge entry, and its tunnel entry with
// it: the remote MAC is unknown again and the tunnel's packets are the
// router's own; the VRF record stays.
TEST_F(BridgeTunnels, DeletionTakesTheBridgeEntryAndTheTunnelEntry) {
    for (int i = 1; i <= 12; i++) {
        SCOPED_TRACE(tunnelLine(i));
        // Only the first ten have a tunnel entry; the segment entries only send.
        Bytes in = i <= 10 ? fromRemote(i, frameTo(kA, remoteMac(i))) : Bytes{};
        if (!in.empty()) {
            auto out = send(in, kUnderlay);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].port, kLan);
        }
        std::string del = tunnelLine(i);
        del.replace(del.find(" add "), 5, " del ");
        run(del);
        std::memset(dropStat, 0, sizeof(dropStat));
        auto punted = send(frameTo(remoteMac(i)), kLan);
        ASSERT_EQ(punted.size(), 1u);
        EXPECT_EQ(punted[0].port, kCpu);
        EXPECT_EQ(hits(Drop::bridge_unknown_destination), 1);
        if (!in.empty()) {
            punted = send(in, kUnderlay);
            ASSERT_EQ(punted.size(), 1u);
            EXPECT_EQ(punted[0].port, kCpu);
            EXPECT_EQ(hits(Drop::ipv4_local) + hits(Drop::ipv6_local), 1);
        }
    }
    std::string report = tunnels::vrfReport();
    EXPECT_EQ(report.find("tunnel4_cnt"), std::string::npos) << report;
    EXPECT_EQ(report.find("tunnel6_cnt"), std::string::npos) << report;
    EXPECT_NE(report.find("vrf4_cnt 1 "), std::string::npos) << report;
    EXPECT_NE(report.find("vrf6_cnt 1 "), std::string::npos) << report;
}

// The outer length fields are 16 bits: a bridged frame whose outer packet
// would outgrow them is dropped, never sent with a wrapped length.
TEST_F(BridgeTunnels, OuterPacketsNeverOutgrowTheirLengthField) {
    struct Case {
        int tunnel;
        size_t longest; // the longest carried frame that still goes
    } cases[] = {
        {1, 65535 - 20 - 8 - 8}, // VXLAN over IPv4: IP, UDP and VXLAN headers
        {2, 65535 - 8 - 8},      // VXLAN over IPv6: the payload length leaves out the IP header
        {5, 65535 - 20},         // Ethernet over IPv4
        {10, 65535 - 8},         // EoIP over IPv6
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        for (size_t length : {k.longest, k.longest + 1}) {
            SCOPED_TRACE(std::to_string(k.tunnel) + " " + std::to_string(length));
            std::memset(dropStat, 0, sizeof(dropStat));
            // Not IP: a bridged port checks nothing of it.
            Bytes frame =
                ether({.dst = remoteMac(k.tunnel), .src = kA}, 0x88B5, Bytes(length - 14, 0x33));
            auto out = send(frame, kLan);
            if (length == k.longest) {
                ASSERT_EQ(out.size(), 1u);
                sent.push_back(out[0].bytes);
            } else {
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(hits(Drop::tunnel_outer_too_long), 1);
            }
        }
    }
    auto d = dissect::tshark(sent, {"ip.len", "ipv6.plen", "udp.length", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    using V = dissect::Values;
    EXPECT_EQ(d[0]["ip.len"], (V{"65535"}));
    EXPECT_EQ(d[0]["udp.length"], (V{"65515"}));
    EXPECT_TRUE(tunnels::ipv4ChecksumsGood(d[0]));
    EXPECT_EQ(d[1]["ipv6.plen"], (V{"65535"}));
    EXPECT_EQ(d[2]["ip.len"], (V{"65535"}));
    EXPECT_EQ(d[3]["ipv6.plen"], (V{"65535"}));
}

} // namespace
