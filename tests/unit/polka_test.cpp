// PolKA as a source-routing domain sees it: route ids built by the test's own
// arithmetic over GF(2) (a bitwise long division, cross-checked on the
// textbook CRC-16 check value, and the Chinese remainder theorem for a route
// id that steers several nodes at once) enter a core node, which must leave
// through the index the remainder names, copy per set bit for multipath, or
// keep the packet; the header imposed by the PolKA routes; bad headers.
#include <gtest/gtest.h>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using frames::cat;
using testhost::hex;
using testhost::Scenario;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kCpu = 4;

// ---- the test's own arithmetic over GF(2) -----------------------------------------

using Poly = unsigned __int128; // a polynomial over GF(2), bit i the coefficient of x^i

int degree(Poly p) {
    int d = -1;
    for (int i = 0; i < 128; i++)
        if (p >> i & 1) d = i;
    return d;
}

// The remainder of a by m, by long division.
Poly mod(Poly a, Poly m) {
    int dm = degree(m);
    for (int d = degree(a); d >= dm; d = degree(a))
        a ^= m << (d - dm);
    return a;
}

// Carry-less product.
Poly clmul(Poly a, Poly b) {
    Poly r = 0;
    for (int i = 0; i <= degree(b); i++)
        if (b >> i & 1) r ^= a << i;
    return r;
}
Poly mulmod(Poly a, Poly b, Poly m) { return mod(clmul(mod(a, m), mod(b, m)), m); }

Poly gcd(Poly a, Poly b) {
    while (b != 0) {
        Poly r = mod(a, b);
        a = b;
        b = r;
    }
    return a;
}

// The inverse of a modulo m (extended Euclid over GF(2)[x]).
Poly inverse(Poly a, Poly m) {
    Poly r0 = m, r1 = mod(a, m), s0 = 0, s1 = 1;
    while (r1 != 0) {
        Poly q = 0, r = r0;
        for (int d = degree(r); d >= degree(r1); d = degree(r)) {
            q ^= Poly(1) << (d - degree(r1));
            r ^= r1 << (d - degree(r1));
        }
        Poly s = s0;
        for (int i = 0; i <= degree(q); i++)
            if (q >> i & 1) s ^= s1 << i;
        r0 = r1, r1 = r, s0 = s1, s1 = s;
    }
    return mod(s0, m);
}

// The node polynomial of a 16-bit table value: x^16 implicit.
Poly node(uint16_t low) { return Poly(1) << 16 | low; }

// The bytes as one polynomial, the first bit the highest power.
Poly polyOf(const Bytes &b) {
    Poly p = 0;
    for (uint8_t v : b)
        p = p << 8 | v;
    return p;
}
Bytes bytesOf(Poly p) {
    Bytes b(16);
    for (int i = 15; i >= 0; i--, p >>= 8)
        b[size_t(i)] = uint8_t(p);
    return b;
}

// The remainder a core node with `low` computes for the route id `id`.
uint16_t remainderOf(const Bytes &id, uint16_t low) { return uint16_t(mod(polyOf(id), node(low))); }

// A route id whose remainder is `r` at every node (low polynomial, r) given:
// the Chinese remainder theorem over GF(2)[x], plus a multiple of all the
// nodes' polynomials that fills the id's upper bytes.
Bytes routeId(const std::vector<std::pair<uint16_t, uint16_t>> &nodes) {
    Poly product = 1;
    for (auto [low, r] : nodes)
        product = clmul(product, node(low));
    Poly id = 0;
    for (auto [low, r] : nodes) {
        Poly m = node(low), rest = 1;
        for (auto [other, unused] : nodes)
            if (other != low) rest = clmul(rest, node(other));
        id ^= clmul(rest, mulmod(Poly(r), inverse(rest, m), m));
    }
    Poly filler = clmul(product, Poly(0x5a17c3e9u) << 24 | 0x77);
    return bytesOf(mod(id, product) ^ filler);
}

// ---- frames ------------------------------------------------------------------------

constexpr uint16_t kCcitt = 0x1021; // the port 1 polynomial, 4129

