// The OpenVPN data channel (static key) as its peer sees it: datagrams the
// router sends are opened by the test's own code on python3-cryptography
// (HMAC, then AES-CBC and its padding), datagrams that code sealed come out
// of the tunnel's interface, and the rest is dropped at its own site, the
// HMAC always before any decryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "frames.h"
#include "keyed_tunnels.h"
#include "peer.h"
#include "reportrows.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using peer::json;
using testhost::hex;
using testhost::Scenario;
using testhost::toHex;
using vantl::Drop;
using namespace tunnels;

namespace {

constexpr uint8_t kUdp = 17;
constexpr uint16_t kLocalPort = 1194, kPeerPort = 1195;
const std::string kRemote4 = "198.51.100.40", kRemote6 = "2001:db8:e::41",
                  kRemotePlain = "198.51.100.42";
const std::string kMacs = "02:00:00:00:01:02 1 02:00:00:00:01:01";
// AES-128-CBC with HMAC-SHA1 (20 bytes carried); AES-256-CBC with
// HMAC-SHA256, its cipher key given as the 64-byte half of a static key file
// (the cipher takes the first 32 bytes), its HMAC key as the 32 bytes of its
// half that OpenVPN uses.
const std::string kKey128 = "000102030405060708090a0b0c0d0e0f",
                  kHmac160 = "4041424344454647484950515253545556575859";
const std::string kKey64 = "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                           "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const std::string kHmac64 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
                            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

std::string line4(const std::string &cipher = "aes128cbc", const std::string &key = kKey128) {
    return "openvpn4 add 6040 40 1 192.0.2.1 " + kRemote4 + " " + kMacs + " 1194 1195 7 16 20 " +
           cipher + " sha1 " + key + " " + kHmac160;
}
std::string line6() {
    return "openvpn6 add 6041 41 1 2001:db8:f::1 " + kRemote6 + " " + kMacs +
           " 1194 1195 9 16 32 aes256cbc sha256 " + kKey64 + " " + kHmac64.substr(0, 64);
}
// No HMAC at all: the datagram starts with the IV.
std::string linePlain() {
    return "openvpn4 add 6042 42 1 192.0.2.1 " + kRemotePlain + " " + kMacs +
           " 1194 1195 0 16 0 aes128cbc none " + kKey128 + " 00";
}

std::vector<std::string> configuration() {
    return keyed::withTunnels({line4(), line6(), linePlain(), "portvrf add 40 2",
                               "portvrf add 41 2", "portvrf add 42 2",
                               "route4 add 10.40.0.0/16 6040 198.51.100.40 2",
                               "route4 add 10.42.0.0/16 6042 198.51.100.42 2",
                               "route6 add 2001:db8:41::/48 6041 2001:db8:e::41 2"});
}

using Openvpn = keyed::Fixture<configuration>;
using keyed::flipped;
using keyed::inner4Of;

// The peer's keys for each tunnel (the same in both directions).
json keys4() {
    return {{"cipher", "aes128cbc"},
            {"key", kKey128},
            {"digest", "sha1"},
            {"hmac_key", kHmac160},
            {"hmac_len", 20}};
}
json keys6() {
    return {{"cipher", "aes256cbc"},
            {"key", kKey64},
            {"digest", "sha256"},
            {"hmac_key", kHmac64.substr(0, 64)},
            {"hmac_len", 32}};
}
json keysPlain() {
    return {{"cipher", "aes128cbc"},
            {"key", kKey128},
            {"digest", "sha1"},
            {"hmac_key", ""},
            {"hmac_len", 0}};
}

json opened(json keys, const std::vector<Bytes> &datagrams) {
    keys["op"] = "ovpn_open";
    keys["datagrams"] = json::array();
    for (const Bytes &d : datagrams)
        keys["datagrams"].push_back(toHex(d));
    return peer::ask(keys);
}

Bytes sealed(json keys, uint32_t id, uint32_t time, const Bytes &payload) {
    keys["op"] = "ovpn_seal";
    keys["id"] = id;
    keys["time"] = time;
    keys["payload"] = toHex(payload);
    json r = peer::ask(keys);
    return r.is_string() ? hex(r.get<std::string>()) : Bytes{};
}
// ... a plaintext given whole, padding and all.
Bytes sealedPlain(json keys, const Bytes &plain) {
    keys["op"] = "ovpn_seal";
    keys["plain"] = toHex(plain);
    json r = peer::ask(keys);
    return r.is_string() ? hex(r.get<std::string>()) : Bytes{};
}

// A datagram from the peer's port to the router's.
Bytes fromPeer4(const Bytes &datagram, const std::string &src = kRemote4,
                uint16_t sport = kPeerPort) {
    return underlay4(src, kUdp, frames::udp(sport, kLocalPort, datagram));
}
Bytes fromPeer6(const Bytes &datagram) {
    return frames::ether({.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)}, 0x86DD,
                         frames::ipv6({.src = kRemote6, .dst = kLocal6},
                                      frames::udp(kPeerPort, kLocalPort, datagram)));
}

