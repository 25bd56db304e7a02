// NAT as the control plane and the peers see it: selection-list and
// translation commands in, frames in, frames out with their addresses, ports,
// identifiers and checksums, punts and drops, entry counters and report
// lines. Expected frames are built from scratch by the test's frame
// builders, and every translated frame is also handed to scapy, which
// recomputes its checksums itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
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
using testhost::Scenario;
using testhost::SentFrame;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

// A packet's addresses and ports (the identifier as `sport` for ICMP).
struct Flow {
    std::string src;
    uint16_t sport;
    std::string dst;
    uint16_t dport;
};

bool isV6(const Flow &f) { return f.src.find(':') != std::string::npos; }

// The transport header carrying `data`, its checksum left to the IP builder.
Bytes transport(uint8_t proto, const Flow &f, const Bytes &data) {
    switch (proto) {
    case frames::kTcp:
        return frames::tcp(f.sport, f.dport, 0x18, data, 1000, 2000);
    case frames::kUdp:
        return frames::udp(f.sport, f.dport, data);
    case frames::kIcmp:
        return frames::icmpEcho(f.sport, 7, data);
    default: // ICMPv6 echo request; the IPv6 builder fills its checksum
        return frames::icmp(128, 0, uint32_t(f.sport) << 16 | 7, data);
    }
}

struct Packet {
    uint8_t proto = frames::kTcp;
    Flow flow;
    uint8_t ttl = 64;
    Bytes data = frames::pattern(12); // the transport payload
    bool sum = true;                  // fill the transport checksum (false: UDP without one)
    uint16_t fragment = 0;            // IPv4 flags and offset
    std::optional<Bytes> custom;      // the whole transport part instead
    uint8_t next = 0;                 // IPv6 next header when `custom` is set
};

Bytes packet(const Packet &p) {
    Bytes l4 = p.custom ? *p.custom : transport(p.proto, p.flow, p.data);
    if (isV6(p.flow)) {
        uint8_t next = p.custom && p.next != 0 ? p.next : p.proto;
        return frames::ether(
            0x86DD,
            frames::ipv6(
                {.src = p.flow.src, .dst = p.flow.dst, .next = next, .hop = p.ttl, .fillL4 = p.sum},
                l4));
    }
    return frames::ether(0x0800, frames::ipv4({.src = p.flow.src,
                                               .dst = p.flow.dst,
                                               .proto = p.proto,
                                               .ttl = p.ttl,
                                               .fragment = p.fragment,
                                               .fillL4 = p.sum},
                                              l4));
}

// The packet with another flow and one hop less, as neighbour 5000 gets it.
SentFrame leaving(Packet p, const Flow &as) {
    p.flow = as;
    p.ttl--;
    return {kOut, testhost::RoutedPorts::rewritten(packet(p))};
}

std::string any(bool v6) { return v6 ? ":: ::" : "0.0.0.0 0.0.0.0"; }

// A selection-list rule: the source prefix given, the protocol if non-zero.
std::string natcfg(bool v6, int seq, const char *act, const std::string &srcAndMask,
                   int proto = 0) {
    return std::string(v6 ? "natcfg6" : "natcfg4") + " add 1 " + std::to_string(seq) + " " + act +
           " " + std::to_string(proto) + (proto ? " 255 " : " 0 ") + srcAndMask + " " + any(v6) +
           " 0 0 0 0 0 0 0 0 0 0";
}
const std::string kInside4 = "10.0.0.0 255.0.0.0", kInside6 = "2001:db8:1:: ffff:ffff:ffff::";

std::string nattrns(uint8_t proto, const Flow &from, const Flow &to, const char *verb = "add") {
    char line[512];
    std::snprintf(line, sizeof(line), "%s %s 1 %d %s %d %s %d %s %d %s %d",
                  isV6(from) ? "nattrns6" : "nattrns4", verb, proto, from.src.c_str(), from.sport,
                  from.dst.c_str(), from.dport, to.src.c_str(), to.sport, to.dst.c_str(), to.dport);
    return line;
}