Bytes udp4(uint8_t ttl = 20) {
    return frames::ipv4({.dst = "10.9.1.1", .ttl = ttl}, frames::udp(1000, 53, frames::pattern(8)));
}
Bytes udp6(uint8_t hop = 20) {
    return frames::ipv6({.dst = "2001:db8:9::1", .hop = hop},
                        frames::udp(1000, 53, frames::pattern(8)));
}
// The PolKA header: version, TTL, next protocol, route id.
Bytes header(uint8_t version, uint8_t ttl, uint16_t next, const Bytes &id) {
    return cat({{version, ttl}, frames::be16(next), id});
}
Bytes polka(uint8_t version, uint8_t ttl, const Bytes &id, const Bytes &payload = udp4(),
            uint16_t next = 0x0800) {
    return frames::ether(0x8842, cat({header(version, ttl, next, id), payload}));
}
Bytes toNeighbour(const Bytes &macs, uint16_t type, const Bytes &payload) {
    return cat({macs, frames::be16(type), payload});
}
const Bytes kNeigh5000 = hex("020000000202 020000000201");
const Bytes kNeigh5001 = hex("020000005102 020000005101");
const Bytes kNeigh5002 = hex("020000005202 020000005201");

// A route id zero but for its last byte, 5: the remainder is 5 at any node.
const Bytes kFive = cat({Bytes(15, 0), {5}});
// A multiple of the port 1 polynomial that is not zero.
Bytes multipleOfCcitt() { return routeId({{kCcitt, 0}, {0x002D, 0x1234}}); }

// The routed ports of dataplane.h in VRF 1 (neighbour 5000 behind port 2
// carries 10.9.0.0/16), ports 0 and 3 too with neighbours 5002 and 5001;
// port 1's polynomial is 0x1021 for both kinds; single-path indexes 5, 6, 7
// name 5000, 5001, 5002; multipath positions 0, 1 are indexes 3 and 9.
std::vector<std::string> common() {
    std::vector<std::string> lines = testhost::kRoutedPortsConfig;
    for (const char *line :
         {"portvrf add 0 1", "portvrf add 3 1",
          "neigh4 add 5001 10.3.0.2 02:00:00:00:51:02 1 02:00:00:00:51:01 3",
          "neigh4 add 5002 10.0.0.2 02:00:00:00:52:02 1 02:00:00:00:52:01 0",
          "polkapoly add 1 4129", "mpolkapoly add 1 4129", "polkaidx add 5 1 5000",
          "polkaidx add 6 1 5001", "polkaidx add 7 1 5002", "polkaidx add 8 1 9999",
          "mpolkaidx add 9 1 5001", "mpolkaidx add 3 1 5002"})
        lines.push_back(line);
    return lines;
}