// The UDP payload of a frame with an outer IPv4 (or IPv6) header.
Bytes datagramOf(const Bytes &frame, bool v6 = false) {
    size_t udp = 14 + (v6 ? 40 : 20);
    return Bytes(frame.begin() + long(udp) + 8, frame.end());
}

// A 40-byte packet: 8 bytes of packet id make 48, so a whole block of
// padding, and the datagram is 20 (HMAC) + 16 (IV) + 64 bytes. The first
// datagram carries id 1, the next 2, both the configured second word; the
// outer UDP header goes from port to port, without a checksum over IPv4 and
// with one over IPv6.
TEST_F(Openvpn, DatagramsLeaveAsThePeerOpensThem) {
    Bytes v4 = inner4Of("10.40.0.5", 40);
    Bytes first = sendOut(v4), second = sendOut(v4);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(datagramOf(first).size(), 100u);
    Bytes outer = encapsulated4(kRemote4, kUdp, frames::udp(kLocalPort, kPeerPort, Bytes(100)));
    EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + 42)),
              toHex(Bytes(outer.begin(), outer.begin() + 42)));
    json o = opened(keys4(), {datagramOf(first), datagramOf(second)});
    ASSERT_TRUE(o.is_array()) << o;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(o[i].contains("payload")) << o[i];
        EXPECT_EQ(o[i]["id"], i + 1);
        EXPECT_EQ(o[i]["time"], 7);
        EXPECT_EQ(o[i]["pad"], 16);
        EXPECT_EQ(o[i]["payload"], toHex(routed(v4)));
    }

    Bytes v6 = inner6("2001:db8:3::9", "2001:db8:41::5");
    Bytes f6 = sendOut(v6);
    ASSERT_FALSE(f6.empty());
    EXPECT_TRUE(frames::ipv6L4ChecksumOk(f6, 14));
    o = opened(keys6(), {datagramOf(f6, true)});
    ASSERT_TRUE(o.is_array() && o[0].contains("payload")) << o;
    EXPECT_EQ(o[0]["payload"], toHex(routed(v6)));
    EXPECT_EQ(o[0]["time"], 9);

    Bytes plain = sendOut(inner4Of("10.42.0.5", 40));
    EXPECT_EQ(datagramOf(plain).size(), 16u + 64u) << "no HMAC: the IV comes first";
    o = opened(keysPlain(), {datagramOf(plain)});
    ASSERT_TRUE(o.is_array() && o[0].contains("payload")) << o;
    EXPECT_EQ(o[0]["payload"], toHex(routed(inner4Of("10.42.0.5", 40))));
}

// Datagrams the peer sealed come out of the tunnel's interface; the ids
// and time words are the peer's own, and a later time word starts afresh.
TEST_F(Openvpn, DatagramsThePeerSealedComeOut) {
    Bytes v4 = inner4("10.40.0.5", "10.3.0.9"), v6 = inner6("2001:db8:41::5", "2001:db8:3::9");
    struct Step {
        const char *name;
        Bytes frame;
        Bytes inner;
    };
    const Step steps[] = {
        {"ipv4 id 1", fromPeer4(sealed(keys4(), 1, 1000, v4)), v4},
        {"ipv6 packet over ipv4, id 2", fromPeer4(sealed(keys4(), 2, 1000, v6)), v6},
        {"a restarted peer: id 1, a later time", fromPeer4(sealed(keys4(), 1, 1001, v4)), v4},
        {"over ipv6", fromPeer6(sealed(keys6(), 5, 3, v6)), v6},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        auto out = send(s.frame, kUnderlay);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kOverlay);
        EXPECT_EQ(toHex(out[0].bytes), toHex(toLan(s.inner)));
    }
}

