// Label switching as a peer sees it: labelled frames in, frames out whose
// label stacks tshark reads, and the drop sites of every frame that ends.
// Label imposition for labelled routes and labelled neighbours, the label
// table's commands and counters.
#include <gtest/gtest.h>

#include <map>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dissect::Values;
using frames::Bytes;
using frames::Label;
using testhost::Scenario;
using vantl::Drop;

namespace {

// Ports count from 0, so port 4 is the last of the five that Wire starts. The command strings
// below write port numbers as literals ("mplspack add 1 1", the "2 2" of labsnei), so changing one
// of these constants also means changing those strings.
constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

// The routed ports of dataplane.h (neighbour 5000 behind port 2 carries
// 10.9.0.0/16 and 2001:db8:9::/48) with MPLS accepted on port 1; neighbour
// 6000 pushes three labels (innermost 101, then 102, 103), 6001 none.
std::vector<std::string> labelConfig() {
    // A copy, so the shared base list stays as it is for other users. The lines added here only
    // set up MPLS on port 1 and the two labelled neighbours; the routes and labels that use them
    // come from each case's own config, which has to run afterwards.
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line : {
             "mplspack add 1 1",
             "labsnei add 6000 02:00:00:00:60:02 1 02:00:00:00:60:01 2 2 3 101 102 103",
             "labsnei add 6001 02:00:00:00:61:02 1 02:00:00:00:61:01 2 2 0",
         })
        lines.push_back(line);
    return lines;
}

Bytes udp4(const std::string &dst = "10.9.1.1", uint8_t ttl = 64) {
    return frames::ipv4({.dst = dst, .ttl = ttl}, frames::udp(1000, 53, frames::pattern(8)));
}

Bytes udp6(const std::string &dst = "2001:db8:9::1", uint8_t hop = 64) {
    return frames::ipv6({.dst = dst, .hop = hop}, frames::udp(1000, 53, frames::pattern(8)));
}

// With `bottom` false the last entry keeps its S bit clear, so the stack announces a further entry
// where the frame already ends. The cases for mpls_no_bottom_of_stack are built this way.
Bytes labelled(const std::vector<Label> &stack, const Bytes &payload, bool bottom = true) {
    return frames::ether(0x8847, frames::mpls(stack, payload, bottom));
}

// ---- what leaves, as tshark reads it --------------------------------------------------

// One frame in on port 1 (labelled or routed), one frame out, and the fields
// tshark must find in it; a field expected empty must be absent.
struct WireCase {
    // Doubles as the googletest parameter name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    std::string name;
    std::vector<std::string> config;
    Bytes frame;
    int32_t port = kOut;
    std::map<std::string, Values> fields;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WireCase. Without it a failing case would be printed as a dump of the object's bytes instead of
// its name.
void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }

// Neighbour 5000's MAC pair on a frame that carries `type` right behind it.
std::map<std::string, Values> toNeighbour5000(const std::string &type) {
    // Checking eth.type together with the MAC pair shows that nothing, such as a VLAN tag, sits
    // between the addresses and the payload type. 0x8847 means labels are left on the frame,
    // 0x0800 or 0x86dd that it leaves as bare IP.
    return {{"eth.dst", {"02:00:00:00:02:02"}},
            {"eth.src", {"02:00:00:00:02:01"}},
            {"eth.type", {type}}};
}

// Merges two expectation maps. `base` is taken by value, so the caller's map is untouched, and on
// a shared key the value from `more` wins.
std::map<std::string, Values> with(std::map<std::string, Values> base,
                                   const std::map<std::string, Values> &more) {
    for (const auto &[k, v] : more)
        base[k] = v;
    return base;
}

