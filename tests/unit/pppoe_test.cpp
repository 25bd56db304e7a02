// PPPoE sessions as the peer and the control plane see them: session frames
// with the right id on the right port come out of the session's interface
// and are routed in its VRF, packets routed to a session leave as session
// frames (read back by tshark, also inside a pseudowire, layer by layer),
// discovery and control protocols reach the control plane unchanged, and
// malformed or misdirected session frames end at their own sites; tshark
// reads the peer's frames too.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "readback.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dissect::Values;
using frames::Bytes;
using testhost::hex;
using testhost::Scenario;
using tunnels::ethertypeOf;
using tunnels::routed;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kAccess = 3, kCpu = 4;
constexpr int32_t kSession = 40, kSubifSession = 42, kPwSession = 41, kPseudowire = 300;

const std::string kPeer = "02:00:00:00:03:02", kOwn = "02:00:00:00:03:01";

// dataplane.h's routed ports 1 and 2 (VRF 1, neighbour 5000 behind port 2
// for 10.9.0.0/16 and 2001:db8:9::/48) and three sessions, each interface in
// VRF 1 with 10.N.0.0/16 and 2001:db8:N::/48 behind it:
//   40: session 5 on port 3;
//   42: session 9 on VLAN 10 of port 3 (subinterface 200);
//   41: session 7 over the pseudowire of label 900 (interface 300 on the way
//       in; out of port 2 under labels 800 and 900).
std::vector<std::string> configuration() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const std::string &line : {
             "pppoe add 40 3 6040 1 5 " + kPeer + " " + kOwn,
             std::string("portvlan add 200 3 10"),
             "pppoe add 42 200 6042 1 9 " + kPeer + " " + kOwn,
             std::string("pppwhe add 41 2 300 6041 1 7 02:00:00:00:aa:02 02:00:00:00:aa:01 "
                         "02:00:00:00:02:02 02:00:00:00:02:01 800 900"),
             std::string("mplspack add 2 1"),
             std::string("pwhelab add 900 300"),
         })
        lines.push_back(line);
    for (int32_t n : {kSession, kSubifSession, kPwSession}) {
        std::string s = std::to_string(n), id = std::to_string(6000 + n);
        lines.push_back("portvrf add " + s + " 1");
        lines.push_back("route4 add 10." + s + ".0.0/16 " + id + " x 1");
        lines.push_back("route6 add 2001:db8:" + s + "::/48 " + id + " x 1");
    }
    return lines;
}

// The session header (version and type 0x11, code 0, the id, the length from
// the PPP protocol on) and the PPP protocol, then the payload.
Bytes session(uint16_t id, uint16_t ppp, const Bytes &payload, long length = -1) {
    if (length < 0) length = long(2 + payload.size());
    return frames::cat({hex("1100"), frames::be16(id), frames::be16(uint16_t(length)),
                        frames::be16(ppp), payload});
}

// A discovery frame (version and type 0x11, the code, the session id, the
// length of the tags, the tags) from the peer.
Bytes discovery(uint8_t code, uint16_t id, const Bytes &tags, const std::string &dst = kOwn) {
    return frames::ether(
        {.dst = frames::mac(dst), .src = frames::mac(kPeer)}, 0x8863,
        frames::cat({{0x11, code}, frames::be16(id), frames::be16(uint16_t(tags.size())), tags}));
}
// The tags of an initiation: any service name, a host-uniq the peer picked.
const Bytes kPadiTags = hex("0101 0000 0103 0004 0a0b0c0d");

// A session frame from the peer to the router.
Bytes fromPeer(const Bytes &pppoe, std::vector<uint16_t> vlans = {}) {
    return frames::ether({.dst = frames::mac(kOwn), .src = frames::mac(kPeer), .vlans = vlans},
                         0x8864, pppoe);
}

Bytes udp4(const std::string &src, const std::string &dst) {
    return frames::ipv4({.src = src, .dst = dst}, frames::udp(1000, 2000, frames::pattern(8)));
}
Bytes udp6(const std::string &src, const std::string &dst) {
    return frames::ipv6({.src = src, .dst = dst}, frames::udp(1000, 2000, frames::pattern(8)));
}

uint16_t pppOf(const Bytes &ip) { return ip[0] >> 4 == 4 ? 0x0021 : 0x0057; }

