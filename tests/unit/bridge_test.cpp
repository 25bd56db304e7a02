// Bridging and the connect modes as the wire and the control plane see them:
// MAC lookups with both counters, punts of unknown MACs, the destination
// kinds (port, VPLS pseudowire, routed neighbour), transparent Ethernet, a
// bridged port's IP checks, cross-connect and local connects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "dissect.h"
#include "scenario.h"

using namespace frames;
using testhost::hex;
using testhost::puntFrame;
using testhost::Scenario;
using vantl::Drop;

namespace {

// Punted frames are expected on this port, wrapped by puntFrame with the number of the port they
// came in by.
constexpr int32_t kCpu = 4;

// Ports 1, 2 and 3 bridged in bridge 7; port 0 routed with neighbour 5000.
// MAC A behind port 1, B behind port 2, C behind a VPLS pseudowire over
// neighbour 5000 (outer label 100, inner 200), D routed to neighbour 5000.
const Mac kA = mac("02:00:00:00:00:0a"), kB = mac("02:00:00:00:00:0b");
const Mac kC = mac("02:00:00:00:00:0c"), kD = mac("02:00:00:00:00:0d");
// Neither address is in kBridge, so both fail a lookup until a row installs them; broadcast gets
// no treatment of its own and is looked up like any other MAC.
const Mac kStranger = mac("02:00:00:00:00:99"), kBroadcast = mac("ff:ff:ff:ff:ff:ff");
const std::vector<std::string> kBridge = {
    "portvrf add 0 1",
    "neigh4 add 5000 10.0.0.2 02:00:00:00:50:02 1 02:00:00:00:50:01 0",
    "portbridge add 1 7",
    "portbridge add 2 7",
    "portbridge add 3 7",
    "bridgemac add 7 02:00:00:00:00:0a 1",
    "bridgemac add 7 02:00:00:00:00:0b 2",
    "bridgevpls add 7 02:00:00:00:00:0c 0 5000 100 200",
    "routedmac add 7 02:00:00:00:00:0d 5000",
};
// What neighbour 5000 puts in front.
const Bytes kNeighMacs = hex("020000005002 020000005001");

// The length matters to the counter checks: 20 bytes of IPv4 header, 8 of UDP and 18 of pattern
// make 46, and the Ethernet header brings the frame to 60. Changing the pattern means changing the
// 46 in bridgeCases and the 60 in the entry counter test.
Bytes udpPacket(uint8_t ttl = 64) {
    return ipv4({.src = "10.1.0.1", .dst = "10.1.0.2", .ttl = ttl}, udp(1000, 2000, pattern(18)));
}
// The payload stays an IPv4 packet whatever type is given, so the frames of type 0x0806 are ARP by
// their EtherType alone. That is enough here, because the rows using them expect the frame to be
// bridged, carried or punted as it is.
Bytes between(const Mac &src, const Mac &dst, uint16_t type = 0x0800) {
    return ether({.dst = dst, .src = src}, type, udpPacket());
}
Bytes tcpSyn(uint16_t mss) {
    // Option kind 2 with length 4 and a 16-bit value, four bytes in total. They are handed to
    // tcp() as payload and become part of the header through the data offset set below: 0x60 is 6
    // words, 24 bytes.
    Bytes options = cat({{2, 4}, be16(mss)});
    Bytes seg = tcp(4000, 80, 0x02, options);
    seg[12] = 0x60; // 24-byte header: the MSS option follows the fixed part
    return ether({.dst = kB, .src = kA}, 0x0800,
                 ipv4({.src = "10.1.0.1", .dst = "10.1.0.2", .proto = kTcp}, seg));
}
// The IPv4 header of `frame` at offset 14 with `byte` set to `value` (checksum redone).
Bytes withIpv4Byte(Bytes frame, size_t byte, uint8_t value) {
    // 14 skips the Ethernet header, so `byte` counts from the start of the IPv4 header: 0 is
    // version and header length, 3 the low byte of the total length. With the checksum redone, a
    // row that expects a drop tests the changed field and not a bad checksum.
    frame[14 + byte] = value;
    fixIpv4Checksum(frame, 14);
    return frame;
}
// An empty `l4` stands for a small UDP datagram. A caller that passes another `next` must
// therefore pass matching bytes too, as the fragment row does.
Bytes ipv6Between(const Mac &src, const Mac &dst, uint8_t next = kUdp, const Bytes &l4 = {}) {
    return ether({.dst = dst, .src = src}, 0x86DD,
                 ipv6({.next = next}, l4.empty() ? udp(1, 2, pattern(8)) : l4));
}
// A label entry is 20 bits of label, 3 of traffic class, the bottom-of-stack bit and 8 of TTL.
// 0xff is TTL 255 with the bottom bit clear, 0x1ff the same with it set, so labels 100 and 200
// become 0x000640ff and 0x000c81ff.
Bytes pseudowire(const Bytes &frame, uint32_t outer, uint32_t inner) {
    return cat(
        {kNeighMacs, be16(0x8847), be32(outer << 12 | 0xff), be32(inner << 12 | 0x1ff), frame});
}
// The outer MACs are deliberately ones the bridge does not know: a frame wrapped here can be
// switched only if the lookups use the inner MACs.
Bytes carried(const Bytes &inner) {
    return ether({.dst = kStranger, .src = kStranger}, 0x6558, inner);
}

// Sets what nearly every row needs. Port, config and counters keep their defaults and are assigned
// afterwards where a row differs; a row that leaves the port alone comes in by port 1, which is
// why the punts below are built with 1.
Scenario received(const char *name, const Bytes &frame, std::vector<testhost::SentFrame> out,
                  std::vector<testhost::SiteHits> sites = {}) {
    return {.name = name, .frame = frame, .out = std::move(out), .sites = std::move(sites)};
}

const Bytes kAtoB = between(kA, kB);
// Doubles as the frame carried inside transparent Ethernet, labels and SRv6. Its type is not IP,
// so the IPv4 and IPv6 header checks have nothing to look at.
const Bytes kInner = between(kA, kB, 0x0806);
const Bytes kSyn1460 = tcpSyn(1460);
// 0x2000 is the more-fragments flag with offset 0: a first fragment, whose UDP header is still
// present. Being punted is thus due to the fragmentation and not to missing ports.
const Bytes kFragment = ether({.dst = kB, .src = kA}, 0x0800,
                              ipv4({.src = "10.1.0.1", .fragment = 0x2000}, udp(1, 2, pattern(8))));
// 20 bytes of header and 200 of pattern give a 220-byte packet, well above the limit of 100 that
// the path MTU row sets.
const Bytes kBigger = ether({.dst = kB, .src = kA}, 0x0800, ipv4({}, pattern(200)));
// Protocol 17 under mask 255 is the one condition that narrows the match; the address masks are
// zero. UDP from A to B passes, while the TCP SYN matches no rule.
const std::string kAllowUdp =
    "inacl4 add 1 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const std::string kAllowTcp6 = "inacl6 add 1 10 permit 6 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

// Builds the rows in three steps: those that need nothing but kBridge, those with config lines or
// a port of their own, and those arriving under a bridge label. Several config lines replace
// entries of kBridge, so they have to run after it.
std::vector<Scenario> bridgeCases() {
    std::vector<Scenario> rows = {
        received("known_macs_leave_by_the_destination_port_ttl_unchanged", kAtoB, {{2, kAtoB}}),
        received("unknown_source_is_punted_even_to_a_known_destination", between(kStranger, kB),
                 {{kCpu, puntFrame(1, between(kStranger, kB))}},
                 {{Drop::bridge_unknown_source, 1}}),
        received("unknown_destination_is_punted", between(kA, kStranger),
                 {{kCpu, puntFrame(1, between(kA, kStranger))}},
                 {{Drop::bridge_unknown_destination, 1}}),
        received("broadcast_is_punted_unless_installed", between(kA, kBroadcast, 0x0806),
                 {{kCpu, puntFrame(1, between(kA, kBroadcast, 0x0806))}},
                 {{Drop::bridge_unknown_destination, 1}}),
        received("vpls_sends_the_whole_frame_under_two_labels_ttl_255", between(kA, kC),
                 {{0, pseudowire(between(kA, kC), 100, 200)}}),
        received("routed_mac_sends_the_whole_frame_as_transparent_ethernet", between(kA, kD),
                 {{0, cat({kNeighMacs, be16(0x6558), between(kA, kD)})}}),
        received("transparent_ethernet_is_switched_by_its_inner_macs", carried(kInner),
                 {{2, kInner}}),
        received("transparent_ethernet_from_an_unknown_mac_punts_the_carried_frame",
                 carried(between(kStranger, kB)), {{kCpu, puntFrame(1, between(kStranger, kB))}},
                 {{Drop::bridge_unknown_source, 1}}),
        received("transparent_ethernet_shorter_than_a_mac_header_is_dropped",
                 carried(Bytes(kInner.begin(), kInner.begin() + 13)), {},
                 {{Drop::bridge_carried_short, 1}}),
        received("arp_on_a_bridged_port_is_bridged_not_punted", between(kA, kB, 0x0806),
                 {{2, between(kA, kB, 0x0806)}}),
        received("vlan_stack_on_a_bridged_port_is_switched_whole",
                 ether({.dst = kB, .src = kA, .vlans = {10, 20, 30}}, 0x0800, udpPacket()),
                 {{2, ether({.dst = kB, .src = kA, .vlans = {10, 20, 30}}, 0x0800, udpPacket())}}),
        received("ipv4_header_below_five_words_is_dropped", withIpv4Byte(kAtoB, 0, 0x44), {},
                 {{Drop::bridge_ipv4_malformed, 1}}),
        received("ipv4_total_length_beyond_the_frame_is_dropped", withIpv4Byte(kAtoB, 3, 0xff), {},
                 {{Drop::bridge_ipv4_malformed, 1}}),
        received("ipv4_cut_inside_its_header_is_dropped", Bytes(kAtoB.begin(), kAtoB.begin() + 30),
                 {}, {{Drop::bridge_ipv4_malformed, 1}}),
        received("ipv6_payload_length_beyond_the_frame_is_dropped",
                 [] {
                     Bytes f = ipv6Between(kA, kB);
                     // Byte 5 of the IPv6 header is the low byte of the payload length. The
                     // datagram is 8 + 8 bytes, so the header now claims 17 where 16 follow: one
                     // byte too many is already malformed.
                     f[14 + 5] += 1;
                     return f;
                 }(),
                 {}, {{Drop::bridge_ipv6_malformed, 1}}),
        received("ipv6_with_valid_header_and_no_options_is_switched", ipv6Between(kA, kB),
                 {{2, ipv6Between(kA, kB)}}),
    };
    // The port's IP options and lists, in their order.
    Scenario pmtu = received("ipv4_above_the_port_pmtu_goes_to_the_limited_punt", kBigger,
                             {{kCpu, puntFrame(1, kBigger)}}, {{Drop::pmtud_in_exceeded, 1}});
    pmtu.config = {"pmtud4in add 1 100"};
    // The expected frame is built anew with 1200 instead of being patched, so the forwarded frame
    // must agree with it in every byte, not just in the option.
    Scenario clamp =
        received("tcp_syn_mss_is_clamped_on_the_way_through", kSyn1460, {{2, tcpSyn(1200)}});
    clamp.config = {"tcpmss4in add 1 1200"};
    Scenario permitted =
        received("ipv4_permitted_by_the_inbound_list_is_switched", kAtoB, {{2, kAtoB}});
    permitted.config = {kAllowUdp};
    Scenario unmatched = received("ipv4_no_rule_matches_goes_to_the_limited_punt", kSyn1460,
                                  {{kCpu, puntFrame(1, kSyn1460)}}, {{Drop::acl_in_denied, 1}});
    unmatched.config = {kAllowUdp};
    Scenario fragment =
        received("ipv4_fragment_with_an_inbound_list_goes_to_the_limited_punt", kFragment,
                 {{kCpu, puntFrame(1, kFragment)}}, {{Drop::acl_in_fragment, 1}});
    // The list permits UDP and the fragment is UDP, so a rule check would let it pass. The punt
    // shows that a fragment is turned away before the rules can permit it.
    fragment.config = {kAllowUdp};
    Scenario denied6 =
        received("ipv6_no_rule_matches_goes_to_the_limited_punt", ipv6Between(kA, kB),
                 {{kCpu, puntFrame(1, ipv6Between(kA, kB))}}, {{Drop::acl_in_denied, 1}});
    // The default payload of ipv6Between is UDP and the list permits protocol 6, so no rule
    // matches.
    denied6.config = {kAllowTcp6};
    // Next header 44 is the fragment header; its bytes name TCP (6) next, offset 0, no more
    // fragments, and identification 1. Even such a packet, complete in one piece and of the
    // protocol the list permits, is punted as a fragment.
    Scenario fragment6 = received(
        "ipv6_fragment_header_with_an_inbound_list_goes_to_the_limited_punt",
        ipv6Between(kA, kB, 44, cat({{6, 0, 0, 0}, be32(1), tcp(1, 2, 0x10, {})})),
        {{kCpu, puntFrame(1, ipv6Between(kA, kB, 44,
                                         cat({{6, 0, 0, 0}, be32(1), tcp(1, 2, 0x10, {})})))}},
        {{Drop::acl_in_fragment, 1}});
    fragment6.config = {kAllowTcp6};
    Scenario noList = received("fragment_without_a_list_is_switched", kFragment, {{2, kFragment}});
    // The port still has an IP option, so its IP handling is in use; what is absent is a list. The
    // same fragment that is punted under kAllowUdp then passes unchanged.
    noList.config = {"tcpmss4in add 1 1200"};
    Scenario broadcast =
        received("broadcast_is_switched_once_installed", between(kA, kBroadcast, 0x0806),
                 {{3, between(kA, kBroadcast, 0x0806)}});
    // The entry names port 3 and the frame is expected there alone: an installed broadcast address
    // behaves as a single destination, with no flooding to port 2.
    broadcast.config = {"bridgemac add 7 ff:ff:ff:ff:ff:ff 3"};
    Scenario otherBridge =
        received("a_mac_of_another_bridge_is_unknown", kAtoB, {{kCpu, puntFrame(1, kAtoB)}},
                 {{Drop::bridge_unknown_source, 1}});
    // Moves port 1 to bridge 8 while A stays installed in bridge 7. The bridge number is part of
    // the lookup key, so the source is already unknown and the destination is not reached.
    otherBridge.config = {"portbridge add 1 8"};
    Scenario vplsAlone = received("vpls_without_its_neighbour_is_dropped", between(kA, kC), {},
                                  {{Drop::bridge_no_neighbour, 1}});
    // Replaces C's entry by one over neighbour 5999, which no line configures. Both MAC lookups
    // succeed and the frame is dropped when the neighbour is looked for.
    vplsAlone.config = {"bridgevpls add 7 02:00:00:00:00:0c 0 5999 100 200"};
    // byteDr counts from behind the Ethernet header: 60 - 14 = 46. The counters of the bridge
    // entries use the full 60 instead.
    vplsAlone.counters = {{1, &iface_stat::packDr, 1}, {1, &iface_stat::byteDr, 46}};
    Scenario routedPort = received("transparent_ethernet_on_a_routed_port_is_dropped",
                                   carried(kInner), {}, {{Drop::ingress_bridge_not_bridged, 1}});
    // Port 0 is in VRF 1 and in no bridge, so there is no table in which to look up the inner
    // MACs.
    routedPort.port = 0;
    // A bridged subinterface: its tag goes on the way in, comes back on the way out.
    Scenario subIn =
        received("frame_of_a_bridged_subinterface_leaves_untagged",
                 ether({.dst = kB, .src = kA, .vlans = {10}}, 0x0800, udpPacket()), {{2, kAtoB}});
    subIn.port = 0;
    // Interface 200 is VLAN 10 on port 0. A's entry says port 1, yet its frame is switched when it
    // comes in through 200: the source lookup asks whether the MAC is known, not whether it came
    // from the port in its entry.
    subIn.config = {"portvlan add 200 0 10", "portbridge add 200 7"};
    Scenario subOut =
        received("frame_to_a_mac_behind_a_subinterface_leaves_tagged", between(kA, kStranger),
                 {{0, ether({.dst = kStranger, .src = kA, .vlans = {10}}, 0x0800, udpPacket())}});
    // Installs the stranger's MAC behind interface 200, so the frame goes out of port 0, the
    // parent, with tag 10 added.
    subOut.config = {"portvlan add 200 0 10", "bridgemac add 7 02:00:00:00:00:99 200"};
    // The rows are copied here, after their config, port and counters are set. A scenario added
    // above must also be named in this list, or it never runs.
    for (Scenario *s :
         {&pmtu, &clamp, &permitted, &unmatched, &fragment, &denied6, &fragment6, &noList,
          &broadcast, &otherBridge, &vplsAlone, &routedPort, &subIn, &subOut})
        rows.push_back(*s);
    // Label 600 (action 5) switches the Ethernet frame right behind it in bridge 7.
    auto underLabel = [](const Bytes &inner) {
        // As in carried(), the outer MACs are unknown to the bridge, so a switched frame proves
        // that the lookups used the MACs behind the label.
        return ether({.dst = kStranger, .src = kStranger}, 0x8847, mpls({{600}}, inner));
    };
    // Port 0 is the routed port, so the frame gets into bridge 7 through its label and not through
    // the port's mode. MPLS has to be enabled on the port for the label to be handled.
    const std::vector<std::string> bridgeLabel = {"mplspack add 0 1", "bridgelabel add 7 600"};
    Scenario label = received("frame_under_a_bridge_label_is_switched_by_its_own_macs",
                              underLabel(kInner), {{2, kInner}});
    Scenario labelToVpls =
        received("frame_under_a_bridge_label_can_leave_by_a_pseudowire",
                 underLabel(between(kA, kC)), {{0, pseudowire(between(kA, kC), 100, 200)}});
    // The punt names port 0, where the labelled frame arrived, but shows the carried frame without
    // its outer header and label.
    Scenario labelStranger =
        received("frame_under_a_bridge_label_from_an_unknown_mac_punts_the_carried_frame",
                 underLabel(between(kStranger, kB)), {{kCpu, puntFrame(0, between(kStranger, kB))}},
                 {{Drop::bridge_unknown_source, 1}});
    Scenario labelShort =
        received("frame_under_a_bridge_label_shorter_than_a_mac_header_is_dropped",
                 underLabel(Bytes(kInner.begin(), kInner.begin() + 13)), {},
                 {{Drop::bridge_carried_short, 1}});
    for (Scenario *s : {&label, &labelToVpls, &labelStranger, &labelShort}) {
        s->port = 0;
        s->config = bridgeLabel;
        rows.push_back(*s);
    }
    Scenario counted =
        received("transparent_ethernet_counts_as_bridged", carried(kInner), {{2, kInner}});
    // byteBridge includes the outer Ethernet header, 60 + 14 = 74 bytes, while byteTx on port 2
    // counts the 60 bytes that were sent.
    counted.counters = {{1, &iface_stat::packBridge, 1},
                        {1, &iface_stat::byteBridge, carried(kInner).size()},
                        {1, &iface_stat::packRx, 1},
                        {2, &iface_stat::packTx, 1},
                        {2, &iface_stat::byteTx, kInner.size()}};
    rows.push_back(counted);
    return rows;
}

struct Bridging : ::testing::TestWithParam<Scenario> {};

TEST_P(Bridging, Scenario) { testhost::runScenario(GetParam(), kBridge); }

INSTANTIATE_TEST_SUITE_P(Cases, Bridging, ::testing::ValuesIn(bridgeCases()),
                         testhost::scenarioName);

// Port 1 cross-connected over neighbour 5000 (outer label 300, inner 500,
// label 400 the way back), port 2 wired to port 3, port 3 to neighbour 5000.
const std::vector<std::string> kConnects = {
    "portvrf add 0 1",
    "neigh4 add 5000 10.0.0.2 02:00:00:00:50:02 1 02:00:00:00:50:01 0",
    "xconnect add 1 0 5000 300 400 500",
    "loconnifc add 2 3",
    "loconnnei add 3 5000",
};

// The port picks the mode under test: 1 is the cross-connect, 2 the wire to port 3, 3 the connect
// to the neighbour, and 0 takes the subinterface and the way back. No row needs a MAC entry, since
// these modes forward without a MAC lookup.
std::vector<Scenario> connectCases() {
    const Bytes arp = between(kA, kBroadcast, 0x0806);
    const Bytes tagged = ether({.dst = kB, .src = kA, .vlans = {10}}, 0x0800, udpPacket());
    Scenario xconnect = received("cross_connect_carries_any_frame_under_two_labels", arp,
                                 {{0, pseudowire(arp, 300, 500)}});
    Scenario xconnectAlone = received("cross_connect_without_its_neighbour_is_dropped", arp, {},
                                      {{Drop::xconnect_no_neighbour, 1}});
    // Keeps the labels and changes just the neighbour to 5999, which is not configured, so the
    // missing neighbour is the sole reason for the drop.
    xconnectAlone.config = {"xconnect add 1 0 5999 300 400 500"};
    Scenario toPort =
        received("local_connect_sends_the_frame_unchanged_out_of_its_port", tagged, {{3, tagged}});
    toPort.port = 2;
    // The first 12 bytes, both MACs, are replaced by those of the neighbour. Everything from the
    // EtherType at byte 12 stays, the TTL of 64 included, as nothing is routed.
    Scenario toNeigh = received("local_connect_to_a_neighbour_rewrites_only_the_macs", kAtoB,
                                {{0, cat({kNeighMacs, Bytes(kAtoB.begin() + 12, kAtoB.end())})}});
    toNeigh.port = 3;
    Scenario toNoNeigh = received("local_connect_without_its_neighbour_is_dropped", kAtoB, {},
                                  {{Drop::loconnnei_no_neighbour, 1}});
    toNoNeigh.port = 3;
    toNoNeigh.config = {"loconnnei add 3 5999"};
    // Port 1 has no "mplspack" line and label 16 is not configured. The frame still goes through,
    // because the connect mode takes it whole before its label would matter.
    Scenario mplsToo = received(
        "cross_connect_takes_mpls_frames_too",
        ether(0x8847, cat({be32(16 << 12 | 0x1ff), udpPacket()})),
        {{0, pseudowire(ether(0x8847, cat({be32(16 << 12 | 0x1ff), udpPacket()})), 300, 500)}});
    Scenario vlanOnConnect =
        received("subinterface_in_connect_mode_has_its_tag_removed", tagged, {{3, kAtoB}});
    vlanOnConnect.port = 0;
    // The tag selects interface 200 and is used up by that, so port 3 sends the plain frame. In
    // the port 2 row the tag selects nothing and stays on.
    vlanOnConnect.config = {"portvlan add 200 0 10", "loconnifc add 200 3"};
    // The way back: label 400 pops, the frame behind it leaves by port 1 with its own MACs.
    Scenario back = received(
        "cross_connect_way_back_sends_the_frame_under_its_label_out_of_the_port",
        ether({.dst = kStranger, .src = kStranger}, 0x8847, mpls({{400}}, tagged)), {{1, tagged}});
    // 13 bytes behind the label are one fewer than the 14 of an Ethernet header, the largest
    // length that must still be dropped.
    Scenario backShort = received("cross_connect_way_back_shorter_than_a_mac_header_is_dropped",
                                  ether(0x8847, mpls({{400}}, pattern(13))), {},
                                  {{Drop::xconnect_carried_short, 1}});
    // These two come from the neighbour's side, port 0, which must accept MPLS before label 400
    // can be looked up.
    for (Scenario *s : {&back, &backShort}) {
        s->port = 0;
        s->config = {"mplspack add 0 1"};
    }
    return {xconnect, xconnectAlone, toPort, toNeigh,  toNoNeigh,
            mplsToo,  vlanOnConnect, back,   backShort};
}

struct Connects : ::testing::TestWithParam<Scenario> {};

TEST_P(Connects, Scenario) { testhost::runScenario(GetParam(), kConnects); }

INSTANTIATE_TEST_SUITE_P(Cases, Connects, ::testing::ValuesIn(connectCases()),
                         testhost::scenarioName);

// ---- counters, report lines, commands ------------------------------------------------

port2vrf_entry *portOf(int32_t port) {
    // Null means that the port has no record at all, which the tests take as proof that a "del"
    // worked; check it before reading any field.
    return static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &port));
}