// Each row runs on top of labelConfig(). Values are listed in wire order, outermost entry first.
// The TTL drops once per passage, not once per popped entry: in the first row 64 arrives on label
// 100, replaces the 9 of label 200 and leaves as 63, and a hundred popped entries with TTL 64
// still give an IP TTL of 63. A plain swap leaves the IP TTL alone, while routing the popped
// payload writes the lowered value into it, and an IP TTL already below the label's counts from
// its own value, as 20 becomes 19.
const std::vector<WireCase> kWire = {
    // Label 100 pops (its TTL goes into the entry below), label 200 swaps to 300.
    {.name = "pop_over_swap_leaves_one_entry_with_the_second_entrys_class",
     .config = {"mylabel4 add 100 1", "label4 add 200 5000 x 300"},
     .frame = labelled({{100, 64, 0}, {200, 9, 5}}, udp4()),
     .fields = with(toNeighbour5000("0x8847"), {{"mpls.label", {"300"}},
                                                {"mpls.ttl", {"63"}},
                                                {"mpls.bottom", {"1"}},
                                                {"mpls.exp", {"5"}},
                                                {"ip.ttl", {"64"}}})},
    {.name = "ttl_three_leaves_with_two",
     .config = {"label4 add 200 5000 x 300"},
     .frame = labelled({{200, 3}}, udp4()),
     .fields = {{"mpls.label", {"300"}}, {"mpls.ttl", {"2"}}}},
    {.name = "swap_above_another_entry_keeps_s_clear",
     .config = {"label4 add 200 5000 x 300"},
     .frame = labelled({{200, 64, 1}, {55, 9, 2}}, udp4()),
     .fields = {{"mpls.label", {"300", "55"}},
                {"mpls.ttl", {"63", "9"}},
                {"mpls.bottom", {"0", "1"}},
                {"mpls.exp", {"1", "2"}}}},
    {.name = "unlabel6_at_the_bottom_sends_the_bare_ipv6_packet_hop_limit_unchanged",
     .config = {"unlabel6 add 200 5000"},
     .frame = labelled({{200, 30}}, udp6()),
     .fields = with(toNeighbour5000("0x86dd"),
                    {{"mpls.label", {}}, {"ipv6.hlim", {"64"}}, {"ipv6.dst", {"2001:db8:9::1"}}})},
    {.name = "unlabel4_at_the_bottom_sends_the_bare_ipv4_packet_ttl_unchanged",
     .config = {"unlabel4 add 200 5000"},
     .frame = labelled({{200, 30}}, udp4()),
     .fields = with(toNeighbour5000("0x0800"), {{"mpls.label", {}}, {"ip.ttl", {"64"}}})},
    {.name = "unlabel_above_another_entry_hands_it_the_decremented_ttl",
     .config = {"unlabel4 add 200 5000"},
     .frame = labelled({{200, 30}, {77, 9}}, udp4()),
     .fields = with(toNeighbour5000("0x8847"),
                    {{"mpls.label", {"77"}}, {"mpls.ttl", {"29"}}, {"mpls.bottom", {"1"}}})},
    {.name = "vpnlabel_at_the_bottom_inner_keeps_s_outer_clears_it",
     .config = {"vpnlabel4 add 200 5000 x 1000 2000"},
     .frame = labelled({{200, 64, 3}}, udp4()),
     .fields = {{"mpls.label", {"1000", "2000"}},
                {"mpls.bottom", {"0", "1"}},
                {"mpls.ttl", {"63", "63"}},
                {"mpls.exp", {"3", "3"}}}},
    {.name = "vpnlabel_above_another_entry_keeps_its_clear_s",
     .config = {"vpnlabel6 add 200 5000 x 1000 2000"},
     .frame = labelled({{200, 64, 0}, {55, 9, 0}}, udp6()),
     .fields = {{"mpls.label", {"1000", "2000", "55"}}, {"mpls.bottom", {"0", "0", "1"}}}},
    // VRF 2 routes what the receiving port's VRF 1 has no route for.
    {.name = "mylabel4_at_the_bottom_routes_the_payload_in_its_vrf",
     .config = {"mylabel4 add 100 2", "route4 add 10.12.0.0 16 5000 x 2"},
     .frame = labelled({{100, 9}}, udp4("10.12.1.1", 20)),
     .fields = with(toNeighbour5000("0x0800"),
                    {{"mpls.label", {}}, {"ip.ttl", {"19"}}, {"ip.dst", {"10.12.1.1"}}})},
    {.name = "mylabel6_at_the_bottom_routes_the_payload_in_its_vrf",
     .config = {"mylabel6 add 100 2", "route6 add 2001:db8:12:: 48 5000 x 2"},
     .frame = labelled({{100, 9}}, udp6("2001:db8:12::1", 20)),
     .fields = with(toNeighbour5000("0x86dd"), {{"mpls.label", {}}, {"ipv6.hlim", {"19"}}})},
    // Reserved values get no special treatment: the table's entry decides.
    {.name = "label_0_follows_its_table_entry",
     .config = {"mylabel4 add 0 1"},
     .frame = labelled({{0}}, udp4()),
     .fields = with(toNeighbour5000("0x0800"), {{"ip.ttl", {"63"}}})},
    {.name = "label_3_follows_its_table_entry",
     .config = {"label4 add 3 5000 x 16"},
     .frame = labelled({{3}}, udp4()),
     .fields = {{"mpls.label", {"16"}}}},
    {.name = "hundred_entries_popped_then_routed",
     .config = {"mylabel4 add 100 1"},
     .frame = labelled(std::vector<Label>(100, {100, 64}), udp4()),
     .fields = with(toNeighbour5000("0x0800"), {{"mpls.label", {}}, {"ip.ttl", {"63"}}})},
    // Label imposition on routed packets; "mplsttl4 ... 0" makes it TTL 255.
    {.name = "labroute4_pushes_the_decremented_ip_ttl",
     .config = {"labroute4 add 10.7.0.0 16 5000 x 1 500", "mplsttl4 add 1 1"},
     .frame = frames::ether(0x0800, udp4("10.7.0.1", 20)),
     .fields = with(toNeighbour5000("0x8847"), {{"mpls.label", {"500"}},
                                                {"mpls.ttl", {"19"}},
                                                {"mpls.bottom", {"1"}},
                                                {"mpls.exp", {"0"}},
                                                {"ip.ttl", {"19"}}})},
    {.name = "labroute4_on_a_port_with_mplsttl4_0_pushes_ttl_255",
     .config = {"labroute4 add 10.7.0.0 16 5000 x 1 500", "mplsttl4 add 1 0"},
     .frame = frames::ether(0x0800, udp4("10.7.0.1", 20)),
     .fields = {{"mpls.label", {"500"}}, {"mpls.ttl", {"255"}}, {"ip.ttl", {"19"}}}},
    {.name = "vpnroute4_pushes_two_entries_with_the_same_ttl_outer_without_s",
     .config = {"vpnroute4 add 10.7.0.0 16 5000 x 1 600 700"},
     .frame = frames::ether(0x0800, udp4("10.7.0.1", 20)),
     .fields = {{"mpls.label", {"600", "700"}},
                {"mpls.ttl", {"19", "19"}},
                {"mpls.bottom", {"0", "1"}}}},
    {.name = "labroute6_pushes_the_decremented_hop_limit",
     .config = {"labroute6 add 2001:db8:7:: 48 5000 x 1 500"},
     .frame = frames::ether(0x86DD, udp6("2001:db8:7::1", 20)),
     .fields = with(toNeighbour5000("0x8847"),
                    {{"mpls.label", {"500"}}, {"mpls.ttl", {"19"}}, {"ipv6.hlim", {"19"}}})},
    {.name = "vpnroute6_on_a_port_with_mplsttl6_0_pushes_ttl_255",
     .config = {"vpnroute6 add 2001:db8:7:: 48 5000 x 1 600 700", "mplsttl6 add 1 0"},
     .frame = frames::ether(0x86DD, udp6("2001:db8:7::1", 20)),
     .fields = {{"mpls.label", {"600", "700"}},
                {"mpls.ttl", {"255", "255"}},
                {"mpls.bottom", {"0", "1"}}}},
    // Labelled neighbours: innermost label from token 9 on, TTL 255, class 0.
    {.name = "labelled_neighbour_with_no_labels_sends_the_payload_under_its_own_type",
     .config = {"route4 add 10.8.0.0 16 6001 x 1"},
     .frame = frames::ether(0x0800, udp4("10.8.0.1")),
     .fields = {{"eth.dst", {"02:00:00:00:61:02"}},
                {"eth.type", {"0x0800"}},
                {"mpls.label", {}},
                {"ip.ttl", {"63"}}}},
    {.name = "labelled_neighbour_pushes_three_labels_s_on_the_innermost_over_ip",
     .config = {"route4 add 10.8.0.0 16 6000 x 1"},
     .frame = frames::ether(0x0800, udp4("10.8.0.1")),
     .fields = {{"eth.dst", {"02:00:00:00:60:02"}},
                {"eth.src", {"02:00:00:00:60:01"}},
                {"mpls.label", {"103", "102", "101"}},
                {"mpls.bottom", {"0", "0", "1"}},
                {"mpls.ttl", {"255", "255", "255"}},
                {"mpls.exp", {"0", "0", "0"}},
                {"ip.ttl", {"63"}}}},
    {.name = "labelled_neighbour_over_an_mpls_payload_sets_no_s",
     .config = {"label4 add 200 6000 x 300"},
     .frame = labelled({{200, 64, 4}}, udp4()),
     .fields = {{"mpls.label", {"103", "102", "101", "300"}},
                {"mpls.bottom", {"0", "0", "0", "1"}},
                {"mpls.ttl", {"255", "255", "255", "63"}},
                {"mpls.exp", {"0", "0", "0", "4"}}}},
    {.name = "labelled_neighbour_pushes_all_ten_labels_in_token_order",
     .config = {"labsnei add 6010 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 10 "
                "1 2 3 4 5 6 7 8 9 10",
                "route6 add 2001:db8:8:: 48 6010 x 1"},
     .frame = frames::ether(0x86DD, udp6("2001:db8:8::1")),
     .fields = {{"mpls.label", {"10", "9", "8", "7", "6", "5", "4", "3", "2", "1"}},
                {"mpls.bottom", {"0", "0", "0", "0", "0", "0", "0", "0", "0", "1"}},
                {"ipv6.hlim", {"63"}}}},
};