const std::vector<Scenario> kCases = {
    {.name = "remainder_five_leaves_through_index_five_ttl_one_lower",
     .frame = polka(0, 64, kFive),
     .out = {{2, toNeighbour(kNeigh5000, 0x8842, cat({header(0, 63, 0x0800, kFive), udp4()}))}},
     .counters = {{kIn, &iface_stat::packPolka, 1}}},
    {.name = "ttl_two_leaves_with_one",
     .frame = polka(0, 2, kFive),
     .out = {{2, toNeighbour(kNeigh5000, 0x8842, cat({header(0, 1, 0x0800, kFive), udp4()}))}}},
    {.name = "ttl_one_is_punted",
     .frame = polka(0, 1, kFive),
     .out = {{kCpu, testhost::puntFrame(kIn, polka(0, 1, kFive))}},
     .sites = {{Drop::polka_ttl_expired, 1}}},
    {.name = "remainder_zero_routes_the_ipv4_payload_in_the_ports_vrf",
     .frame = polka(0, 64, multipleOfCcitt()),
     .out = {{2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}},
     // The dispatch takes the payload as any IPv4 frame: it counts as IPv4 too.
     .counters = {{kIn, &iface_stat::packPolka, 1}, {kIn, &iface_stat::packIpv4, 1}}},
    // Tracing records a frame's way and never changes it: the dispatch of the
    // payload goes on with the port's record as untraced.
    {.name = "traced_remainder_zero_routes_the_ipv4_payload_as_untraced",
     .config = {"trace add 1"},
     .frame = polka(0, 64, multipleOfCcitt()),
     .out = {{2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}},
     .counters = {{kIn, &iface_stat::packPolka, 1}, {kIn, &iface_stat::packIpv4, 1}}},
    {.name = "remainder_zero_routes_an_ipv6_payload_by_its_next_protocol",
     .frame = polka(0, 64, multipleOfCcitt(), udp6(), 0x86DD),
     .out = {{2, toNeighbour(kNeigh5000, 0x86DD, udp6(19))}}},
    // The payload of a header that ends here is another PolKA header: it is
    // processed the same way (remainder 5 there).
    {.name = "payload_that_is_polka_again_is_forwarded_by_its_own_remainder",
     .frame = polka(0, 64, multipleOfCcitt(), cat({header(0, 30, 0x0800, kFive), udp4()}), 0x8842),
     .out = {{2, toNeighbour(kNeigh5000, 0x8842, cat({header(0, 29, 0x0800, kFive), udp4()}))}}},
    {.name = "port_without_a_polynomial_drops_single_path",
     .config = {"polkapoly del 1 0"},
     .frame = polka(0, 64, kFive),
     .sites = {{Drop::polka_no_polynomial, 1}},
     .counters = {{kIn, &iface_stat::packDr, 1}}},
    {.name = "port_without_a_multipath_polynomial_drops_multipath",
     .config = {"mpolkapoly del 1 0"},
     .frame = polka(1, 64, kFive),
     .sites = {{Drop::polka_multipath_no_polynomial, 1}}},
    {.name = "port_vrf_without_an_ipv4_record_drops",
     .config = {"portvrf add 1 7"},
     .frame = polka(0, 64, kFive),
     .sites = {{Drop::polka_no_vrf, 1}}},
    {.name = "remainder_without_an_index_drops",
     .frame = polka(0, 64, cat({Bytes(15, 0), {4}})),
     .sites = {{Drop::polka_no_index, 1}}},
    {.name = "index_whose_neighbour_is_missing_drops",
     .frame = polka(0, 64, cat({Bytes(15, 0), {8}})),
     .sites = {{Drop::polka_no_neighbour, 1}}},
    // Multipath: remainder 0b101 sets bit 2 (position 1: index 9, neighbour
    // 5001) and bit 0 (this node); position 0 (index 3) gets nothing.
    {.name = "multipath_copies_per_set_bit_and_keeps_the_packet_for_bit_zero",
     .frame = polka(1, 64, cat({Bytes(15, 0), {5}})),
     .out = {{3, toNeighbour(kNeigh5001, 0x8842, cat({header(1, 63, 0x0800, kFive), udp4()}))},
             {2, toNeighbour(kNeigh5000, 0x0800, frames::withTtl(udp4(), 0, 19))}}},
    {.name = "multipath_bits_without_index_entries_copy_nothing",
     .frame = polka(7, 64, cat({Bytes(15, 0), {0xf8}})),
     .counters = {{kIn, &iface_stat::packDr, 0}}},
    {.name = "multipath_both_positions_without_bit_zero",
     .frame = polka(1, 64, cat({Bytes(15, 0), {6}})),
     .out = {{0, toNeighbour(kNeigh5002, 0x8842,
                             cat({header(1, 63, 0x0800, cat({Bytes(15, 0), {6}})), udp4()}))},
             {3, toNeighbour(kNeigh5001, 0x8842,
                             cat({header(1, 63, 0x0800, cat({Bytes(15, 0), {6}})), udp4()}))}}},
    // ---- imposition
    {.name = "polroute4_imposes_version_0_the_lower_ip_ttl_and_the_route_id",
     .config = {"polroute4 add 10.20.0.0 16 5001 x 1 000102030405060708090a0b0c0d0e0f"},
     .port = 2,
     .frame = frames::ether(0x0800, frames::ipv4({.dst = "10.20.0.1", .ttl = 20},
                                                 frames::udp(1, 2, frames::pattern(8)))),
     .out = {{3, toNeighbour(kNeigh5001, 0x8842,
                             cat({header(0, 19, 0x0800, hex("000102030405060708090a0b0c0d0e0f")),
                                  frames::ipv4({.dst = "10.20.0.1", .ttl = 19},
                                               frames::udp(1, 2, frames::pattern(8)))}))}}},
    {.name = "polroute4_from_a_port_with_mplsttl4_zero_imposes_ttl_255",
     .config = {"mplsttl4 add 2 0", "polroute4 add 10.20.0.0 16 5001 x 1 00ff"},
     .port = 2,
     .frame = frames::ether(0x0800, frames::ipv4({.dst = "10.20.0.1", .ttl = 20},
                                                 frames::udp(1, 2, frames::pattern(8)))),
     .out = {{3, toNeighbour(kNeigh5001, 0x8842,
                             cat({header(0, 255, 0x0800, cat({{0, 0xff}, Bytes(14, 0)})),
                                  frames::ipv4({.dst = "10.20.0.1", .ttl = 19},
                                               frames::udp(1, 2, frames::pattern(8)))}))}}},
    {.name = "mpolroute6_imposes_version_1_and_next_protocol_ipv6",
     .config = {"mpolroute6 add 2001:db8:20:: 48 5001 x 1 ffffffffffffffffffffffffffffffff"},
     .port = 2,
     .frame = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:20::1", .hop = 20},
                                                 frames::udp(1, 2, frames::pattern(8)))),
     .out = {{3, toNeighbour(kNeigh5001, 0x8842,
                             cat({header(1, 19, 0x86DD, Bytes(16, 0xff)),
                                  frames::ipv6({.dst = "2001:db8:20::1", .hop = 19},
                                               frames::udp(1, 2, frames::pattern(8)))}))}}},
    {.name = "polroute_to_a_missing_neighbour_drops",
     .config = {"polroute4 add 10.20.0.0 16 7777 x 1 01"},
     .port = 2,
     .frame = frames::ether(0x0800, frames::ipv4({.dst = "10.20.0.1", .ttl = 20},
                                                 frames::udp(1, 2, frames::pattern(8)))),
     .sites = {{Drop::polka_route_no_neighbour, 1}}},
};