// What neighbour 5000 behind port 2 receives of a packet routed to it.
Bytes toNeighbour5000(const Bytes &ip) {
    return frames::ether(
        {.dst = frames::mac("02:00:00:00:02:02"), .src = frames::mac("02:00:00:00:02:01")},
        ethertypeOf(ip), routed(ip));
}

const Bytes kInner4 = udp4("10.40.0.5", "10.9.1.1");
const Bytes kInner6 = udp6("2001:db8:40::5", "2001:db8:9::1");

Scenario forwarded(const std::string &name, const Bytes &frame, const Bytes &inner,
                   int32_t port = kAccess) {
    return {.name = name, .port = port, .frame = frame, .out = {{kOut, toNeighbour5000(inner)}}};
}
Scenario dropped(const std::string &name, const Bytes &frame, Drop site, int32_t port = kAccess) {
    return {.name = name,
            .port = port,
            .frame = frame,
            .sites = {{site, 1}},
            .counters = {{port, &iface_stat::packPppoe, 1}}};
}

// A frame carried by the pseudowire of label 900 to its interface 300.
Bytes overPseudowire(const Bytes &carried) {
    return frames::ether(0x8847, frames::mpls({{900, 64}}, carried));
}

std::vector<Scenario> inputCases() {
    Bytes lcp = fromPeer(session(5, 0xc021, hex("01 01 0004")));
    Bytes ipcp = fromPeer(session(5, 0x8021, hex("01 01 0004")));
    Bytes padi = discovery(0x09, 0, kPadiTags, "ff:ff:ff:ff:ff:ff");
    Bytes padt = discovery(0xa7, 5, {});
    std::vector<Scenario> cases = {
        {.name = "ipv4_comes_out_of_the_session_interface",
         .port = kAccess,
         .frame = fromPeer(session(5, 0x0021, kInner4)),
         .out = {{kOut, toNeighbour5000(kInner4)}},
         .counters = {{kAccess, &iface_stat::packPppoe, 1},
                      {kAccess, &iface_stat::bytePppoe, 14 + 8 + kInner4.size()},
                      {kAccess, &iface_stat::packIpv4, 1}}},
        forwarded("ipv6_comes_out_of_the_session_interface", fromPeer(session(5, 0x0057, kInner6)),
                  kInner6),
        forwarded("session_on_a_subinterface", fromPeer(session(9, 0x0021, kInner4), {10}),
                  kInner4),
        // The pseudowire's interface 300 receives the carried session frame.
        forwarded("session_over_the_pseudowire",
                  overPseudowire(fromPeer(session(7, 0x0021, kInner4))), kInner4, kOut),
        // Padding behind the payload is left to the payload's own length.
        forwarded("padding_behind_the_packet_is_ignored",
                  frames::cat({fromPeer(session(5, 0x0021, kInner4)), Bytes(6, 0)}), kInner4),
        {.name = "lcp_reaches_the_control_plane_unchanged",
         .port = kAccess,
         .frame = lcp,
         .out = {{kCpu, testhost::puntFrame(kAccess, lcp)}},
         .sites = {{Drop::pppoe_ppp_control, 1}}},
        {.name = "ipcp_reaches_the_control_plane_unchanged",
         .port = kAccess,
         .frame = ipcp,
         .out = {{kCpu, testhost::puntFrame(kAccess, ipcp)}},
         .sites = {{Drop::pppoe_ppp_control, 1}}},
        // Discovery, even a session's termination, is the control plane's.
        {.name = "padi_reaches_the_control_plane_unchanged",
         .port = kAccess,
         .frame = padi,
         .out = {{kCpu, testhost::puntFrame(kAccess, padi)}},
         .sites = {{Drop::ingress_pppoe_discovery, 1}}},
        {.name = "padt_of_a_session_reaches_the_control_plane_unchanged",
         .port = kAccess,
         .frame = padt,
         .out = {{kCpu, testhost::puntFrame(kAccess, padt)}},
         .sites = {{Drop::ingress_pppoe_discovery, 1}}},
        dropped("ppp_0x0023_is_dropped", fromPeer(session(5, 0x0023, kInner4)),
                Drop::pppoe_ppp_unknown),
        // A session of port 3 arriving on port 1, an id no port runs, and
        // the pseudowire's session on the port that runs another.
        dropped("session_on_the_wrong_port", fromPeer(session(5, 0x0021, kInner4)),
                Drop::pppoe_wrong_port, kIn),
        dropped("unknown_session_id", fromPeer(session(6, 0x0021, kInner4)),
                Drop::ingress_pppoe_no_session),
        dropped("pseudowire_session_on_the_access_port", fromPeer(session(7, 0x0021, kInner4)),
                Drop::pppoe_wrong_port),
        // A bridged frame: the two bytes behind 0x0031 are skipped, the frame
        // re-enters as 0x6558 (on the routed session interface).
        dropped("ethernet_frame_re_enters_as_a_bridged_frame",
                fromPeer(session(5, 0x0031, frames::cat({hex("abcd"), fromPeer({})}))),
                Drop::ingress_bridge_not_bridged),
        // Lengths beyond the frame, payloads of 0 and 1 byte, a bridged frame cut.
        dropped("length_one_beyond_the_frame",
                fromPeer(session(5, 0x0021, kInner4, long(kInner4.size()) + 3)),
                Drop::pppoe_length_beyond_frame),
        dropped("payload_of_no_byte", fromPeer(frames::cat({hex("1100 0005 0000")})),
                Drop::pppoe_payload_short),
        dropped("payload_of_one_byte", fromPeer(hex("1100 0005 0001 00")),
                Drop::pppoe_payload_short),
        dropped("length_of_one_byte_before_a_packet", fromPeer(session(5, 0x0021, kInner4, 1)),
                Drop::pppoe_payload_short),
        dropped("bridged_frame_cut_in_its_flags", fromPeer(hex("1100 0005 0003 0031 00")),
                Drop::pppoe_ppp_truncated),
    };
    // The session header cut short by one byte, and less.
    Bytes header = hex("1100 0005 0002");
    for (size_t n = 0; n < header.size(); n++)
        cases.push_back(dropped("header_cut_at_" + std::to_string(n) + "_bytes",
                                fromPeer(Bytes(header.begin(), header.begin() + long(n))),
                                Drop::pppoe_header_truncated));
    return cases;
}