struct Wire : ::testing::TestWithParam<WireCase> {};

// Sends one frame through a freshly started library and compares what leaves with the fields of
// the case. The keys of `fields` drive both the request to tshark and the comparison, so a field
// that is not listed is not checked at all.
TEST_P(Wire, LeavesAsTsharkReadsIt) {
    const WireCase &k = GetParam();
    // State from the previous parameter has to go first: the sent frames, tables and counters
    // belong to the process, not to this test's object.
    testhost::reset();
    testhost::startLibrary(5, kCpu);
    // Leaves ample punt allowance, so a frame sent to the CPU by mistake shows up in `sent` and
    // fails the port check, rather than disappearing through the rate limit.
    punts = 100;
    testhost::Context c;
    // Base lines run before the case's own, so a case can build on the neighbours and VRFs set up
    // there or replace one of its settings.
    for (const std::vector<std::string> &lines : {labelConfig(), k.config})
        for (const std::string &line : lines)
            testhost::command(c, line);
    c.receive(kIn, k.frame);
    const auto &sent = testhost::host().sent;
    // Must be an ASSERT, since the lines below index sent[0]. It also catches a frame that was
    // both forwarded and punted, or sent twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, k.port);
    // The lambda is called on the spot and collects the field names from the map's keys.
    auto d = dissect::tshark({sent[0].bytes}, [&] {
        std::vector<std::string> names;
        for (const auto &[name, values] : k.fields)
            names.push_back(name);
        // Names whose expected value is empty are requested too; otherwise their absence would
        // prove nothing, as tshark would never have been asked for them.
        return names;
    }());
    ASSERT_EQ(d.size(), 1u);
    // tshark adds a "malformed" layer to the protocol list when it cannot parse a packet. A wrong
    // S bit or a cut payload can show up here even when the listed fields happen to match.
    EXPECT_EQ(d[0].protocols.find("malformed"), std::string::npos) << d[0].protocols;
    // An expected {} compares equal only if tshark found no such field, which is how the unlabel
    // cases prove that no label entry is left.
    for (const auto &[name, values] : k.fields)
        EXPECT_EQ(d[0][name], values) << name << " in " << d[0].protocols;
}