// Each test starts from a fresh kBridge on top of the five ports, so it may replace or delete
// entries freely. The base set-up has to come first, as the commands need its tables and ports.
struct Bridge : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kBridge)
            run(line);
    }
    // The "bridge_cnt" lines of the table now, as the reporter sends them.
    static std::string reportLines() {
        // Walks the live table, one line per entry in the order of the walk. The comparisons below
        // depend on that order: A, B, C, D.
        return testhost::reportText([] { table_walk(&bridge_table, doStatRound_bridge, 0); });
    }
};

TEST_F(Bridge, EntryCountersMoveOnlyForTheMacsThatWereFound) {
    Bytes toB = between(kA, kB), fromStranger = between(kStranger, kB);
    send(toB);
    send(toB);
    send(fromStranger); // punted before its destination is looked up
    send(between(kA, kStranger));
    // A's packRx counts all three frames it sent; B's packTx only the two that reached it.
    auto line = [](const char *mac, size_t rx, size_t tx) {
        // Bytes are full frames here, Ethernet header included, so A's line ends in "3 180 0 0"
        // and B's in "0 0 2 120".
        size_t len = 60; // each frame's length
        return "bridge_cnt 7 " + std::string(mac) + " " + std::to_string(rx) + " " +
               std::to_string(rx * len) + " " + std::to_string(tx) + " " +
               std::to_string(tx * len) + "\r\n";
    };
    ASSERT_EQ(toB.size(), 60u);
    EXPECT_EQ(reportLines(), line("02:00:00:00:00:0a", 3, 0) + line("02:00:00:00:00:0b", 0, 2) +
                                 line("02:00:00:00:00:0c", 0, 0) + line("02:00:00:00:00:0d", 0, 0));
    // Adding an existing entry again starts its counters over; "del" makes the MAC unknown.
    run("bridgemac add 7 02:00:00:00:00:0a 1");
    // A's line with four zeros is exactly 40 characters: 13 for "bridge_cnt 7 ", 17 for the MAC, 8
    // for the counters and 2 for the line end. Counters that had not restarted would change the
    // text within that range.
    EXPECT_EQ(reportLines().substr(0, 40), line("02:00:00:00:00:0a", 0, 0));
    run("bridgemac del 7 02:00:00:00:00:0b 0");
    auto out = send(toB);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    // Two, because the frame from A to the stranger above already counted once at this site; the
    // second comes from B being deleted.
    EXPECT_EQ(dropStat[int32_t(Drop::bridge_unknown_destination)], 2);
}