// The identifier stands for both ports of an ICMP flow.
Flow echo(const std::string &src, uint16_t id, const std::string &dst) {
    return {src, id, dst, id};
}

// Source translation of an inside flow, listed with the selection list.
Scenario translation(const std::string &name, const Packet &p, const Flow &to) {
    bool v6 = isV6(p.flow);
    uint8_t proto = p.proto;
    Flow key = p.flow, as = to;
    if (proto == frames::kIcmp || proto == 58) key.dport = key.sport, as.dport = as.sport;
    return {.name = name,
            .config = {natcfg(v6, 10, "permit", v6 ? kInside6 : kInside4), nattrns(proto, key, as)},
            .frame = packet(p),
            .out = {leaving(p, to)}};
}

// A UDP payload whose checksum after the translation is computed as 0 (so
// it must be sent as 0xFFFF): its first word is the one that makes the
// translated packet's sum all ones, found by building that packet.
Packet udpWithZeroSumAfter(const Flow &from, const Flow &to) {
    for (uint32_t word = 0; word <= 0xffff; word++) {
        Packet p{.proto = frames::kUdp,
                 .flow = to,
                 .data = frames::cat({frames::be16(uint16_t(word)), frames::pattern(10)})};
        if (frames::get16(packet(p), 14 + 20 + 6) == 0xffff) {
            p.flow = from;
            return p;
        }
    }
    std::abort();
}

const Flow kTcpOut{"10.0.0.1", 1000, "10.9.1.1", 80}, kTcpAs{"192.0.2.1", 2000, "10.9.1.1", 80};
const Flow kUdpOut{"10.0.0.2", 5060, "10.9.1.1", 53}, kUdpAs{"192.0.2.1", 40000, "10.9.1.1", 53};
const Flow kTcp6Out{"2001:db8:1::5", 1000, "2001:db8:9::1", 443},
    kTcp6As{"2001:db8:ff::1", 3000, "2001:db8:9::1", 443};
const Flow kUdp6Out{"2001:db8:1::5", 1001, "2001:db8:9::1", 53},
    kUdp6As{"2001:db8:ff::1", 3001, "2001:db8:9::1", 53};

// The translations the issue asks for, each with its expected frame.
const std::vector<Scenario> kTranslations = {
    translation("tcp_source_and_port", {.flow = kTcpOut}, kTcpAs),
    translation("udp_source_and_port", {.proto = frames::kUdp, .flow = kUdpOut}, kUdpAs),
    translation("udp_without_checksum_stays_without",
                {.proto = frames::kUdp, .flow = kUdpOut, .sum = false}, kUdpAs),
    translation("udp_computed_zero_leaves_as_all_ones", udpWithZeroSumAfter(kUdpOut, kUdpAs),
                kUdpAs),
    translation("icmp_echo_identifier",
                {.proto = frames::kIcmp,
                 .flow = echo("10.0.0.3", 0x1234, "10.9.1.1"),
                 .data = frames::pattern(16)},
                echo("192.0.2.1", 0x4321, "10.9.1.1")),
    translation("ipv6_tcp_source_and_port", {.flow = kTcp6Out}, kTcp6As),
    translation("ipv6_udp_source_and_port", {.proto = frames::kUdp, .flow = kUdp6Out}, kUdp6As),
    translation("icmpv6_echo_identifier",
                {.proto = 58,
                 .flow = echo("2001:db8:1::7", 0x0101, "2001:db8:9::1"),
                 .data = frames::pattern(20)},
                echo("2001:db8:ff::1", 0xfefe, "2001:db8:9::1")),
    // The destination lookup takes the translated destination: only it has a route.
    translation("udp_destination_only_routable_translated",
                {.proto = frames::kUdp, .flow = {"10.0.0.4", 999, "203.0.113.5", 53}},
                {"10.0.0.4", 999, "10.9.2.2", 5353}),
};