INSTANTIATE_TEST_SUITE_P(Labels, Wire, ::testing::ValuesIn(kWire),
                         [](const auto &info) { return info.param.name; });

// ---- frames that end: punts and drop sites --------------------------------------------------

Bytes etherOf(const Bytes &stackAndPayload) { return frames::ether(0x8847, stackAndPayload); }

// Builds the expectation for a frame that is dropped: one hit at `site`, one drop on the receiving
// port and no `.out` frame. `countedAsMpls` is false for a port that does not accept MPLS, because
// that frame is turned away before the port's MPLS counter moves; a missing or truncated label is
// found later and still counts as an MPLS frame.
Scenario ends(const std::string &name, std::vector<std::string> config, const Bytes &frame,
              Drop site, bool countedAsMpls = true) {
    return {.name = name,
            .config = std::move(config),
            .frame = frame,
            .sites = {{site, 1}},
            .counters = {{kIn, &iface_stat::packDr, 1},
                         {kIn, &iface_stat::packMpls, countedAsMpls ? 1u : 0u}}};
}

// The punt of `frame` arriving on port 1, counted at `site`.
Scenario punted(const std::string &name, std::vector<std::string> config, const Bytes &frame,
                Drop site) {
    // The drop site counts one here as well, yet packDr stays 0: a frame that reaches the CPU is
    // not a lost frame. The expected output carries the frame as it arrived, with its labels and
    // TTL unchanged.
    return {.name = name,
            .config = std::move(config),
            .frame = frame,
            .out = {{kCpu, testhost::puntFrame(kIn, frame)}},
            .sites = {{site, 1}},
            .counters = {{kIn, &iface_stat::packDr, 0}}};
}