// B's entry turned into each tunnel kind keeps its nexthop 0, which names no neighbour.
TEST_F(Bridge, TunnelKindsWithoutTheirNeighbourAndUnknownKindsDropAtTheirSites) {
    // The tunnel kinds share one drop site, as they fail at the same missing neighbour. 0 and 9
    // are values that no destination kind uses and must end at the other site.
    const std::pair<int32_t, Drop> kinds[] = {
        {BRIDGE_VXLAN, Drop::bridge_no_neighbour},
        {BRIDGE_PCKOUDP, Drop::bridge_no_neighbour},
        {BRIDGE_SRETH, Drop::bridge_no_neighbour},
        {BRIDGE_ETHERIP, Drop::bridge_no_neighbour},
        {BRIDGE_EOIP, Drop::bridge_no_neighbour},
        {0, Drop::bridge_unknown_kind},
        {9, Drop::bridge_unknown_kind},
    };
    for (const auto &[kind, site] : kinds) {
        SCOPED_TRACE(kind);
        // The table key is the bridge, then the low 32 bits of the MAC, then its high 16:
        // 02:00:00:00:00:0b splits into 0x0000000b and 0x0200.
        const int32_t key[3] = {7, int32_t(0x0000000b), int32_t(0x0200)};
        // Works on a copy and adds it again under the same key, which replaces the entry. Each
        // round thus starts from the entry the previous round left, with only `cmd` changing.
        bridge_entry e = *static_cast<bridge_entry *>(hasht_find(&bridge_table, key));
        e.cmd = kind;
        table_add(&bridge_table, &e);
        // The sites repeat between rounds and dropStat is not cleared, so each round checks the
        // difference.
        int32_t before = dropStat[int32_t(site)];
        EXPECT_TRUE(send(kAtoB).empty());
        EXPECT_EQ(dropStat[int32_t(site)], before + 1);
    }
}

