// GRE and multipoint GRE as the peer at the other end sees them: overlay
// packets leave in GRE (read back by tshark), GRE packets to the router come
// out of the tunnel's interface, and those the base header does not describe
// are dropped or handed to the control plane.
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

constexpr uint8_t kGre = 47;

// The multipoint tunnel: it sends to 203.0.113.1 and accepts packets sent
// there from 198.51.100.20; 203.0.113.1 is an address of the router.
const std::vector<std::string> kMultipoint = {
    "mgre4 add 6020 20 1 192.0.2.1 203.0.113.1 198.51.100.20 02:00:00:00:01:02 1 "
    "02:00:00:00:01:01",
    "myaddr4 add 203.0.113.1/32 0 1", "portvrf add 20 2",
    "route4 add 10.20.0.0/16 6020 203.0.113.1 2"};

class Gre : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kConfig)
            run(line);
        for (const std::string &line : kMultipoint)
            run(line);
    }
};

// Overlay packets into every GRE tunnel: the outer header from the local
// address to the tunnel's destination with TTL or hop limit 255, the base
// header 00 00 and the payload's ethertype, then the routed packet.
TEST_F(Gre, OverlayPacketsLeaveInGreThatTsharkReads) {
    struct Case {
        const char *name;
        Bytes inner;
        Bytes expected;
        size_t longer; // than the frame that arrived
    };
    Bytes v4 = inner4("10.3.0.9", "10.10.0.5"), v6 = inner6("2001:db8:3::9", "2001:db8:10::5");
    Bytes v4over6 = inner4("10.3.0.9", "10.11.0.5"),
          v6over6 = inner6("2001:db8:3::9", "2001:db8:11::5");
    Bytes multi = inner4("10.3.0.9", "10.20.0.5");
    const Case cases[] = {
        {"ipv4 over gre4", v4, encapsulated4(kGre4Remote, kGre, gre(0x0800, routed(v4))), 24},
        {"ipv6 over gre4", v6, encapsulated4(kGre4Remote, kGre, gre(0x86DD, routed(v6))), 24},
        {"ipv4 over gre6", v4over6, encapsulated6(kGre6Remote, kGre, gre(0x0800, routed(v4over6))),
         44},
        {"ipv6 over gre6", v6over6, encapsulated6(kGre6Remote, kGre, gre(0x86DD, routed(v6over6))),
         44},
        {"ipv4 over mgre4 to its destination", multi,
         encapsulated4("203.0.113.1", kGre, gre(0x0800, routed(multi))), 24},
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto out = send(fromLan(k.inner), kOverlay);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kUnderlay);
        EXPECT_EQ(testhost::toHex(out[0].bytes), testhost::toHex(k.expected));
        EXPECT_EQ(out[0].bytes.size(), fromLan(k.inner).size() + k.longer);
        if (k.longer == 24) {
            EXPECT_TRUE(frames::ipv4ChecksumOk(out[0].bytes, 14));
        }
        sent.push_back(out[0].bytes);
    }
    auto d = dissect::tshark(sent, {"ip.ttl", "ipv6.hlim", "gre.flags_and_version", "gre.proto",
                                    "ip.dst", "ipv6.dst", "ip.checksum.status"});
    ASSERT_EQ(d.size(), sent.size());
    using V = std::vector<std::string>;
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:gre:ip:udp:data");
    EXPECT_EQ(d[0]["ip.ttl"], (V{"255", "63"}));
    EXPECT_EQ(d[0]["ip.dst"], (V{kGre4Remote, "10.10.0.5"}));
    EXPECT_EQ(d[1].protocols, "eth:ethertype:ip:gre:ipv6:udp:data");
    EXPECT_EQ(d[1]["ipv6.hlim"], (V{"63"}));
    EXPECT_EQ(d[2].protocols, "eth:ethertype:ipv6:gre:ip:udp:data");
    EXPECT_EQ(d[2]["ipv6.hlim"], (V{"255"}));
    EXPECT_EQ(d[2]["ipv6.dst"], (V{kGre6Remote}));
    EXPECT_EQ(d[3]["ipv6.hlim"], (V{"255", "63"}));
    EXPECT_EQ(d[4]["ip.dst"], (V{"203.0.113.1", "10.20.0.5"}));
    const char *proto[] = {"0x0800", "0x86dd", "0x0800", "0x86dd", "0x0800"};
    for (size_t i = 0; i < d.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(d[i]["gre.flags_and_version"], (V{"0x0000"}));
        EXPECT_EQ(d[i]["gre.proto"], (V{proto[i]}));
        if (!d[i]["ip.ttl"].empty()) {
            EXPECT_TRUE(ipv4ChecksumsGood(d[i]));
        }
    }
}