struct Translation : ::testing::TestWithParam<Scenario> {};

TEST_P(Translation, LeavesAsBuiltFromScratch) {
    testhost::runScenario(GetParam(), testhost::kRoutedPortsConfig);
}

INSTANTIATE_TEST_SUITE_P(Cases, Translation, ::testing::ValuesIn(kTranslations),
                         testhost::scenarioName);

// Every translated frame of the table, judged by scapy in one run.
TEST(TranslationChecksums, ScapyComputesTheSameChecksumsFromScratch) {
    std::vector<Bytes> sent;
    for (const Scenario &s : kTranslations) {
        auto out = testhost::framesSentBy(s, testhost::kRoutedPortsConfig);
        ASSERT_EQ(out.size(), 1u) << s.name;
        sent.push_back(out[0].bytes);
    }
    auto dissected = dissect::scapy(sent);
    ASSERT_EQ(dissected.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(kTranslations[i].name);
        EXPECT_EQ(dissect::checksumFaults(dissected[i]), std::vector<std::string>{});
    }
    auto value = [&](const std::string &row, const std::string &field) -> std::string {
        for (size_t i = 0; i < kTranslations.size(); i++)
            if (kTranslations[i].name == row && !dissected[i][field].empty())
                return dissected[i][field][0];
        return "";
    };
    EXPECT_EQ(value("tcp_source_and_port", "IP.src"), "192.0.2.1");
    EXPECT_EQ(value("tcp_source_and_port", "TCP.sport"), "2000");
    EXPECT_EQ(value("udp_without_checksum_stays_without", "UDP.chksum"), "0");
    EXPECT_EQ(value("udp_computed_zero_leaves_as_all_ones", "UDP.chksum"), "65535");
    EXPECT_EQ(value("udp_computed_zero_leaves_as_all_ones", "UDP.chksum.scapy"), "65535");
    EXPECT_EQ(value("icmp_echo_identifier", "ICMP.id"), std::to_string(0x4321));
    EXPECT_EQ(value("icmpv6_echo_identifier", "ICMPv6EchoRequest.id"), std::to_string(0xfefe));
    EXPECT_EQ(value("ipv6_udp_source_and_port", "IPv6.src"), "2001:db8:ff::1");
    EXPECT_EQ(value("udp_destination_only_routable_translated", "UDP.dport"), "5353");
}

// What a packet without a translation, or a VRF without a selection list, does.
Packet plain(const Flow &f, uint16_t fragment = 0) {
    return {.proto = frames::kUdp, .flow = f, .fragment = fragment};
}
SentFrame routed(const Packet &p) { return leaving(p, p.flow); }
SentFrame punted(const Packet &p) { return {kCpu, testhost::puntFrame(kIn, packet(p))}; }

const Flow kOther{"172.16.0.1", 1000, "10.9.1.1", 53}, kDenied{"10.0.0.7", 1000, "10.9.1.1", 53};
const std::string kDeny7 = natcfg(false, 5, "deny", "10.0.0.7 255.255.255.255");
const std::string kSelect = natcfg(false, 10, "permit", kInside4);

// A TCP header cut to `length` bytes, ports 0 (so an entry of ports 0 matches it).
Packet cutTcp(size_t length) {
    Bytes header = frames::tcp(0, 0, 0x10, {});
    header.resize(length);
    return {.proto = frames::kTcp, .flow = {"10.0.0.1", 0, "10.9.1.1", 0}, .custom = header};
}