TEST_F(Bridge, DestinationOnABundlePicksTheMemberFromBothMacs) {
    const Mac far = mac("02:00:00:12:34:56");
    // Folds 32 bits to 4 by XORing halves three times, giving a slot from 0 to 15. It repeats the
    // expected calculation independently, so it must change along with the hash that the bundle
    // code uses.
    auto fold = [](uint32_t h) {
        uint32_t v = (h & 0xffff) ^ (h >> 16), w = (v & 0xff) ^ (v >> 8);
        return (w & 0x0f) ^ (w >> 4);
    };
    auto macHash = [](const Mac &m) {
        return uint32_t(m[0]) << 8 ^ m[1] ^ (uint32_t(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5]);
    };
    // A hashes to 0x020a, which folds to 8, and the far MAC to 0x00123656, which folds to 5.
    // Together they give 0x0012345c and slot 13.
    uint32_t slot = fold(macHash(kA) ^ macHash(far));
    // Either MAC alone would pick another slot.
    ASSERT_NE(slot, fold(macHash(kA)));
    ASSERT_NE(slot, fold(macHash(far)));
    // Slot 13 alone leads to port 2 and the other fifteen to port 3, so a frame leaving by port 2
    // shows that exactly this slot was chosen.
    for (uint32_t s = 0; s < 16; s++)
        run("portbundle add 300 " + std::to_string(s) + (s == slot ? " 2" : " 3"));
    run("bridgemac add 7 02:00:00:12:34:56 300");
    auto out = send(between(kA, far));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
}

