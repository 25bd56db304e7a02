// WireGuard transport as its peer sees it: messages the router sends are
// opened by the test's own code on python3-cryptography (ChaCha20-Poly1305),
// messages that code sealed come out of the tunnel's interface, handshake
// messages reach the control plane unchanged, and the rest is dropped at
// its own site.
#include <gtest/gtest.h>

#include <set>

#include "frames.h"
#include "keyed_tunnels.h"
#include "peer.h"
#include "runtime/drops.h"
#include "scenario.h"
#include "testhost.h"
#include "tunnels.h"
#include "tunnels/keyed.h"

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
constexpr uint16_t kLocalPort = 51820, kPeerPort = 51821;
constexpr uint32_t kPeerIndex = 0x11223344, kPeerIndex6 = 3000000000u;
const std::string kRemote4 = "198.51.100.50", kRemote6 = "2001:db8:e::51";
const std::string kMacs = "02:00:00:00:01:02 1 02:00:00:00:01:01";
const std::string kSendKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                  kReceiveKey = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
                  kSendKey6 = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
                  kReceiveKey6 = "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";

std::string line4(const std::string &send = kSendKey, const std::string &receive = kReceiveKey) {
    return "wireguard4 add 6050 50 1 192.0.2.1 " + kRemote4 + " " + kMacs + " 51820 51821 " +
           std::to_string(kPeerIndex) + " " + send + " " + receive;
}

std::string line6() {
    return "wireguard6 add 6051 51 1 2001:db8:f::1 " + kRemote6 + " " + kMacs + " 51820 51821 " +
           std::to_string(kPeerIndex6) + " " + kSendKey6 + " " + kReceiveKey6;
}

std::vector<std::string> configuration() {
    return keyed::withTunnels({line4(), line6(), "portvrf add 50 2", "portvrf add 51 2",
                               "route4 add 10.50.0.0/16 6050 198.51.100.50 2",
                               "route6 add 2001:db8:51::/48 6051 2001:db8:e::51 2"});
}

using Wireguard = keyed::Fixture<configuration>;
using keyed::inner4Of;

json opened(const std::string &key, const std::vector<Bytes> &messages) {
    json r = {{"op", "wg_open"}, {"key", key}, {"messages", json::array()}};
    for (const Bytes &m : messages)
        r["messages"].push_back(toHex(m));
    return peer::ask(r);
}
Bytes sealed(uint64_t counter, const Bytes &plain, const std::string &key = kReceiveKey) {
    json r = peer::ask({{"op", "wg_seal"},
                        {"key", key},
                        {"index", 77},
                        {"counter", counter},
                        {"plain", toHex(plain)}});
    return r.is_string() ? hex(r.get<std::string>()) : Bytes{};
}

Bytes fromPeer4(const Bytes &message, uint16_t sport = kPeerPort) {
    return underlay4(kRemote4, kUdp, frames::udp(sport, kLocalPort, message));
}
Bytes messageOf(const Bytes &frame, bool v6 = false) {
    return Bytes(frame.begin() + 14 + (v6 ? 40 : 20) + 8, frame.end());
}

// A 60-byte packet gets 4 bytes of zero padding: the message is 16 + 64 +
// 16 = 96 bytes, the UDP payload. A 64-byte packet gets a whole 16. The
// first message's counter is 0, the next one's 1; the receiver index is the
// peer's, most significant byte first.
TEST_F(Wireguard, MessagesLeaveAsThePeerOpensThem) {
    Bytes v60 = inner4Of("10.50.0.5", 60), v64 = inner4Of("10.50.0.5", 64);
    Bytes first = sendOut(v60), second = sendOut(v64);
    ASSERT_FALSE(first.empty());
    Bytes m1 = messageOf(first), m2 = messageOf(second);
    EXPECT_EQ(m1.size(), 96u);
    EXPECT_EQ(m2.size(), 16u + 80u + 16u);
    EXPECT_EQ(toHex(Bytes(m1.begin(), m1.begin() + 16)),
              toHex(hex("04000000 11223344 0000000000000000")));
    EXPECT_EQ(toHex(Bytes(m2.begin() + 8, m2.begin() + 16)), toHex(hex("0100000000000000")));
    Bytes outer = encapsulated4(kRemote4, kUdp, frames::udp(kLocalPort, kPeerPort, Bytes(96)));
    EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + 42)),
              toHex(Bytes(outer.begin(), outer.begin() + 42)));
    json o = opened(kSendKey, {m1, m2});
    ASSERT_TRUE(o.is_array()) << o;
    ASSERT_TRUE(o[0].contains("plain")) << o[0];
    ASSERT_TRUE(o[1].contains("plain")) << o[1];
    EXPECT_EQ(o[0]["plain"], toHex(frames::cat({routed(v60), Bytes(4)})));
    EXPECT_EQ(o[1]["plain"], toHex(frames::cat({routed(v64), Bytes(16)})));
    EXPECT_EQ(o[1]["counter"], 1);

    Bytes v6 = inner6("2001:db8:3::9", "2001:db8:51::5");
    Bytes f6 = sendOut(v6);
    ASSERT_FALSE(f6.empty());
    EXPECT_TRUE(frames::ipv6L4ChecksumOk(f6, 14));
    o = opened(kSendKey6, {messageOf(f6, true)});
    ASSERT_TRUE(o.is_array() && o[0].contains("plain")) << o;
    EXPECT_EQ(o[0]["index"], kPeerIndex6);
    EXPECT_EQ(o[0]["counter"], 0);
}