// The boundaries matter most here. TTL 2 is punted while 3 is forwarded in kWire, since the
// lowered value must still be above 1. A hundred entries without a bottom end as
// mpls_no_bottom_of_stack, but two hundred proper ones hit the parse bound, so that bound lies
// between the two. In the last row the punt is no longer the received frame: the label is gone,
// the type is 0x0800 and the TTL is already 63.
const std::vector<Scenario> kEnds = {
    ends("port_without_mplspack_drops_labels_in_the_table",
         {"mplspack add 1 0", "label4 add 200 5000 x 300"}, labelled({{200}}, udp4()),
         Drop::ingress_mpls_not_accepted, false),
    ends("label_without_entry", {}, labelled({{200}}, udp4()), Drop::mpls_no_label),
    ends("reserved_label_without_entry", {}, labelled({{3}}, udp4()), Drop::mpls_no_label),
    ends("deleted_label", {"label4 add 200 5000 x 300", "label4 del 200"},
         labelled({{200}}, udp4()), Drop::mpls_no_label),
    punted("ttl_two_is_punted", {"label4 add 200 5000 x 300"}, labelled({{200, 2}}, udp4()),
           Drop::mpls_ttl_expired),
    punted("ttl_zero_is_punted", {"label4 add 200 5000 x 300"}, labelled({{200, 0}}, udp4()),
           Drop::mpls_ttl_expired),
    punted("cpulabel_hands_the_frame_to_the_control_plane", {"cpulabel add 200"},
           labelled({{200}}, udp4()), Drop::mpls_to_cpu),
    ends("no_entry_behind_the_type", {}, etherOf({}), Drop::mpls_label_truncated),
    ends("one_byte_of_an_entry", {}, etherOf({0x00}), Drop::mpls_label_truncated),
    ends("two_bytes_of_an_entry", {}, etherOf({0x00, 0xc8}), Drop::mpls_label_truncated),
    ends("three_bytes_of_an_entry", {}, etherOf({0x00, 0xc8, 0x01}), Drop::mpls_label_truncated),
    ends("popped_entry_over_three_bytes", {"mylabel4 add 100 1"},
         etherOf(frames::cat({frames::mpls({{100}}, {}, false), {0x00, 0xc8, 0x01}})),
         Drop::mpls_label_truncated),
    ends("stack_without_bottom_to_the_frames_end", {"mylabel4 add 100 1"},
         labelled(std::vector<Label>(5, {100}), {}, false), Drop::mpls_no_bottom_of_stack),
    ends("hundred_entries_without_bottom", {"mylabel4 add 100 1"},
         labelled(std::vector<Label>(100, {100}), {}, false), Drop::mpls_no_bottom_of_stack),
    ends("unlabel_above_a_missing_entry", {"unlabel4 add 100 5000"}, labelled({{100}}, {}, false),
         Drop::mpls_no_bottom_of_stack),
    ends("stack_deeper_than_the_parse_bound", {"mylabel4 add 100 1"},
         labelled(std::vector<Label>(200, {100}), udp4()), Drop::mpls_stack_too_deep),
    ends("swap_to_a_missing_neighbour", {"label4 add 200 7777 x 300"}, labelled({{200}}, udp4()),
         Drop::mpls_no_neighbour),
    ends("unlabel_to_a_missing_neighbour", {"unlabel6 add 200 7777"}, labelled({{200}}, udp6()),
         Drop::mpls_no_neighbour),
    ends("vpnlabel_to_a_missing_neighbour", {"vpnlabel4 add 200 7777 x 1 2"},
         labelled({{200}}, udp4()), Drop::mpls_no_neighbour),
    {.name = "labroute_to_a_missing_neighbour",
     .config = {"labroute4 add 10.7.0.0 16 7777 x 1 500"},
     .frame = frames::ether(0x0800, udp4("10.7.0.1")),
     .sites = {{Drop::mpls_route_no_neighbour, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}, {kIn, &iface_stat::packIpv4, 1}}},
    {.name = "popped_payload_without_a_route_is_punted_as_ip",
     .config = {"mylabel4 add 100 1"},
     .frame = labelled({{100}}, udp4("10.99.0.1")),
     .out = {{kCpu, testhost::puntFrame(kIn, frames::ether(0x0800, udp4("10.99.0.1", 63)))}},
     .sites = {{Drop::ipv4_no_route, 1}}},
};