struct PppoeInput : testing::TestWithParam<Scenario> {};
TEST_P(PppoeInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Sessions, PppoeInput, testing::ValuesIn(inputCases()),
                         testhost::scenarioName);

// The frames of the table above as tshark reads them, so that no builder
// fault makes the test and the router agree on a wrong header: every frame
// but those cut short on purpose, from the peer, version and type 1, its
// IPv4 header and UDP checksums good, and no warning but the one a row
// expects.
TEST(PppoeFrames, WhatThePeerSendsIsWhatTsharkReads) {
    const std::string pppoe = "eth:ethertype:pppoes:ppp:";
    const std::string ipv4 = pppoe + "ip:udp:data";
    const std::string pw = "eth:ethertype:mpls:eth:ethertype:pppoes:ppp:ip:udp:data";
    const std::map<std::string, Values> inner4 = {
        {"ip.src", {"10.40.0.5"}}, {"ip.dst", {"10.9.1.1"}}, {"ppp.protocol", {"0x0021"}}};
    auto with = [](std::map<std::string, Values> fields,
                   const std::map<std::string, Values> &more) {
        for (const auto &[field, values] : more)
            fields[field] = values;
        return fields;
    };
    auto length = [](size_t n) { return Values{std::to_string(n)}; };
    const Values five{"0x0005"};
    struct Row {
        std::string name; // of the scenario that sends it
        std::string protocols;
        std::map<std::string, Values> fields;
        std::string warning = ""; // the one tshark gives
    } rows[] = {
        {"ipv4_comes_out_of_the_session_interface", ipv4,
         with(inner4, {{"eth.dst", {kOwn}},
                       {"pppoe.code", {"0x00"}},
                       {"pppoe.session_id", five},
                       {"pppoe.payload_length", length(2 + kInner4.size())}})},
        {"ipv6_comes_out_of_the_session_interface",
         pppoe + "ipv6:udp:data",
         {{"ipv6.src", {"2001:db8:40::5"}},
          {"ipv6.dst", {"2001:db8:9::1"}},
          {"pppoe.session_id", five},
          {"pppoe.payload_length", length(2 + kInner6.size())},
          {"ppp.protocol", {"0x0057"}}}},
        {"session_on_a_subinterface", "eth:ethertype:vlan:ethertype:pppoes:ppp:ip:udp:data",
         with(inner4, {{"vlan.id", {"10"}}, {"pppoe.session_id", {"0x0009"}}})},
        {"session_over_the_pseudowire", pw,
         with(inner4, {{"mpls.label", {"900"}},
                       {"mpls.bottom", {"1"}},
                       {"eth.type", {"0x8847", "0x8864"}},
                       {"pppoe.session_id", {"0x0007"}}})},
        {"padding_behind_the_packet_is_ignored", ipv4,
         with(inner4, {{"pppoe.payload_length", length(2 + kInner4.size())}}),
         "Possible bad payload length"},
        {"lcp_reaches_the_control_plane_unchanged",
         pppoe + "lcp",
         {{"pppoe.session_id", five}, {"ppp.protocol", {"0xc021"}}, {"ppp.code", {"1"}}}},
        {"ipcp_reaches_the_control_plane_unchanged",
         pppoe + "ipcp",
         {{"pppoe.session_id", five}, {"ppp.protocol", {"0x8021"}}, {"ppp.code", {"1"}}}},
        {"padi_reaches_the_control_plane_unchanged",
         "eth:ethertype:pppoed",
         {{"eth.dst", {"ff:ff:ff:ff:ff:ff"}},
          {"pppoe.code", {"0x09"}},
          {"pppoe.session_id", {"0x0000"}},
          {"pppoe.payload_length", length(kPadiTags.size())},
          {"pppoed.tags.host_uniq", {"0a0b0c0d"}}}},
        {"padt_of_a_session_reaches_the_control_plane_unchanged",
         "eth:ethertype:pppoed",
         {{"pppoe.code", {"0xa7"}}, {"pppoe.session_id", five}, {"pppoe.payload_length", {"0"}}}},
        {"ppp_0x0023_is_dropped",
         pppoe + "osi:data",
         {{"pppoe.session_id", five}, {"ppp.protocol", {"0x0023"}}}},
        {"session_on_the_wrong_port", ipv4, with(inner4, {{"pppoe.session_id", five}})},
        {"unknown_session_id", ipv4, with(inner4, {{"pppoe.session_id", {"0x0006"}}})},
        {"pseudowire_session_on_the_access_port", ipv4,
         with(inner4, {{"pppoe.session_id", {"0x0007"}}})},
        {"ethernet_frame_re_enters_as_a_bridged_frame",
         pppoe + "bcp_bpdu:data",
         {{"pppoe.session_id", five}, {"ppp.protocol", {"0x0031"}}}},
        {"length_one_beyond_the_frame", ipv4,
         with(inner4, {{"pppoe.payload_length", length(2 + kInner4.size() + 1)}})},
    };
    std::vector<readback::Expected> expected;
    for (const Row &row : rows)
        expected.push_back({row.name, row.protocols,
                            with(row.fields, {{"pppoe.version", {"1"}}, {"pppoe.type", {"1"}}}),
                            row.warning});
    auto d =
        readback::checkFrames(inputCases(), expected, {"eth.src"}, {"mpls.label==900,pwethnocw"});
    ASSERT_EQ(d.size(), expected.size());
    for (size_t i = 0; i < d.size(); i++) {
        ASSERT_FALSE(d[i]["eth.src"].empty());
        EXPECT_EQ(d[i]["eth.src"].back(), kPeer) << expected[i].name;
    }
}