TEST_F(Bridge, ModeCommandsDelRemoveThePortRecordAndModesReplaceEachOther) {
    run("portbridge del 1 7");
    EXPECT_EQ(portOf(1), nullptr);
    EXPECT_TRUE(send(kAtoB).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::ingress_ipv4_no_record)], 1);
    // Each mode command leaves routing and bridging: a routed port turned
    // into a local connect and back has no bridge left.
    run("portvrf add 1 1");
    // Set while the port is still routed, so that the check below can tell whether the option
    // outlives the next mode command.
    run("tcpmss4in add 1 1300");
    run("loconnifc add 1 2");
    port2vrf_entry *rec = portOf(1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->cmd, PORT_MODE_LOCONNIFC);
    EXPECT_EQ(rec->vrf, 0);
    EXPECT_EQ(rec->target, 2);
    EXPECT_EQ(rec->tcpmss4in, 1300); // options survive a change of mode
    auto out = send(kAtoB);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    for (const char *del :
         {"loconnifc del 1 2", "loconnnei del 1 5000", "xconnect del 1 0 0 0 0 0"}) {
        // The record is made by "loconnnei" each time and then removed by the "del" of each mode
        // in turn, with arguments that need not match. A "del" thus removes the port's record
        // whichever mode it is in.
        SCOPED_TRACE(del);
        run("loconnnei add 1 5000");
        run(del);
        EXPECT_EQ(portOf(1), nullptr);
    }
}