struct Polka : ::testing::TestWithParam<Scenario> {};

TEST_P(Polka, Scenario) { testhost::runScenario(GetParam(), common()); }

INSTANTIATE_TEST_SUITE_P(CoreNode, Polka, ::testing::ValuesIn(kCases), testhost::scenarioName);

// The oracle against the textbook: CRC-16/XMODEM (polynomial 0x1021, no
// reflection, initial value 0) of "123456789" is 0x31C3, the remainder of
// the message times x^16. Then the library's table against the oracle for
// several polynomials: entry i is the remainder of i times x^16.
TEST(PolkaArithmetic, TableIsTheRemainderOfEachByteTimesX16) {
    Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
    EXPECT_EQ(uint16_t(mod(polyOf(check), node(kCcitt))), 0x31C3);
    for (uint16_t low : {kCcitt, uint16_t(0x8005), uint16_t(0x002D), uint16_t(0xffff)}) {
        SCOPED_TRACE(low);
        uint32_t table[256];
        crc16mktab(table, low);
        for (uint32_t i = 0; i < 256; i++)
            ASSERT_EQ(table[i], uint32_t(mod(Poly(i) << 16, node(low)))) << i;
    }
    uint32_t ccitt[256];
    crc16mktab(ccitt, 0x11021); // bits above the 16 do not count
    EXPECT_EQ(ccitt[1], 0x1021u);
    EXPECT_EQ(ccitt[2], 0x2042u);
    EXPECT_EQ(ccitt[3], 0x3063u);
}

struct PolkaDomain : testhost::FivePorts {
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : common())
            run(line);
    }
};

// One route id for three nodes: ports 1, 2 and 3 hold three coprime
// polynomials, and the id's remainder is 5 at the first, 6 at the second, 7
// at the third, so the same packet leaves toward 5000, 5001 and 5002.
TEST_F(PolkaDomain, OneRouteIdNamesAnIndexAtEachNode) {
    const uint16_t lows[3] = {kCcitt, 0x002D, 0x6801};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            ASSERT_EQ(gcd(node(lows[i]), node(lows[j])), Poly(1)) << i << " " << j;
    Bytes id = routeId({{lows[0], 5}, {lows[1], 6}, {lows[2], 7}});
    ASSERT_EQ(remainderOf(id, lows[0]), 5);
    ASSERT_EQ(remainderOf(id, lows[1]), 6);
    ASSERT_EQ(remainderOf(id, lows[2]), 7);
    run("polkapoly add 2 " + std::to_string(lows[1]));
    run("polkapoly add 3 " + std::to_string(lows[2]));
    const Bytes *macs[3] = {&kNeigh5000, &kNeigh5001, &kNeigh5002};
    const int32_t ports[3] = {2, 3, 0};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        auto out = send(polka(0, 64, id), i + 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, ports[i]);
        EXPECT_EQ(out[0].bytes,
                  toNeighbour(*macs[i], 0x8842, cat({header(0, 63, 0x0800, id), udp4()})));
    }
}