class Pppoe : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : configuration())
            run(line);
    }
};

// IPv4 and IPv6 into each session: port 3 (untagged and on VLAN 10) with
// 88 64 11 00, the id, the length and the PPP protocol, the peer's MACs; the
// pseudowire's session as outer MACs, two labels, inner MACs, the same
// session frame. tshark reads every layer.
TEST_F(Pppoe, PacketsRoutedToASessionLeaveAsSessionFramesThatTsharkReads) {
    struct Case {
        int32_t n;
        Bytes inner;
        int32_t port;
        Bytes expected;
    };
    auto sessionFrame = [](uint16_t id, const Bytes &ip, std::vector<uint16_t> vlans = {}) {
        return frames::ether({.dst = frames::mac(kPeer), .src = frames::mac(kOwn), .vlans = vlans},
                             0x8864, session(id, pppOf(ip), routed(ip)));
    };
    auto pseudowire = [](const Bytes &ip) {
        Bytes carried = frames::ether(
            {.dst = frames::mac("02:00:00:00:aa:02"), .src = frames::mac("02:00:00:00:aa:01")},
            0x8864, session(7, pppOf(ip), routed(ip)));
        return frames::ether(
            {.dst = frames::mac("02:00:00:00:02:02"), .src = frames::mac("02:00:00:00:02:01")},
            0x8847, frames::mpls({{800, 255}, {900, 255}}, carried));
    };
    std::vector<Case> cases;
    for (int32_t n : {kSession, kSubifSession, kPwSession}) {
        std::string s = std::to_string(n);
        for (Bytes ip : {udp4("10.9.0.7", "10." + s + ".0.5"),
                         udp6("2001:db8:9::7", "2001:db8:" + s + "::5")}) {
            Bytes expected = n == kSession        ? sessionFrame(5, ip)
                             : n == kSubifSession ? sessionFrame(9, ip, {10})
                                                  : pseudowire(ip);
            cases.push_back({n, ip, n == kPwSession ? kOut : kAccess, expected});
        }
    }
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.n) + (k.inner[0] >> 4 == 4 ? " ipv4" : " ipv6"));
        auto out = send(frames::ether(ethertypeOf(k.inner), k.inner), kIn);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, k.port);
        EXPECT_EQ(testhost::toHex(out[0].bytes), testhost::toHex(k.expected));
        sent.push_back(out[0].bytes);
    }
    auto d = dissect::tshark(sent,
                             {"eth.dst", "eth.src", "eth.type", "vlan.id", "mpls.label",
                              "mpls.bottom", "mpls.ttl", "mpls.exp", "pppoe.version", "pppoe.type",
                              "pppoe.code", "pppoe.session_id", "pppoe.payload_length",
                              "ppp.protocol", "ip.ttl", "ipv6.hlim", "ip.checksum.status"},
                             {"mpls.label==900,pwethnocw"});
    ASSERT_EQ(d.size(), sent.size());
    for (size_t i = 0; i < d.size(); i++) {
        const Case &k = cases[i];
        bool v6 = k.inner[0] >> 4 == 6;
        SCOPED_TRACE(std::to_string(k.n) + (v6 ? " ipv6 " : " ipv4 ") + d[i].protocols);
        std::string inner = v6 ? "ipv6:udp:data" : "ip:udp:data";
        EXPECT_EQ(d[i]["pppoe.version"], (Values{"1"}));
        EXPECT_EQ(d[i]["pppoe.type"], (Values{"1"}));
        EXPECT_EQ(d[i]["pppoe.code"], (Values{"0x00"}));
        EXPECT_EQ(d[i]["pppoe.payload_length"], (Values{std::to_string(2 + k.inner.size())}));
        EXPECT_EQ(d[i]["ppp.protocol"], (Values{v6 ? "0x0057" : "0x0021"}));
        EXPECT_EQ(d[i][v6 ? "ipv6.hlim" : "ip.ttl"], (Values{"63"}));
        if (!v6) {
            EXPECT_EQ(d[i]["ip.checksum.status"], (Values{"1"}));
        }
        if (k.n == kPwSession) {
            EXPECT_EQ(d[i].protocols, "eth:ethertype:mpls:eth:ethertype:pppoes:ppp:" + inner);
            EXPECT_EQ(d[i]["eth.dst"], (Values{"02:00:00:00:02:02", "02:00:00:00:aa:02"}));
            EXPECT_EQ(d[i]["eth.src"], (Values{"02:00:00:00:02:01", "02:00:00:00:aa:01"}));
            EXPECT_EQ(d[i]["eth.type"], (Values{"0x8847", "0x8864"}));
            EXPECT_EQ(d[i]["mpls.label"], (Values{"800", "900"}));
            EXPECT_EQ(d[i]["mpls.bottom"], (Values{"0", "1"}));
            EXPECT_EQ(d[i]["mpls.ttl"], (Values{"255", "255"}));
            EXPECT_EQ(d[i]["mpls.exp"], (Values{"0", "0"}));
            EXPECT_EQ(d[i]["pppoe.session_id"], (Values{"0x0007"}));
        } else {
            std::string vlan = k.n == kSubifSession ? "vlan:ethertype:" : "";
            EXPECT_EQ(d[i].protocols, "eth:ethertype:" + vlan + "pppoes:ppp:" + inner);
            EXPECT_EQ(d[i]["eth.dst"], (Values{kPeer}));
            EXPECT_EQ(d[i]["eth.src"], (Values{kOwn}));
            EXPECT_EQ(d[i]["vlan.id"], k.n == kSubifSession ? Values{"10"} : Values{});
            EXPECT_EQ(d[i]["pppoe.session_id"], (Values{k.n == kSession ? "0x0005" : "0x0009"}));
        }
    }
}