struct Ends : ::testing::TestWithParam<Scenario> {};

// The labelConfig() lines have to take effect before the scenario's own: the "mplspack add 1 0" of
// the first row would otherwise be undone by the "mplspack add 1 1" of the base.
TEST_P(Ends, AtTheirSites) { testhost::runScenario(GetParam(), labelConfig()); }

INSTANTIATE_TEST_SUITE_P(Labels, Ends, ::testing::ValuesIn(kEnds), testhost::scenarioName);

// ---- the table, its counters, and actions no command makes yet ------------------------------

struct LabelTable : testhost::RoutedPorts {
    // The base SetUp has to come first, as run() needs the library and context it prepares. Unlike
    // Wire and Ends, this fixture does not load labelConfig(), so neighbours 6000 and 6001 do not
    // exist here.
    void SetUp() override {
        RoutedPorts::SetUp();
        run("mplspack add 1 1");
    }
    // Returns the live table record, or null when the label has no entry. The tests look it up
    // again after each command instead of keeping the pointer, because adding and deleting change
    // the table.
    static mpls_entry *label(int32_t l) {
        return static_cast<mpls_entry *>(hasht_find(&mpls_table, &l));
    }
    static neigh_entry *neighbour(int32_t id) {
        return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
    }
};

// Each command fills only some fields, and the expected zeros check that the others are left
// clear. In "label6 add 12 4101 ignored 99" the word after the neighbour is skipped, so 99 lands
// in `swap`; the VPN form puts its second label, 97, in `label2`.
TEST_F(LabelTable, CommandsWriteTheEntriesTheirTokensName) {
    run("mylabel6 add 10 7");
    run("unlabel4 add 11 4100");
    run("label6 add 12 4101 ignored 99");
    run("vpnlabel4 add 13 4102 ignored 98 97");
    run("cpulabel add 14");
    struct Expect {
        int32_t label, cmd, ip, vrf, nexthop, swap, label2;
    } expected[] = {{10, MPLS_ROUTE, 6, 7, 0, 0, 0},
                    {11, MPLS_UNLABEL, 4, 0, 4100, 0, 0},
                    {12, MPLS_SWAP, 6, 0, 4101, 99, 0},
                    {13, MPLS_VPN, 4, 0, 4102, 98, 97},
                    {14, MPLS_CPU, 0, 0, 0, 0, 0}};
    for (const Expect &x : expected) {
        SCOPED_TRACE(x.label);
        mpls_entry *e = label(x.label);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cmd, x.cmd);
        EXPECT_EQ(e->ip, x.ip);
        EXPECT_EQ(e->vrf, x.vrf);
        EXPECT_EQ(e->nexthop, x.nexthop);
        EXPECT_EQ(e->swap, x.swap);
        EXPECT_EQ(e->label2, x.label2);
        // None of these five commands gives an entry a flood list, so the pointer must stay null.
        EXPECT_EQ(e->flood.elems, nullptr);
    }
    run("label6 del 12");
    EXPECT_EQ(label(12), nullptr);
    // Five entries were added and one deleted. The count shows that "del" took only the entry it
    // named.
    EXPECT_EQ(mpls_table.count, 4);
}