// Random route ids against the oracle: each leaves through the index of its
// remainder, or is routed here when that is 0.
TEST_F(PolkaDomain, EveryRemainderTheOracleComputesIsTheOneTheNodeUses) {
    for (int i = 0; i < 64; i++)
        run("polkaidx add " + std::to_string(100 + i) + " 1 5001");
    uint32_t seed = 12345;
    for (int n = 0; n < 200; n++) {
        Bytes id(16);
        for (uint8_t &b : id) {
            seed = seed * 1103515245 + 12345;
            b = uint8_t(seed >> 16);
        }
        uint16_t r = remainderOf(id, kCcitt);
        // Steer the remainder into 100..163 by the last two bytes, as an
        // ingress would: R(id ^ d) = R(id) ^ d for d below x^16.
        uint16_t want = uint16_t(100 + n % 64);
        id[14] ^= uint8_t((r ^ want) >> 8);
        id[15] ^= uint8_t(r ^ want);
        ASSERT_EQ(remainderOf(id, kCcitt), want);
        auto out = send(polka(0, 9, id));
        ASSERT_EQ(out.size(), 1u) << n;
        EXPECT_EQ(out[0].port, 3) << n;
    }
}

// A multipath table of thousands of indexes is kept in chunks: positions 0
// and 1 are still indexes 3 and 9, and the copies go where they did.
TEST_F(PolkaDomain, MultipathPositionsOfALargeIndexTable) {
    for (int i = 0; i < 2000; i++)
        run("mpolkaidx add " + std::to_string(100 + i) + " 1 9999");
    Bytes id = cat({Bytes(15, 0), {6}});
    auto out = send(polka(1, 64, id));
    ASSERT_EQ(out.size(), 2u);
    Bytes copy = cat({header(1, 63, 0x0800, id), udp4()});
    EXPECT_EQ(out[0].port, 0);
    EXPECT_EQ(out[0].bytes, toNeighbour(kNeigh5002, 0x8842, copy));
    EXPECT_EQ(out[1].port, 3);
    EXPECT_EQ(out[1].bytes, toNeighbour(kNeigh5001, 0x8842, copy));
}

// Headers cut anywhere in their 20 bytes are dropped at one site.
TEST_F(PolkaDomain, HeaderShorterThanTwentyBytesIsDropped) {
    Bytes full = header(0, 64, 0x0800, kFive);
    expectEveryCutDropped(
        full, full.size(), [](const Bytes &cut) { return frames::ether(0x8842, cut); },
        Drop::polka_truncated);
}

// Headers that end here one inside the other move the parse position on by
// 20 bytes each; past offset 1024 the frame is dropped.
TEST_F(PolkaDomain, NestedHeadersEndingHereStopAtTheHeadRoomBound) {
    Bytes inner = udp4();
    for (int i = 0; i < 30; i++)
        inner = cat({header(0, 64, i == 0 ? 0x0800 : 0x8842, multipleOfCcitt()), inner});
    EXPECT_TRUE(send(frames::ether(0x8842, inner)).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::ingress_headroom_high)], 1);
    EXPECT_EQ(dropStat[int32_t(Drop::ingress_too_many_layers)], 0);
}

// The index entries count what they sent, the lines of the VRF report say so.
TEST_F(PolkaDomain, IndexesCountTheirPacketsInTheReport) {
    Bytes single = polka(0, 64, kFive), multi = polka(1, 64, kFive);
    send(single);
    send(single);
    send(multi);
    std::string text = testhost::reportText([] {
        table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
        table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
    });
    for (const std::string &line :
         {"polka_cnt 1 5 2 " + std::to_string(2 * single.size()), std::string("polka_cnt 1 6 0 0"),
          std::string("mpolka_cnt 1 3 0 0"), "mpolka_cnt 1 9 1 " + std::to_string(multi.size())})
        EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
}

} // namespace