// A command installing the same keys and second word again goes on with the
// packet ids (OpenVPN drops an id it has seen under the same time word);
// another second word, the peer's new epoch, starts them at 1 again.
TEST_F(Openvpn, PacketIdsGoOnWhenTheSameKeysComeAgain) {
    Bytes v4 = inner4Of("10.40.0.5", 40);
    auto idOf = [&] {
        json o = opened(keys4(), {datagramOf(sendOut(v4))});
        return o.is_array() && o[0].contains("id") ? o[0]["id"].get<int>() : -1;
    };
    EXPECT_EQ(idOf(), 1);
    EXPECT_EQ(idOf(), 2);
    run(line4());
    EXPECT_EQ(idOf(), 3);
    std::string l = line4();
    run(l.replace(l.find(" 1195 7 "), 8, " 1195 8 "));
    EXPECT_EQ(idOf(), 1);
}

// ---- one datagram to the router, and what comes of it ----------------------------------

std::vector<Scenario> inputCases() {
    const Bytes inner = inner4("10.40.0.5", "10.3.0.9");
    Bytes good = sealed(keys4(), 3, 0, inner);
    Bytes arp = sealed(keys4(), 3, 0, hex("0001 0800 0604 0001"));
    Bytes id0 = sealed(keys4(), 0, 0, inner);
    // 8 bytes of id and 8 of payload: padding of 17 and of 0 cannot be.
    Bytes pad17 = sealedPlain(
        keys4(), frames::cat({hex("00000004 00000000"), Bytes(7, 0x45), Bytes(16, 17), hex("11")}));
    Bytes pad0 = sealedPlain(keys4(), frames::cat({hex("00000004 00000000 45"), Bytes(7, 0)}));
    Bytes onlyId = sealedPlain(keys4(), frames::cat({hex("00000004 00000000"), Bytes(8, 8)}));
    Bytes other = fromPeer4(good, kRemote4, 1196);
    std::vector<Scenario> cases = {
        {.name = "datagram_comes_out_of_the_tunnel_interface",
         .frame = fromPeer4(good),
         .out = {{kOverlay, toLan(inner)}}},
        {.name = "altered_ciphertext_byte_fails_the_hmac",
         .frame = fromPeer4(flipped(good, good.size() - 1)),
         .sites = {{Drop::openvpn_rx_hmac_mismatch, 1}}},
        {.name = "altered_iv_fails_the_hmac",
         .frame = fromPeer4(flipped(good, 20)),
         .sites = {{Drop::openvpn_rx_hmac_mismatch, 1}}},
        {.name = "altered_hmac_is_dropped",
         .frame = fromPeer4(flipped(good, 0)),
         .sites = {{Drop::openvpn_rx_hmac_mismatch, 1}}},
        {.name = "not_a_multiple_of_the_block_is_dropped",
         .frame = fromPeer4(Bytes(good.begin(), good.end() - 1)),
         .sites = {{Drop::openvpn_rx_misaligned, 1}}},
        {.name = "packet_id_0_is_a_replay",
         .frame = fromPeer4(id0),
         .sites = {{Drop::openvpn_rx_outside_window, 1}}},
        {.name = "padding_above_the_block_is_dropped",
         .frame = fromPeer4(pad17),
         .sites = {{Drop::openvpn_rx_pad_invalid, 1}}},
        {.name = "padding_of_0_is_dropped",
         .frame = fromPeer4(pad0),
         .sites = {{Drop::openvpn_rx_pad_invalid, 1}}},
        {.name = "nothing_behind_the_packet_id_is_not_ip",
         .frame = fromPeer4(onlyId),
         .sites = {{Drop::openvpn_rx_not_ip, 1}}},
        {.name = "a_plaintext_that_is_not_ip_is_dropped",
         .frame = fromPeer4(arp),
         .sites = {{Drop::openvpn_rx_not_ip, 1}}},
        {.name = "another_source_port_is_for_the_router",
         .frame = other,
         .out = {{kCpu, puntedAsOwn(other)}},
         .sites = {{Drop::ipv4_local, 1}}},
    };
    // Datagrams shorter than HMAC and IV and one block: 20 + 16 + 16 bytes.
    for (size_t n = 0; n < 52; n += (n < 40 ? 1 : 4)) {
        cases.push_back(
            {.name = "datagram_of_" + std::to_string(n) + "_bytes_is_dropped",
             .frame = fromPeer4(Bytes(n, 0x5a)),
             .sites = {{n <= 36 ? Drop::openvpn_rx_short : Drop::openvpn_rx_misaligned, 1}}});
    }
    return cases;
}