// Bytes are counted over the whole received frame, Ethernet header and label included: 14 + 4 + 20
// + 8 + 8 = 54 per frame, so 162 for three.
TEST_F(LabelTable, FramesCountInTheirEntryAndPortAndReaddingResetsThem) {
    run("label4 add 200 5000 x 300");
    Bytes in = labelled({{200}}, udp4());
    for (int i = 0; i < 3; i++)
        send(in);
    EXPECT_EQ(label(200)->pack, 3u);
    EXPECT_EQ(label(200)->byte, 3 * in.size());
    EXPECT_EQ(ifaceStat[kIn]->packMpls, 3u);
    EXPECT_EQ(ifaceStat[kIn]->byteMpls, 3 * in.size());
    EXPECT_EQ(ifaceStat[kOut]->packTx, 3u);
    // Adding an existing label replaces its record, so the new target comes with counters at zero.
    run("label4 add 200 5000 x 301");
    EXPECT_EQ(label(200)->pack, 0u);
    EXPECT_EQ(label(200)->swap, 301);
}

// Entries only a host writing the table directly can make.
TEST_F(LabelTable, UnknownActionsAndPayloadTypesDropAtTheirSites) {
    struct Case {
        int32_t cmd, ip;
        Drop site;
    } cases[] = {{0, 4, Drop::mpls_bad_action},
                 {11, 4, Drop::mpls_bad_action},
                 {MPLS_ROUTE, 5, Drop::mpls_bad_ip},
                 {MPLS_UNLABEL, 0, Drop::mpls_bad_ip}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cmd);
        // Zeroing the record keeps the fields not set below, such as the flood list and the
        // counters, from holding stray values.
        mpls_entry e{};
        e.label = 200, e.cmd = k.cmd, e.ip = k.ip, e.nexthop = 5000;
        // All four rounds use label 200, so each record takes the place of the one before.
        table_add(&mpls_table, &e);
        // The first two cases share mpls_bad_action. Without this reset the second would read 2
        // and fail the check for 1.
        std::fill(std::begin(dropStat), std::end(dropStat), 0);
        EXPECT_TRUE(send(labelled({{200}}, udp4())).empty());
        EXPECT_EQ(hits(k.site), 1);
    }
}

// The label is part of the flow hash: frames of different labels spread over
// a bundle's members, frames of one label keep to one.
TEST_F(LabelTable, LabelsChooseTheBundleMember) {
    // The folded hash can take any value from 0 to 15, so all 16 slots are filled. Slot modulo 4
    // spreads them over ports 0 to 3 and leaves out port 4, the CPU port.
    for (int slot = 0; slot < 16; slot++)
        run("portbundle add 300 " + std::to_string(slot) + " " + std::to_string(slot % 4));
    // The neighbour points at the bundle, number 300, instead of a real port, so the member is
    // chosen only when a frame is sent.
    run("neigh4 add 5300 10.30.0.2 02:00:00:00:30:02 1 02:00:00:00:30:01 300");
    // The hash folds to 4 bits by XOR of its nibbles: label 0x10 picks slot 1, 0x20 slot 2,
    // 0x11 and 0x33 slot 0.
    std::map<uint32_t, int32_t> member = {{0x10, 1}, {0x20, 2}, {0x11, 0}, {0x33, 0}};
    // Label 0x10 is expected on port 1, the port the frame came in on, so the member choice does
    // not avoid the receiving port.
    for (const auto &[l, port] : member) {
        SCOPED_TRACE(l);
        run("label4 add " + std::to_string(l) + " 5300 x 99");
        // The second, identical frame must take the same member; a round-robin choice would fail
        // here.
        for (int i = 0; i < 2; i++) {
            auto out = send(labelled({{l}}, udp4()));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].port, port);
        }
    }
}