// "xconnect" and "bridgelabel" keep their labels in the label table, with
// the port or bridge; "del" takes the label away with the port record.
TEST_F(Bridge, CrossConnectAndBridgeLabelsComeAndGoWithTheirCommands) {
    auto label = [](int32_t l) { return static_cast<mpls_entry *>(hasht_find(&mpls_table, &l)); };
    // Without MPLS on port 0 the last frame of this test would not get as far as the label lookup
    // whose drop site is checked.
    run("mplspack add 0 1");
    run("xconnect add 3 0 5000 300 400 500");
    run("bridgelabel add 7 600");
    ASSERT_NE(label(400), nullptr);
    EXPECT_EQ(label(400)->cmd, MPLS_XCONNECT);
    // 400 is the label of the way back, so its entry names the port to send from. For a bridge
    // label the same field holds the bridge number, 7.
    EXPECT_EQ(label(400)->port, 3);
    ASSERT_NE(label(600), nullptr);
    EXPECT_EQ(label(600)->cmd, MPLS_BRIDGE);
    EXPECT_EQ(label(600)->port, 7);
    run("xconnect del 3 0 5000 300 400 500");
    run("bridgelabel del 7 600");
    EXPECT_EQ(label(400), nullptr);
    EXPECT_EQ(label(600), nullptr);
    // Port 3 was bridged before the cross-connect took it over. Deleting the cross-connect does
    // not bring the bridging back: the record is gone.
    EXPECT_EQ(portOf(3), nullptr);
    EXPECT_TRUE(send(ether(0x8847, mpls({{400}}, kAtoB)), 0).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::mpls_no_label)], 1);
}