// What a session carries on the way out: every row of the PPP payload
// table; a payload PPP cannot carry is dropped at the neighbour.
TEST_F(Pppoe, EveryPayloadOfThePppTableLeavesWithItsProtocol) {
    Bytes body = frames::pattern(40);
    struct Case {
        uint16_t ethertype;
        int proto; // -1: dropped
    } cases[] = {{0x8847, 0x0281}, {0x6558, 0x0031}, {0x8842, 0x004d}, {0x8909, 0x004a},
                 {0x894f, 0x004b}, {0x88e5, 0x0053}, {0x0806, -1}};
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ethertype);
        auto out = neighout(6040, frames::ether(k.ethertype, body));
        if (k.proto < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        Bytes carried = k.ethertype == 0x6558 ? frames::cat({hex("0001"), body}) : body;
        EXPECT_EQ(
            testhost::toHex(out[0].bytes),
            testhost::toHex(frames::ether({.dst = frames::mac(kPeer), .src = frames::mac(kOwn)},
                                          0x8864, session(5, uint16_t(k.proto), carried))));
        sent.push_back(out[0].bytes);
    }
    EXPECT_EQ(hits(Drop::pppoe_payload_unknown), 1);
    auto d = dissect::tshark(sent, {"ppp.protocol", "bcp_bpdu.mac_type"});
    ASSERT_EQ(d.size(), sent.size());
    for (size_t i = 0; i < d.size(); i++) {
        char text[8];
        std::snprintf(text, sizeof(text), "0x%04x", cases[i].proto);
        EXPECT_EQ(d[i]["ppp.protocol"], (Values{text}));
    }
    EXPECT_EQ(d[1]["bcp_bpdu.mac_type"], (Values{"1"}));
}