// Messages the peer sealed (padded as the protocol pads, to a multiple of
// 16) come out of the tunnel's interface; the receiver index is not examined.
TEST_F(Wireguard, MessagesThePeerSealedComeOut) {
    Bytes v4 = inner4("10.50.0.5", "10.3.0.9"), v6 = inner6("2001:db8:51::5", "2001:db8:3::9");
    for (uint64_t counter : {0, 1}) {
        auto out = send(fromPeer4(sealed(counter, counter ? v6 : v4)), kUnderlay);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kOverlay);
        EXPECT_EQ(toHex(out[0].bytes), toHex(toLan(counter ? v6 : v4)));
    }
}

// ---- one message to the router, and what comes of it ----------------------------------

std::vector<Scenario> inputCases() {
    const Bytes inner = inner4("10.50.0.5", "10.3.0.9");
    Bytes good = sealed(5, inner);
    Bytes keepalive = sealed(6, {});
    Bytes arp = sealed(7, hex("0001 0800 0604 0001"));
    Bytes badTag = good;
    badTag.back() ^= 1;
    Bytes initiation = frames::cat({hex("01000000"), frames::pattern(144)});
    Bytes response = frames::cat({hex("02000000"), frames::pattern(88)});
    Bytes cookie = frames::cat({hex("03000000"), frames::pattern(60)});
    Bytes other = fromPeer4(good, 51822);
    std::vector<Scenario> cases = {
        {.name = "message_comes_out_of_the_tunnel_interface",
         .frame = fromPeer4(good),
         .out = {{kOverlay, toLan(inner)}}},
        {.name = "altered_tag_fails_the_tag_check",
         .frame = fromPeer4(badTag),
         .sites = {{Drop::wireguard_rx_tag_check, 1}}},
        {.name = "keepalive_has_nothing_to_forward",
         .frame = fromPeer4(keepalive),
         .sites = {{Drop::wireguard_rx_keepalive, 1}}},
        {.name = "a_plaintext_that_is_not_ip_is_dropped",
         .frame = fromPeer4(arp),
         .sites = {{Drop::wireguard_rx_not_ip, 1}}},
        {.name = "another_source_port_is_for_the_router",
         .frame = other,
         .out = {{kCpu, puntedAsOwn(other)}},
         .sites = {{Drop::ipv4_local, 1}}},
    };
    for (const auto &[name, message] :
         {std::pair{"initiation", initiation}, std::pair{"response", response},
          std::pair{"cookie_reply", cookie}}) {
        Bytes frame = fromPeer4(message);
        cases.push_back({.name = std::string("handshake_") + name + "_reaches_the_control_plane",
                         .frame = frame,
                         .out = {{kCpu, puntedAsOwn(frame)}},
                         .sites = {{Drop::wireguard_rx_handshake, 1}}});
    }
    // Transport messages of 0 to 32 bytes: the header and the tag need 32
    // (a 32-byte one is a keepalive, this one's tag all zero).
    for (size_t n = 0; n <= 32; n++) {
        Bytes m = frames::cat({hex("04000000"), Bytes(28, 0)});
        m.resize(n);
        cases.push_back(
            {.name = "message_of_" + std::to_string(n) + "_bytes_is_dropped",
             .frame = fromPeer4(m),
             .sites = {{n < 32 ? Drop::wireguard_rx_too_short : Drop::wireguard_rx_tag_check, 1}}});
    }
    return cases;
}

struct WireguardInput : testing::TestWithParam<Scenario> {};
TEST_P(WireguardInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Cases, WireguardInput, testing::ValuesIn(inputCases()),
                         testhost::scenarioName);

// A message is accepted once; one 4080 counters behind the newest is
// outside the window; the window starts afresh with the next command.
TEST_F(Wireguard, ReplayedMessagesAreDropped) {
    Bytes inner = inner4("10.50.0.5", "10.3.0.9");
    struct Step {
        uint64_t counter;
        bool through;
        Drop site;
    };
    const Step steps[] = {
        {0, true, {}},
        {0, false, Drop::wireguard_rx_replayed},
        {3000, true, {}},
        {2, true, {}},
        {3000, false, Drop::wireguard_rx_replayed},
        {5000, true, {}},
        {5000 - 4080, false, Drop::wireguard_rx_outside_window},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.counter);
        std::memset(dropStat, 0, sizeof(dropStat));
        auto out = send(fromPeer4(sealed(s.counter, inner)), kUnderlay);
        EXPECT_EQ(out.size(), s.through ? 1u : 0u);
        if (!s.through) {
            EXPECT_EQ(dropStat[int32_t(s.site)], 1);
        }
    }
    run(line4());
    EXPECT_EQ(send(fromPeer4(sealed(0, inner)), kUnderlay).size(), 1u) << "a fresh window";
}