// The pseudowire and transparent Ethernet layers as tshark reads them: two
// labels (the outer without, the inner with bottom of stack, both TTL 255),
// and right behind them the carried frame's own MACs, no control word.
TEST_F(Bridge, PseudowireAndRoutedMacLayersAsTsharkReadsThem) {
    Bytes toC = between(kA, kC), toD = between(kA, kD);
    auto vpls = send(toC), routed = send(toD);
    // Must follow the first two sends' setup in bridge mode and comes before the third: it takes
    // port 2 out of the bridge, so the same frame that left as transparent Ethernet now leaves
    // under labels 300 and 500.
    run("xconnect add 2 0 5000 300 400 500");
    auto xconnect = send(toD, 2);
    ASSERT_EQ(vpls.size(), 1u);
    ASSERT_EQ(routed.size(), 1u);
    ASSERT_EQ(xconnect.size(), 1u);
    // Nothing in an MPLS label says what it carries, so tshark is told to read the payload of
    // inner labels 200 and 500 as Ethernet without a control word. Repeated fields come back
    // outermost first, hence the neighbour's MACs before the carried ones.
    auto layers = dissect::tshark(
        {vpls[0].bytes, routed[0].bytes, xconnect[0].bytes},
        {"eth.dst", "eth.src", "mpls.label", "mpls.bottom", "mpls.ttl", "ip.src", "ip.ttl"},
        {"mpls.label==200,pwethnocw", "mpls.label==500,pwethnocw"});
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].protocols, "eth:ethertype:mpls:eth:ethertype:ip:udp:data");
    EXPECT_EQ(layers[0]["eth.dst"], (dissect::Values{"02:00:00:00:50:02", "02:00:00:00:00:0c"}));
    EXPECT_EQ(layers[0]["eth.src"], (dissect::Values{"02:00:00:00:50:01", "02:00:00:00:00:0a"}));
    EXPECT_EQ(layers[0]["mpls.label"], (dissect::Values{"100", "200"}));
    EXPECT_EQ(layers[0]["mpls.bottom"], (dissect::Values{"0", "1"}));
    EXPECT_EQ(layers[0]["mpls.ttl"], (dissect::Values{"255", "255"}));
    EXPECT_EQ(layers[0]["ip.ttl"], (dissect::Values{"64"})); // the carried packet is not routed
    EXPECT_EQ(layers[1].protocols, "eth:ethertype:eth:ethertype:ip:udp:data");
    EXPECT_EQ(layers[1]["eth.dst"], (dissect::Values{"02:00:00:00:50:02", "02:00:00:00:00:0d"}));
    EXPECT_EQ(layers[1]["ip.src"], (dissect::Values{"10.1.0.1"}));
    EXPECT_EQ(layers[2]["mpls.label"], (dissect::Values{"300", "500"}));
    EXPECT_EQ(layers[2]["mpls.bottom"], (dissect::Values{"0", "1"}));
    EXPECT_EQ(layers[2]["eth.dst"], (dissect::Values{"02:00:00:00:50:02", "02:00:00:00:00:0d"}));
}