// The session lines, as the reporter writes them.
std::string sessionLines() {
    return testhost::reportText([] { table_walk(&pppoe_table, doStatRound_pppoe, 0); });
}

// Each session's interface line, in the table's order (port, then session
// id): what the session received and its neighbour sent. A repeated command starts the counts
// again; "del" takes the session and its neighbour, and its frames then find no session.
TEST_F(Pppoe, SessionLinesCountBothDirectionsAndDelTakesBothRecords) {
    Bytes in = fromPeer(session(5, 0x0021, kInner4));
    Bytes out = frames::ether(0x0800, udp4("10.9.0.7", "10.40.0.5"));
    send(in, kAccess);
    send(in, kAccess);
    send(out, kIn);
    std::string twice = "2 " + std::to_string(2 * in.size());
    std::string sent = "1 " + std::to_string(out.size());
    EXPECT_EQ(sessionLines(), "counter 40 " + twice + " " + sent + " 0 0\r\n" +
                                  "counter 42 0 0 0 0 0 0\r\ncounter 41 0 0 0 0 0 0\r\n");

    run("pppoe add 40 3 6040 1 5 " + kPeer + " " + kOwn);
    run("pppwhe del 41 2 300 6041 1 7 x x x x 0 0");
    EXPECT_EQ(sessionLines(), "counter 40 0 0 0 0 0 0\r\ncounter 42 0 0 0 0 0 0\r\n");
    int32_t id = 6041;
    EXPECT_EQ(hasht_find(&neigh_table, &id), nullptr);
    // A session whose neighbour is gone keeps its entry but has no line.
    run("neigh4 del 6042 0.0.0.0 x 1 x 0");
    EXPECT_EQ(sessionLines(), "counter 40 0 0 0 0 0 0\r\n");

    EXPECT_TRUE(send(overPseudowire(fromPeer(session(7, 0x0021, kInner4))), kOut).empty());
    EXPECT_EQ(hits(Drop::ingress_pppoe_no_session), 1);
    EXPECT_TRUE(send(frames::ether(0x0800, udp4("10.9.0.7", "10.41.0.5")), kIn).empty());
    EXPECT_EQ(hits(Drop::ipv4_no_neighbour), 1);
}

} // namespace