// The counter counts on through the upper four bytes instead of wrapping to
// 0 under the same key, and stops at the protocol's limit, 2^64 - 2^13 - 1.
// The same sending key installed again goes on counting; a new one starts at 0.
TEST_F(Wireguard, CounterNeverRepeatsUnderOneKey) {
    uint32_t id = 6050;
    auto *n = static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
    ASSERT_NE(n, nullptr);
    Bytes inner = inner4Of("10.50.0.5", 60);
    auto counterBytes = [&] {
        Bytes m = messageOf(sendOut(inner));
        return m.size() < 16 ? std::string() : toHex(Bytes(m.begin() + 8, m.begin() + 16));
    };
    n->tunnel.keys.prepared->counters->numbers = 0xffffffffull;
    EXPECT_EQ(counterBytes(), toHex(hex("ffffffff00000000")));
    EXPECT_EQ(counterBytes(), toHex(hex("0000000001000000")));
    n->tunnel.keys.prepared->counters->numbers = ~uint64_t(0) - 8192 - 1;
    EXPECT_EQ(counterBytes(), toHex(hex("fedfffffffffffff")));
    std::memset(dropStat, 0, sizeof(dropStat));
    EXPECT_TRUE(send(fromLan(inner), kOverlay).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::wireguard_tx_counter_exhausted)], 1);

    n->tunnel.keys.prepared->counters->numbers = 41;
    run(line4());
    EXPECT_EQ(counterBytes(), toHex(hex("2900000000000000"))) << "the same key: 41, not 0";
    run(line4(kReceiveKey, kSendKey));
    EXPECT_EQ(counterBytes(), toHex(hex("0000000000000000"))) << "a new key";
}

// Four packet threads send through the tunnel at once: every message takes
// a counter of its own, 0 to 1999.
TEST_F(Wireguard, CountersAreUniqueAcrossFourThreads) {
    constexpr int kThreads = 4, kEach = 500;
    keyed::sendFromThreads(kThreads, kEach, kOverlay, fromLan(inner4Of("10.50.0.5", 60)));
    std::vector<Bytes> messages;
    for (const auto &s : testhost::host().sent)
        messages.push_back(messageOf(s.bytes));
    json o = opened(kSendKey, messages);
    ASSERT_TRUE(o.is_array()) << o;
    std::set<uint64_t> counters;
    for (const auto &m : o) {
        ASSERT_TRUE(m.contains("counter")) << m;
        counters.insert(m["counter"].get<uint64_t>());
    }
    ASSERT_EQ(counters.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*counters.rbegin(), uint64_t(kThreads * kEach - 1));
}

// The tunnel's entry reports with both UDP ports, the peer's first:
// messages received, then the neighbour's messages sent.
TEST_F(Wireguard, TunnelReportNamesBothPorts) {
    sendOut(inner4Of("10.50.0.5", 60));
    send(fromPeer4(sealed(0, inner4("10.50.0.5", "10.3.0.9"))), kUnderlay);
    std::string report = vrfReport();
    EXPECT_NE(report.find("tunnel4_cnt 1 17 198.51.100.50 192.0.2.1 51821 51820 1 "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("counter 50 1 "), std::string::npos) << report;
}

// Keys that are not 32 bytes are refused, with one line that shows neither;
// the tunnel keeps its keys; the echo masks both.
TEST_F(Wireguard, KeysOtherThan32BytesAreRefused) {
    const std::string shortKey = kSendKey.substr(0, 62), oddKey = kSendKey.substr(0, 63),
                      longKey = kSendKey + "00";
    for (const std::string &bad : {shortKey, oddKey, longKey}) {
        SCOPED_TRACE(bad.size());
        auto [echo, refusal] = keyed::runCaptured(c, line4(bad, kReceiveKey));
        EXPECT_NE(refusal.find("'wireguard4' refused"), std::string::npos) << refusal;
        for (const std::string &key : {bad.substr(0, 16), kReceiveKey.substr(0, 16)}) {
            EXPECT_EQ(refusal.find(key), std::string::npos) << refusal;
            EXPECT_EQ(echo.find(key), std::string::npos) << echo;
        }
        json o = opened(kSendKey, {messageOf(sendOut(inner4Of("10.50.0.5", 60)))});
        ASSERT_TRUE(o.is_array());
        EXPECT_TRUE(o[0].contains("plain")) << o[0];
    }
}

} // namespace