// The SRv6 end point that ends in a bridge (route kind 8): the Ethernet frame
// behind the outer IPv6 header is switched in the route's bridge.
TEST_F(Bridge, SidRouteToABridgeSwitchesTheCarriedFrame) {
    // Also gives VRF 1 an IPv6 route table, which the lookup below needs. The /128 added to it by
    // hand is more specific than this /32 and so wins for its one address.
    run("myaddr6 add 2001:db8::/32 0 1");
    int32_t vrf = 1;
    auto *rec = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &vrf));
    ASSERT_NE(rec, nullptr);
    rou6_entry sid{};
    sid.msk = 128;
    // The address is held as four 32-bit words, most significant first: words 0 and 3 spell
    // 2001:db8::77, and the two between stay zero from the initialiser.
    sid.addr[0] = 0x20010db8, sid.addr[3] = 0x77;
    sid.cmd = ROUTE_BRIDGESRV;
    sid.target = 7;
    tree_add(&rec->rou, &sid);
    Bytes outer = ether({.dst = mac("02:00:00:00:50:01")}, 0x86DD,
                        ipv6({.dst = "2001:db8::77", .next = 143}, kInner));
    // Sent into port 0 because that port is in VRF 1, where the route was added. Next header 143
    // announces an Ethernet frame behind the outer header.
    auto out = send(outer, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[0].bytes, kInner);
    // Too short to carry a MAC header behind the outer header.
    outer = ether(0x86DD, ipv6({.dst = "2001:db8::77", .next = 143}, pattern(13)));
    EXPECT_TRUE(send(outer, 0).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::bridge_carried_short)], 1);
}

} // namespace