// ---- one GRE packet to the router, and what comes of it ----------------------------------

Bytes greFrom4(const std::string &src, const Bytes &payload, uint16_t flags = 0,
               const std::string &dst = kLocal4) {
    return underlay4(src, kGre, gre(0x0800, payload, flags), 0, dst);
}

const Bytes kInner = inner4("10.10.0.5", "10.3.0.9");
const Bytes kInner6 = inner6("2001:db8:10::5", "2001:db8:3::9");

// The IPv6 fragment header (next header 47, offset 0, more fragments) in front of `payload`.
Bytes ipv6Fragment(const Bytes &payload) {
    return frames::cat({hex("2f 00 0001 00000001"), payload});
}
// A destination options header (next header 47, 6 bytes of padding) in front of `payload`.
Bytes destinationOptions(const Bytes &payload) {
    return frames::cat({hex("2f 00 0104 00000000"), payload});
}

std::vector<Scenario> decapsulationCases() {
    Bytes key = greFrom4(kGre4Remote, frames::cat({hex("00000001"), kInner}), 0x2000);
    Bytes checksum = greFrom4(kGre4Remote, frames::cat({hex("00000000"), kInner}), 0x8000);
    Bytes sequence = greFrom4(kGre4Remote, frames::cat({hex("00000001"), kInner}), 0x1000);
    Bytes routing = greFrom4(kGre4Remote, kInner, 0x4000);
    Bytes version1 = greFrom4(kGre4Remote, kInner, 0x0001);
    Bytes stranger = greFrom4("198.51.100.99", kInner);
    Bytes mgreAtToken5 = greFrom4("198.51.100.20", kInner);
    Bytes fragment = underlay4(kGre4Remote, kGre, gre(0x0800, kInner), 0x2000);
    Bytes laterFragment = underlay4(kGre4Remote, kGre, frames::pattern(16), 0x0003);
    Bytes fragment6 = underlay6(kGre6Remote, 44, ipv6Fragment(gre(0x0800, kInner)));
    Bytes options6 = underlay6(kGre6Remote, 60, destinationOptions(gre(0x0800, kInner)));
    Bytes ethernet = underlay4(kGre4Remote, kGre, gre(0x6558, fromLan(kInner)));
    std::vector<Scenario> cases = {
        {.name = "ipv4_in_gre4_comes_out_of_the_tunnel_interface",
         .frame = greFrom4(kGre4Remote, kInner),
         .out = {{kOverlay, toLan(kInner)}}},
        {.name = "ipv6_in_gre4",
         .frame = underlay4(kGre4Remote, kGre, gre(0x86DD, kInner6)),
         .out = {{kOverlay, toLan(kInner6)}}},
        {.name = "ipv4_in_gre6",
         .frame = underlay6(kGre6Remote, kGre, gre(0x0800, kInner)),
         .out = {{kOverlay, toLan(kInner)}}},
        {.name = "reserved_flag_bits_are_ignored",
         .frame = greFrom4(kGre4Remote, kInner, 0x03F8),
         .out = {{kOverlay, toLan(kInner)}}},
        {.name = "mgre_accepts_at_its_destination_from_its_remote_end",
         .frame = greFrom4("198.51.100.20", kInner, 0, "203.0.113.1"),
         .out = {{kOverlay, toLan(kInner)}}},
        {.name = "key_bit_is_dropped_not_misread",
         .frame = key,
         .sites = {{Drop::gre_optional_fields, 1}}},
        {.name = "checksum_bit_is_dropped",
         .frame = checksum,
         .sites = {{Drop::gre_optional_fields, 1}}},
        {.name = "sequence_bit_is_dropped",
         .frame = sequence,
         .sites = {{Drop::gre_optional_fields, 1}}},
        {.name = "routing_bit_is_dropped",
         .frame = routing,
         .sites = {{Drop::gre_optional_fields, 1}}},
        {.name = "version_1_is_dropped", .frame = version1, .sites = {{Drop::gre_version, 1}}},
        {.name = "gre_from_another_source_is_for_the_router",
         .frame = stranger,
         .out = {{kCpu, puntedAsOwn(stranger)}},
         .sites = {{Drop::ipv4_local, 1}}},
        {.name = "mgre_does_not_accept_at_its_local_address",
         .frame = mgreAtToken5,
         .out = {{kCpu, puntedAsOwn(mgreAtToken5)}},
         .sites = {{Drop::ipv4_local, 1}}},
        {.name = "fragment_goes_to_the_limited_punt",
         .frame = fragment,
         .out = {{kCpu, puntedAsOwn(fragment)}},
         .sites = {{Drop::tunnel_fragment, 1}}},
        {.name = "later_fragment_goes_to_the_limited_punt",
         .frame = laterFragment,
         .out = {{kCpu, puntedAsOwn(laterFragment)}},
         .sites = {{Drop::tunnel_fragment, 1}}},
        {.name = "ipv6_fragment_goes_to_the_limited_punt",
         .frame = fragment6,
         .out = {{kCpu, puntedAsOwn(fragment6)}},
         .sites = {{Drop::tunnel_fragment, 1}}},
        {.name = "ipv6_extension_headers_are_not_walked",
         .frame = options6,
         .out = {{kCpu, puntedAsOwn(options6)}},
         .sites = {{Drop::ipv6_local, 1}}},
        {.name = "ethernet_out_of_gre_on_a_routed_interface_is_dropped",
         .frame = ethernet,
         .sites = {{Drop::ingress_bridge_not_bridged, 1}}},
    };
    // Outer packets that end inside the base header.
    for (size_t n = 0; n < 4; n++) {
        Bytes part = hex("0000 0800");
        part.resize(n);
        cases.push_back({.name = "gre_of_" + std::to_string(n) + "_bytes_is_dropped",
                         .frame = underlay4(kGre4Remote, kGre, part),
                         .sites = {{Drop::gre_truncated, 1}}});
    }
    return cases;
}

std::vector<std::string> configuration() {
    std::vector<std::string> lines = kConfig;
    lines.insert(lines.end(), kMultipoint.begin(), kMultipoint.end());
    return lines;
}

struct GreInput : testing::TestWithParam<Scenario> {};
TEST_P(GreInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Cases, GreInput, testing::ValuesIn(decapsulationCases()),
                         testhost::scenarioName);

// The decapsulated packet is one received on the tunnel's interface: its
// list applies, and a punt from there names the interface and keeps the
// outer MAC pair.
TEST_F(Gre, DecapsulatedPacketIsSeenOnTheTunnelInterface) {
    run("inacl4 add 10 10 punt 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    auto out = send(greFrom4(kGre4Remote, kInner), kUnderlay);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(testhost::toHex(out[0].bytes),
              testhost::toHex(frames::cat(
                  {frames::be32(kGre4),
                   frames::ether({.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)},
                                 0x0800, kInner)})));
}

} // namespace