struct OpenvpnInput : testing::TestWithParam<Scenario> {};
TEST_P(OpenvpnInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Cases, OpenvpnInput, testing::ValuesIn(inputCases()),
                         testhost::scenarioName);

// As OpenVPN itself: an id seen before is dropped, so is one 4080 behind the
// newest, and a time word below the last one seen; a command installing the
// tunnel again starts a fresh window.
TEST_F(Openvpn, ReplaysAndEarlierTimesAreDropped) {
    Bytes inner = inner4("10.40.0.5", "10.3.0.9");
    struct Step {
        uint32_t id, time;
        bool through;
        Drop site;
    };
    const Step steps[] = {
        {5000, 100, true, {}},
        {5000, 100, false, Drop::openvpn_rx_replayed},
        {4990, 100, true, {}},
        {5000 - 4080, 100, false, Drop::openvpn_rx_outside_window},
        {6000, 99, false, Drop::openvpn_rx_time_behind},
        {1, 101, true, {}},
        {5001, 100, false, Drop::openvpn_rx_time_behind},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.id) + " at " + std::to_string(s.time));
        std::memset(dropStat, 0, sizeof(dropStat));
        auto out = send(fromPeer4(sealed(keys4(), s.id, s.time, inner)), kUnderlay);
        EXPECT_EQ(out.size(), s.through ? 1u : 0u);
        if (!s.through) {
            EXPECT_EQ(dropStat[int32_t(s.site)], 1);
        }
    }
    run(line4());
    EXPECT_EQ(send(fromPeer4(sealed(keys4(), 5000, 100, inner)), kUnderlay).size(), 1u)
        << "a fresh window";
}

// Four packet threads send through the tunnel at once: every datagram
// carries an id of its own, 1 to 2000.
TEST_F(Openvpn, PacketIdsAreUniqueAcrossFourThreads) {
    constexpr int kThreads = 4, kEach = 500;
    keyed::sendFromThreads(kThreads, kEach, kOverlay, fromLan(inner4Of("10.40.0.5", 40)));
    std::vector<Bytes> datagrams;
    for (const auto &s : testhost::host().sent)
        datagrams.push_back(datagramOf(s.bytes));
    json o = opened(keys4(), datagrams);
    ASSERT_TRUE(o.is_array()) << o;
    std::set<uint32_t> ids;
    for (const auto &d : o) {
        ASSERT_TRUE(d.contains("id")) << d;
        ids.insert(d["id"].get<uint32_t>());
    }
    ASSERT_EQ(ids.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), uint32_t(kThreads * kEach));
}