const std::vector<Scenario> kOutcomes = {
    {.name = "no_entry_and_no_rule_passes_untranslated",
     .config = {kSelect},
     .frame = packet(plain(kOther)),
     .out = {routed(plain(kOther))}},
    {.name = "selected_without_entry_is_punted_whole",
     .config = {kSelect},
     .frame = packet(plain(kUdpOut)),
     .out = {punted(plain(kUdpOut))},
     .sites = {{Drop::nat_untranslated_punt, 1}}},
    {.name = "deny_rule_passes_untranslated",
     .config = {kDeny7, kSelect},
     .frame = packet(plain(kDenied)),
     .out = {routed(plain(kDenied))}},
    {.name = "entries_without_selection_list_translate_nothing",
     .config = {nattrns(17, kUdpOut, kUdpAs)},
     .frame = packet(plain(kUdpOut)),
     .out = {routed(plain(kUdpOut))}},
    {.name = "selected_fragment_goes_to_the_limited_punt",
     .config = {kSelect, nattrns(17, kUdpOut, kUdpAs)},
     .frame = packet(plain(kUdpOut, 0x2000)),
     .out = {punted(plain(kUdpOut, 0x2000))},
     .sites = {{Drop::nat_fragment_punt, 1}}},
    {.name = "later_fragment_selected_by_address_alone",
     .config = {natcfg(false, 10, "permit", kInside4, 17)},
     .frame = packet(plain(kUdpOut, 0x0010)),
     .out = {punted(plain(kUdpOut, 0x0010))},
     .sites = {{Drop::nat_fragment_punt, 1}}},
    {.name = "unselected_fragment_is_routed",
     .config = {kSelect},
     .frame = packet(plain(kOther, 0x2000)),
     .out = {routed(plain(kOther, 0x2000))}},
    {.name = "denied_fragment_is_routed",
     .config = {kDeny7, kSelect},
     .frame = packet(plain(kDenied, 0x0020)),
     .out = {routed(plain(kDenied, 0x0020))}},
    {.name = "ipv6_destination_options_before_tcp_are_not_looked_into",
     .config = {natcfg(true, 10, "permit", kInside6, 6), nattrns(6, kTcp6Out, kTcp6As)},
     .frame = packet(
         {.flow = kTcp6Out,
          .custom = frames::cat({{6, 0, 1, 4, 0, 0, 0, 0}, frames::tcp(1000, 443, 0x10, {})}),
          .next = 60}),
     .out = {leaving(
         {.flow = kTcp6Out,
          .custom = frames::cat({{6, 0, 1, 4, 0, 0, 0, 0}, frames::tcp(1000, 443, 0x10, {})}),
          .next = 60},
         kTcp6Out)}},
    {.name = "tcp_entry_on_a_header_cut_before_its_checksum_drops",
     .config = {kSelect, nattrns(6, {"10.0.0.1", 0, "10.9.1.1", 0}, kTcpAs)},
     .frame = packet(cutTcp(17)),
     .sites = {{Drop::nat_transport_truncated, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "tcp_entry_on_a_header_with_its_checksum_translates",
     .config = {kSelect,
                nattrns(6, {"10.0.0.1", 0, "10.9.1.1", 0}, {"192.0.2.1", 0, "10.9.1.1", 0})},
     .frame = packet(cutTcp(18)),
     .out = {leaving(cutTcp(18), {"192.0.2.1", 0, "10.9.1.1", 0})}},
};

struct Outcome : ::testing::TestWithParam<Scenario> {};

TEST_P(Outcome, Ends) { testhost::runScenario(GetParam(), testhost::kRoutedPortsConfig); }

INSTANTIATE_TEST_SUITE_P(Cases, Outcome, ::testing::ValuesIn(kOutcomes), testhost::scenarioName);

class Nat : public testhost::RoutedPorts {
  protected:
    void SetUp() override {
        RoutedPorts::SetUp();
        run(kSelect);
        run(natcfg(true, 10, "permit", kInside6));
    }
    // VRF 1's report of the family.
    static std::string report(int version) {
        return testhost::reportText([version] {
            int32_t vrf = 1;
            doStatRound_vrf(hasht_find(version == 6 ? &vrf2rib6_table : &vrf2rib4_table, &vrf),
                            version);
        });
    }
};

// Truncated transport headers of every length up to a whole one, for each
// protocol the rewrite writes into: no write beyond the frame (ASan), and a
// translation only when every field it writes is there.
TEST_F(Nat, TruncatedTransportHeadersAreDroppedUntouchedUpToTheirLastWrittenField) {
    struct Case {
        uint8_t proto;
        size_t whole, needed;
    } cases[] = {{frames::kTcp, 20, 18}, {frames::kUdp, 8, 8}, {frames::kIcmp, 8, 6}};
    for (const Case &k : cases) {
        // Key ports 0: the packet's ports are 0, or not there at all.
        run(nattrns(k.proto, {"10.0.0.1", 0, "10.9.1.1", 0}, {"192.0.2.1", 0, "10.9.1.1", 0}));
        for (size_t length = 0; length <= k.whole; length++) {
            SCOPED_TRACE(std::to_string(k.proto) + " cut to " + std::to_string(length));
            Bytes header(length, 0);
            Packet p{.proto = k.proto, .flow = {"10.0.0.1", 0, "10.9.1.1", 0}, .custom = header};
            int32_t before = hits(Drop::nat_transport_truncated);
            auto out = send(packet(p));
            if (length < k.needed) {
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(hits(Drop::nat_transport_truncated), before + 1);
            } else {
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(frames::get32(out[0].bytes, 14 + 12), frames::ip4("192.0.2.1"));
                EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
            }
        }
    }
}

// The egress list of port 2 permits only the translated source: the
// translated packet passes it, one that stays untranslated does not.
TEST_F(Nat, LaterStepsSeeTheTranslatedKey) {
    run("outacl4 add 2 10 permit 6 255 192.0.2.1 255.255.255.255 0.0.0.0 0.0.0.0 2000 65535 0 0 "
        "0 0 0 0 0 0");
    run("outacl4 add 2 20 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    run(kDeny7);
    run(nattrns(6, kTcpOut, kTcpAs));
    auto out = send(packet({.flow = kTcpOut}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kOut);
    Packet untranslated{.flow = {"10.0.0.7", 1000, "10.9.1.1", 80}};
    out = send(packet(untranslated));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu); // refused by the egress list: the limited punt
    auto *rec = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &kOut));
    int32_t seq = 10;
    EXPECT_EQ(static_cast<acl4_entry *>(hasht_find(&rec->outacl4, &seq))->pack, 1u);
}

TEST_F(Nat, EntriesCountFramesAndReportBetweenTheRoutesAndTheLists) {
    run(nattrns(6, kTcpOut, kTcpAs));
    run(nattrns(17, kUdp6Out, kUdp6As));
    Bytes tcp = packet({.flow = kTcpOut});
    Bytes udp6 = packet({.proto = frames::kUdp, .flow = kUdp6Out});
    send(tcp);
    send(tcp);
    send(udp6);
    send(packet(plain(kUdpOut))); // selected, not translated: counted in the rule
    std::string v4 = report(4), v6 = report(6);
    std::string tcpLine =
        "nattrns4_cnt 1 6 10.0.0.1 10.9.1.1 1000 80 2 " + std::to_string(2 * tcp.size()) + "\r\n";
    std::string ruleLine =
        "natacl4_cnt 1 10 1 " + std::to_string(packet(plain(kUdpOut)).size() - 14) + "\r\n";
    size_t routes = v4.rfind("route4_cnt 1 "), nat = v4.find(tcpLine), rule = v4.find(ruleLine);
    ASSERT_NE(routes, std::string::npos) << v4;
    ASSERT_NE(nat, std::string::npos) << v4;
    ASSERT_NE(rule, std::string::npos) << v4;
    EXPECT_LT(routes, nat);
    EXPECT_LT(nat, rule);
    EXPECT_NE(v6.find("nattrns6_cnt 1 17 2001:db8:1::5 2001:db8:9::1 1001 53 1 " +
                      std::to_string(udp6.size()) + "\r\n"),
              std::string::npos)
        << v6;
}

TEST_F(Nat, AnEntryAddedAgainStartsOverAndARemovedOneNoLongerTranslates) {
    Bytes tcp = packet({.flow = kTcpOut});
    run(nattrns(6, kTcpOut, kTcpAs));
    send(tcp);
    Flow other{"192.0.2.9", 2009, "10.9.1.1", 80};
    run(nattrns(6, kTcpOut, other));
    auto out = send(tcp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, leaving({.flow = kTcpOut}, other).bytes);
    EXPECT_NE(report(4).find("nattrns4_cnt 1 6 10.0.0.1 10.9.1.1 1000 80 1 "), std::string::npos);
    run(nattrns(6, kTcpOut, other, "del"));
    out = send(tcp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(report(4).find("nattrns4_cnt"), std::string::npos);
}

// Thousands of translations through the command path, each flow its own new
// port: every packet finds its own entry among them.
TEST_F(Nat, EachOfManyFlowsFindsItsOwnTranslation) {
    constexpr int kFlows = 5000;
    auto inside = [](int i) {
        return Flow{"10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                    uint16_t(1024 + i % 7), "10.9.1.1", 80};
    };
    for (int i = 0; i < kFlows; i++)
        run(nattrns(6, inside(i), {"192.0.2.1", uint16_t(10000 + i), "10.9.1.1", 80}));
    for (int i = 0; i < kFlows; i += 37) {
        auto out = send(packet({.flow = inside(i)}));
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(frames::get16(out[0].bytes, 14 + 20), 10000 + i);
        EXPECT_TRUE(frames::ipv4L4ChecksumOk(out[0].bytes, 14));
    }
}

// Refused lines say why on standard error and change nothing: the packet of
// the flow is still punted for translation.
TEST_F(Nat, TranslationsWithWrongFamiliesOrNumbersOutOfRangeAreRefused) {
    const char *lines[][2] = {
        {"nattrns4 add 1 6 2001:db8::1 1000 10.9.1.1 80 192.0.2.1 2000 10.9.1.1 80",
         "token 4: not an IPv4 address"},
        {"nattrns4 add 1 6 10.0.0.2 5060 10.9.1.1 53 192.0.2.1 2000 2001:db8::9 80",
         "token 10: not an IPv4 address"},
        {"nattrns4 add 1 17 10.0.0.2 65536 10.9.1.1 53 192.0.2.1 2000 10.9.1.1 53",
         "token 5: sport out of range 0..65535"},
        {"nattrns4 add 1 17 10.0.0.2 5060 10.9.1.1 53 192.0.2.1 70000 10.9.1.1 53",
         "token 9: newsport out of range 0..65535"},
        {"nattrns4 add 1 17 10.0.0.2 -1 10.9.1.1 53 192.0.2.1 2000 10.9.1.1 53",
         "token 5: sport out of range 0..65535"},
        {"nattrns4 add 1 256 10.0.0.2 5060 10.9.1.1 53 192.0.2.1 2000 10.9.1.1 53",
         "token 3: proto out of range 0..255"},
        {"nattrns4 add 1 17 10.0.0.2 5060 10.9.1.1 53 192.0.2.1", "token 10: newdst missing"},
        {"nattrns6 add 1 17 10.0.0.2 5060 2001:db8:9::1 53 2001:db8:ff::1 1 2001:db8:9::1 53",
         "token 4: not an IPv6 address"},
    };
    for (auto &[line, reason] : lines) {
        SCOPED_TRACE(line);
        testing::internal::CaptureStderr();
        run(line);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("refused"), std::string::npos) << err;
        EXPECT_NE(err.find(reason), std::string::npos) << err;
    }
    EXPECT_EQ(report(4).find("nattrns4_cnt"), std::string::npos);
    EXPECT_EQ(report(6).find("nattrns6_cnt"), std::string::npos);
    // A removal reads the five-tuple only.
    run(nattrns(17, kUdpOut, kUdpAs));
    run("nattrns4 del 1 17 10.0.0.2 5060 10.9.1.1 53");
    auto out = send(packet(plain(kUdpOut)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

} // namespace
