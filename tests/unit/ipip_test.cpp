// IP in IP as the peer at the other end sees it: every payload of the IP
// payload table leaves behind an outer header with its protocol (read back
// by tshark), packets of each protocol come out of the tunnel's interface
// with the payload's ethertype, and other protocols stay the router's.
#include <gtest/gtest.h>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using testhost::hex;
using testhost::Scenario;
using vantl::Drop;
using namespace tunnels;

namespace {

class Ipip : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kConfig)
            run(line);
    }
};

// Routed packets: the outer header and its ethertype take the place of the
// payload's ethertype field, so the frame grows by 20 (IPv4) or 40 (IPv6) bytes.
TEST_F(Ipip, RoutedPacketsLeaveBehindAnOuterHeaderOfTheirProtocol) {
    Bytes v4 = inner4("10.3.0.9", "10.12.0.5"), v6 = inner6("2001:db8:3::9", "2001:db8:12::5");
    Bytes v4over6 = inner4("10.3.0.9", "10.13.0.5");
    Bytes v6over6 = inner6("2001:db8:3::9", "2001:db8:13::5");
    struct Case {
        Bytes inner, expected;
    } cases[] = {
        {v4, encapsulated4(kIpip4Remote, 4, routed(v4))},
        {v6, encapsulated4(kIpip4Remote, 41, routed(v6))},
        {v4over6, encapsulated6(kIpip6Remote, 4, routed(v4over6))},
        {v6over6, encapsulated6(kIpip6Remote, 41, routed(v6over6))},
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        auto out = send(fromLan(k.inner), kOverlay);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kUnderlay);
        EXPECT_EQ(testhost::toHex(out[0].bytes), testhost::toHex(k.expected));
        sent.push_back(out[0].bytes);
    }
    EXPECT_EQ(sent[0].size(), fromLan(v4).size() + 20);
    EXPECT_EQ(sent[3].size(), fromLan(v6over6).size() + 40);
    EXPECT_TRUE(frames::ipv4ChecksumOk(sent[0], 14));
    auto d = dissect::tshark(sent,
                             {"ip.proto", "ip.ttl", "ipv6.nxt", "ipv6.hlim", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    using V = std::vector<std::string>;
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:ip:udp:data");
    EXPECT_EQ(d[0]["ip.proto"], (V{"4", "17"}));
    EXPECT_EQ(d[0]["ip.ttl"], (V{"255", "63"}));
    EXPECT_TRUE(ipv4ChecksumsGood(d[0]));
    EXPECT_EQ(d[1].protocols, "eth:ethertype:ip:ipv6:udp:data");
    EXPECT_EQ(d[1]["ip.proto"], (V{"41"}));
    EXPECT_TRUE(ipv4ChecksumsGood(d[1]));
    EXPECT_EQ(d[2].protocols, "eth:ethertype:ipv6:ip:udp:data");
    EXPECT_EQ(d[2]["ipv6.nxt"], (V{"4"}));
    EXPECT_EQ(d[3].protocols, "eth:ethertype:ipv6:ipv6:udp:data");
    EXPECT_EQ(d[3]["ipv6.nxt"], (V{"41", "17"}));
    EXPECT_EQ(d[3]["ipv6.hlim"], (V{"255", "63"}));
}

// The other rows of the payload table, injected through the neighbour; a
// payload the table lacks is dropped at the neighbour, never sent.
TEST_F(Ipip, EveryPayloadOfTheTableLeavesWithItsProtocol) {
    Bytes body = frames::pattern(40);
    struct Case {
        uint16_t ethertype;
        int proto; // -1: dropped
    } cases[] = {{0x6558, 143}, {0x8847, 137}, {0x894F, 145},
                 {0x8909, 57},  {0x88E5, 53},  {0x0806, -1}};
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ethertype);
        auto out = neighout(6012, frames::ether(k.ethertype, body));
        if (k.proto < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(testhost::toHex(out[0].bytes),
                  testhost::toHex(encapsulated4(kIpip4Remote, uint8_t(k.proto), body)));
        sent.push_back(out[0].bytes);
    }
    EXPECT_EQ(dropStat[int32_t(Drop::ipip_payload_unknown)], 1);
    auto d = dissect::tshark(sent, {"ip.proto", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    for (size_t i = 0; i < d.size(); i++) {
        EXPECT_EQ(d[i]["ip.proto"], dissect::Values{std::to_string(cases[i].proto)});
        EXPECT_TRUE(ipv4ChecksumsGood(d[i]));
    }
    // Ethernet in IP: tshark reads the frame behind the outer header.
    EXPECT_EQ(d[0].protocols.rfind("eth:ethertype:ip:eth:", 0), 0u) << d[0].protocols;
}

// One tunnel, seven entries: one per payload protocol, each with its
// counter line for the tunnel's interface, in the order of their keys.
TEST_F(Ipip, OneTunnelReportsSevenEntries) {
    Bytes frame = underlay4(kIpip4Remote, 41, inner6("2001:db8:12::5", "2001:db8:3::9"));
    send(frame, kUnderlay);
    std::string report = vrfReport();
    std::string once = "1 " + std::to_string(frame.size());
    std::string expected;
    for (const char *proto : {"4", "41", "53", "57", "137", "143", "145"}) {
        std::string counts = std::string(proto) == "41" ? once : "0 0";
        expected += std::string("tunnel4_cnt 1 ") + proto + " 198.51.100.12 192.0.2.1 0 0 " +
                    counts + "\r\ncounter 12 " + counts + " 0 0 0 0\r\n";
    }
    EXPECT_NE(report.find(expected), std::string::npos) << report;
}

// ---- one packet from the remote end ------------------------------------------------------

const Bytes kInner4 = inner4("10.12.0.5", "10.3.0.9");
const Bytes kInner6 = inner6("2001:db8:12::5", "2001:db8:3::9");

std::vector<Scenario> decapsulationCases() {
    Bytes gre = underlay4(kIpip4Remote, 47, frames::cat({hex("0000 0800"), kInner4}));
    return {
        {.name = "ipv4_in_ipv4",
         .frame = underlay4(kIpip4Remote, 4, kInner4),
         .out = {{kOverlay, toLan(kInner4)}}},
        {.name = "ipv6_in_ipv4_comes_out_as_ipv6",
         .frame = underlay4(kIpip4Remote, 41, kInner6),
         .out = {{kOverlay, toLan(kInner6)}}},
        {.name = "ipv4_in_ipv6",
         .frame = underlay6(kIpip6Remote, 4, kInner4),
         .out = {{kOverlay, toLan(kInner4)}}},
        {.name = "ipv6_in_ipv6",
         .frame = underlay6(kIpip6Remote, 41, kInner6),
         .out = {{kOverlay, toLan(kInner6)}}},
        {.name = "gre_from_the_same_peer_is_for_the_router",
         .frame = gre,
         .out = {{kCpu, puntedAsOwn(gre)}},
         .sites = {{Drop::ipv4_local, 1}}},
        {.name = "ethernet_in_ip_on_a_routed_interface_is_dropped",
         .frame = underlay4(kIpip4Remote, 143, fromLan(kInner4)),
         .sites = {{Drop::ingress_bridge_not_bridged, 1}}},
        {.name = "nothing_behind_the_outer_header",
         .frame = underlay4(kIpip4Remote, 4, {}),
         .sites = {{Drop::ipv4_truncated, 1}}},
    };
}

struct IpipInput : testing::TestWithParam<Scenario> {};
TEST_P(IpipInput, Scenario) { testhost::runScenario(GetParam(), kConfig); }
INSTANTIATE_TEST_SUITE_P(Cases, IpipInput, testing::ValuesIn(decapsulationCases()),
                         testhost::scenarioName);

} // namespace