// With one punt left, the first expired frame reaches the CPU and the second is lost. The site
// counts both because both expired, while packDr counts only the second, which nobody received.
TEST_F(LabelTable, TtlPuntIsRateLimited) {
    run("label4 add 200 5000 x 300");
    punts = 0; // one rate-limited punt left
    Bytes expired = labelled({{200, 1}}, udp4());
    EXPECT_EQ(send(expired).size(), 1u);
    EXPECT_TRUE(send(expired).empty());
    EXPECT_EQ(hits(Drop::mpls_ttl_expired), 2);
    EXPECT_EQ(ifaceStat[kIn]->packDr, 1u);
}

// More than 10 labels is refused, not cut: cutting would lose the outermost
// (transport) labels and send the packet the wrong way.
TEST_F(LabelTable, LabelledNeighbourWithMoreThanTenLabelsIsRefused) {
    // The route goes in before its neighbour exists. If the next line were accepted with a
    // shortened label list, the packet below would be sent instead of ending at ipv4_no_neighbour.
    run("route4 add 10.8.0.0 16 6020 x 1");
    run("labsnei add 6020 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 11 1 2 3 4 5 6 7 8 9 10 11");
    EXPECT_EQ(neighbour(6020), nullptr);
    EXPECT_TRUE(send(frames::ether(0x0800, udp4("10.8.0.1"))).empty());
    EXPECT_EQ(hits(Drop::ipv4_no_neighbour), 1);
    // A negative count is refused as well, so the check has to cover both ends of the range.
    run("labsnei add 6020 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 -1");
    EXPECT_EQ(neighbour(6020), nullptr);
    // A refused line leaves the neighbour that was there; "del" takes it whatever follows.
    run("labsnei add 6020 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 1 42");
    // The count of 12 is refused while neighbour 6020 exists; its one label, 42, must survive
    // untouched.
    run("labsnei add 6020 02:00:00:00:70:02 1 02:00:00:00:70:01 2 2 12");
    neigh_entry *n = neighbour(6020);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, NEIGH_LABELS);
    EXPECT_EQ(n->labcnt, 1);
    EXPECT_EQ(n->lablist[0], 42);
    run("labsnei del 6020 x x x x x 12");
    EXPECT_EQ(neighbour(6020), nullptr);
}

// A record written directly with a count above 10 still pushes no more than 10.
TEST_F(LabelTable, StoredCountAboveTenPushesTen) {
    // Goes straight into the table and so bypasses the count check of "labsnei". The limit
    // therefore has to hold a second time, at the point where labels are pushed.
    neigh_entry n{};
    // The count of 1000 is far beyond the array, so a push loop that trusted it would read past
    // `lablist` and write a stack far larger than intended.
    n.id = 6030, n.cmd = NEIGH_LABELS, n.port = kOut, n.aclport = kOut, n.labcnt = 1000;
    for (int i = 0; i < NEIGH_MAX_LABELS; i++)
        n.lablist[i] = 20 + i;
    table_add(&neigh_table, &n);
    run("route4 add 10.8.0.0 16 6030 x 1");
    auto out = send(frames::ether(0x0800, udp4("10.8.0.1")));
    ASSERT_EQ(out.size(), 1u);
    auto d = dissect::tshark({out[0].bytes}, {"mpls.label", "ip.dst"});
    ASSERT_EQ(d.size(), 1u);
    // The last list element is pushed last and ends up outermost: lablist[9] is 29 and comes
    // first, lablist[0] is 20 and sits next to the IP header.
    EXPECT_EQ(d[0]["mpls.label"],
              (Values{"29", "28", "27", "26", "25", "24", "23", "22", "21", "20"}));
    // tshark reaches the IP header only if the S bit is set on label 20 and nowhere above it, so
    // this also checks the bottom of the stack and the payload behind it.
    EXPECT_EQ(d[0]["ip.dst"], (Values{"10.8.0.1"}));
}

} // namespace