// Each tunnel entry reports its key as the peer's datagrams carry it (the
// peer's address and port first) with the datagrams received and their frame
// lengths, and right behind it the "counter" line of its interface: received
// as the entry counted, sent as the neighbour counted the packets it took.
// A command installing the tunnel again starts both counts over, though the
// packet ids go on.
TEST_F(Openvpn, ReportLinesCountBothDirections) {
    Bytes out4 = inner4Of("10.40.0.5", 40), out6 = inner6("2001:db8:3::9", "2001:db8:41::5");
    Bytes in4 = fromPeer4(sealed(keys4(), 1, 1000, inner4("10.40.0.5", "10.3.0.9")));
    Bytes in6 = fromPeer6(sealed(keys6(), 1, 3, inner6("2001:db8:41::5", "2001:db8:3::9")));
    for (const Bytes &ip : {out4, out6})
        sendOut(ip);
    for (const Bytes &frame : {in4, in6})
        ASSERT_EQ(send(frame, kUnderlay).size(), 1u);
    auto counts = [](const Bytes &in, const Bytes &out) {
        return "1 " + std::to_string(in.size()) + " 1 " + std::to_string(fromLan(out).size());
    };
    struct Case {
        std::string entry, counter;
    };
    const Case cases[] = {
        {"tunnel4_cnt 1 17 198.51.100.40 192.0.2.1 1195 1194 1 " + std::to_string(in4.size()),
         "counter 40 " + counts(in4, out4) + " 0 0"},
        {"tunnel6_cnt 1 17 2001:db8:e::41 2001:db8:f::1 1195 1194 1 " + std::to_string(in6.size()),
         "counter 41 " + counts(in6, out6) + " 0 0"},
        {"tunnel4_cnt 1 17 198.51.100.42 192.0.2.1 1195 1194 0 0", "counter 42 0 0 0 0 0 0"},
    };
    auto expectPairs = [](const std::vector<std::string> &lines, const Case *begin,
                          const Case *end) {
        for (const Case *k = begin; k != end; k++) {
            SCOPED_TRACE(k->entry);
            auto at = std::find(lines.begin(), lines.end(), k->entry);
            ASSERT_NE(at, lines.end());
            ASSERT_NE(at + 1, lines.end());
            EXPECT_EQ(at[1], k->counter);
            for (const std::string &line : {at[0], at[1]})
                EXPECT_EQ(testhost::checkReportLine(line), "") << line;
        }
    };
    expectPairs(testhost::reportLines(vrfReport()), std::begin(cases), std::end(cases));

    run(line4());
    const Case again = {"tunnel4_cnt 1 17 198.51.100.40 192.0.2.1 1195 1194 0 0",
                        "counter 40 0 0 0 0 0 0"};
    expectPairs(testhost::reportLines(vrfReport()), &again, &again + 1);
    json o = opened(keys4(), {datagramOf(sendOut(out4))});
    ASSERT_TRUE(o.is_array() && o[0].contains("id")) << o;
    EXPECT_EQ(o[0]["id"], 2);
}

// An unknown cipher or digest changes nothing; keys that cannot work are
// refused without showing them; the echo masks both keys.
TEST_F(Openvpn, CommandsThatCannotWorkChangeNothing) {
    struct Case {
        const char *why;
        std::string line;
        bool refused;
    };
    std::string l = line4();
    const Case cases[] = {
        {"unknown cipher", line4("aes128gcx", "0f0e0d0c0b0a09080706050403020100"), false},
        {"unknown digest", std::string(l).replace(l.find(" sha1 "), 6, " sha2 "), false},
        {"GCM", line4("aes128gcm", "0f0e0d0c0b0a09080706050403020100"), true},
        {"odd key text", line4("aes128cbc", "0f0e0d0c0b0a0908070605040302010"), true},
        {"short key", line4("aes128cbc", "0f0e0d0c0b0a0908"), true},
        {"HMAC longer than SHA-1", std::string(l).replace(l.find(" 16 20 "), 7, " 16 21 "), true},
        {"block length 8", std::string(l).replace(l.find(" 16 20 "), 7, " 8 20 "), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        auto [echo, refusal] = keyed::runCaptured(c, k.line);
        EXPECT_EQ(refusal.find("'openvpn4' refused") != std::string::npos, k.refused) << refusal;
        for (const std::string &key : {std::string("0f0e0d0c0b0a0908"), kKey128, kHmac160}) {
            EXPECT_EQ(refusal.find(key), std::string::npos) << refusal;
            EXPECT_EQ(echo.find(key), std::string::npos) << echo;
        }
        Bytes f = sendOut(inner4Of("10.40.0.5", 40));
        json o = opened(keys4(), {datagramOf(f)});
        ASSERT_TRUE(o.is_array());
        EXPECT_TRUE(o[0].contains("payload")) << o[0];
    }
}

} // namespace
