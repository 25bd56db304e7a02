// IPsec ESP as its peer sees it: the packets the router sends are opened by
// scapy's ESP SecurityAssociation and by tshark with the keys, packets that
// scapy (or the peer's own AES code) sealed come out of the tunnel's
// interface, and everything else is dropped at its own site: framing, the
// replay window, the ICV before decryption, the tag, the trailer.
#include <gtest/gtest.h>

#include <set>

#include "dissect.h"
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

constexpr uint8_t kEsp = 50;
constexpr int32_t kCbc = 30, kGcm = 31, kCbc6 = 32, kSha96 = 33; // the tunnels' interfaces

// Keys as the router holds them: "tx" what it sends with, "rx" what it accepts.
const std::string kCbcTxKey = "000102030405060708090a0b0c0d0e0f",
                  kCbcRxKey = "101112131415161718191a1b1c1d1e1f",
                  kCbcTxHmac = "2021222324252627282930313233343536373839",
                  kCbcRxHmac = "4041424344454647484950515253545556575859",
                  kGcmTxKey = "606162636465666768696a6b6c6d6e6f",
                  kGcmRxKey = "707172737475767778797a7b7c7d7e7f", kGcmTxSalt = "a0a1a2a3",
                  kGcmRxSalt = "b0b1b2b3",
                  kAes256Tx = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                  kAes256Rx = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
                  kSha256Tx = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
                  kSha256Rx = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr uint32_t kCbcSpi = 4096, kGcmSpi = 4097, kCbc6Spi = 4098;
const std::string kCbcRemote = "198.51.100.30", kGcmRemote = "198.51.100.31",
                  kCbc6Remote = "2001:db8:e::32", kSha96Remote = "198.51.100.33";
const std::string kMacs = "02:00:00:00:01:02 1 02:00:00:00:01:01";

std::string cbcLine() {
    return "ipsec4 add 6030 30 1 192.0.2.1 " + kCbcRemote + " " + kMacs +
           " 16 0 12 aes128cbc sha1 x " + kCbcRxKey + " " + kCbcRxHmac + " 4096 " + kCbcTxKey +
           " " + kCbcTxHmac;
}
std::string gcmLine(const std::string &txKey = kGcmTxKey, const std::string &cipher = "aes128gcm",
                    int icv = 0, const std::string &digest = "none") {
    return "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " + kMacs + " 4 16 " +
           std::to_string(icv) + " " + cipher + " " + digest + " x " + kGcmRxKey + " " +
           kGcmRxSalt + " 4097 " + txKey + " " + kGcmTxSalt;
}
std::string cbc6Line(const std::string &cipher = "aes256cbc",
                     const std::string &txKey = kAes256Tx) {
    return "ipsec6 add 6032 32 1 2001:db8:f::1 " + kCbc6Remote + " " + kMacs + " 16 0 16 " +
           cipher + " sha256 x " + kAes256Rx + " " + kSha256Rx + " 4098 " + txKey + " " + kSha256Tx;
}

// HMAC-SHA256 cut to 12 bytes.
std::string sha96Line() {
    return "ipsec4 add 6033 33 1 192.0.2.1 " + kSha96Remote + " " + kMacs +
           " 16 0 12 aes128cbc sha256 x " + kCbcRxKey + " " + kSha256Rx + " 4099 " + kCbcTxKey +
           " " + kSha256Tx;
}

std::vector<std::string> configuration() {
    return keyed::withTunnels({cbcLine(), gcmLine(), cbc6Line(), sha96Line(), "portvrf add 30 2",
                               "portvrf add 31 2", "portvrf add 32 2", "portvrf add 33 2",
                               "route4 add 10.30.0.0/16 6030 198.51.100.30 2",
                               "route4 add 10.31.0.0/16 6031 198.51.100.31 2",
                               "route4 add 10.32.0.0/16 6032 2001:db8:e::32 2",
                               "route6 add 2001:db8:32::/48 6032 2001:db8:e::32 2"});
}

using Esp = keyed::Fixture<configuration>;
using keyed::flipped;
using keyed::inner4Of;

// The security associations as the peer holds them: what the router sends
// ("tx") the peer opens, what the peer seals the router accepts ("rx").
json cbcSa(bool tx) {
    return {{"spi", kCbcSpi},
            {"src", "192.0.2.1"},
            {"dst", kCbcRemote},
            {"crypt", "AES-CBC"},
            {"key", tx ? kCbcTxKey : kCbcRxKey},
            {"auth", "HMAC-SHA1-96"},
            {"auth_key", tx ? kCbcTxHmac : kCbcRxHmac}};
}
json gcmSa(bool tx) {
    return {{"spi", kGcmSpi},
            {"src", "192.0.2.1"},
            {"dst", kGcmRemote},
            {"crypt", "AES-GCM"},
            {"key", tx ? kGcmTxKey + kGcmTxSalt : kGcmRxKey + kGcmRxSalt}};
}
json cbc6Sa(bool tx) {
    return {{"spi", kCbc6Spi},
            {"src", "2001:db8:f::1"},
            {"dst", kCbc6Remote},
            {"crypt", "AES-CBC"},
            {"key", tx ? kAes256Tx : kAes256Rx},
            {"auth", "SHA2-256-128"},
            {"auth_key", tx ? kSha256Tx : kSha256Rx}};
}

// tshark's keys for what the router sends: the ESP security associations.
std::vector<std::string> tsharkKeys() {
    auto sa = [](const std::string &family, const std::string &dst, uint32_t spi,
                 const std::string &crypt, const std::string &key, const std::string &auth,
                 const std::string &authKey) {
        char spiText[16];
        std::snprintf(spiText, sizeof(spiText), "0x%08x", spi);
        return "\"" + family + "\",\"*\",\"" + dst + "\",\"" + spiText + "\",\"" + crypt +
               "\",\"0x" + key + "\",\"" + auth + "\",\"" + (authKey.empty() ? "" : "0x") +
               authKey + "\"";
    };
    return {"esp.enable_encryption_decode:TRUE", "esp.enable_authentication_check:TRUE",
            "uat:esp_sa:" +
                sa("IPv4", kCbcRemote, kCbcSpi, "AES-CBC [RFC3602]", kCbcTxKey,
                   "HMAC-SHA-1-96 [RFC2404]", kCbcTxHmac) +
                "\n",
            "uat:esp_sa:" + sa("IPv4", kGcmRemote, kGcmSpi, "AES-GCM with 16 octet ICV [RFC4106]",
                               kGcmTxKey + kGcmTxSalt, "NULL", "")};
}

Bytes ipOf(const Bytes &frame) { return Bytes(frame.begin() + 14, frame.end()); }

// An overlay packet of `size` bytes: UDP 1000 -> 2000 (IPv4, 28 bytes of headers).
// Overlay packets into each tunnel: scapy opens them to the routed packet,
// tshark with the keys reads padding, next header and a good ICV, and the
// outer header is the tunnel's. The block cipher pads a payload of 14
// (modulo 16) bytes with a whole block, GCM a payload of 20 (modulo 4) with 2.
TEST_F(Esp, OverlayPacketsLeaveInEspThatScapyAndTsharkOpen) {
    struct Case {
        const char *name;
        Bytes inner;
        json sa;
        std::string remote;
        int ivLen, icvLen;
        int pad;
    };
    const Case cases[] = {
        {"aes128cbc hmac-sha1-96, 30 bytes", inner4Of("10.30.0.5", 30), cbcSa(true), kCbcRemote, 16,
         12, 16},
        {"aes128gcm, 28 bytes", inner4Of("10.31.0.5", 28), gcmSa(true), kGcmRemote, 8, 16, 2},
        {"ipsec6 aes256cbc sha256-128, ipv6", inner6("2001:db8:3::9", "2001:db8:32::5"),
         cbc6Sa(true), kCbc6Remote, 16, 16, 0},
    };
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Two packets: sequence numbers 1 and 2.
        Bytes first = sendOut(k.inner), second = sendOut(k.inner);
        ASSERT_FALSE(first.empty());
        bool v6 = k.remote.find(':') != std::string::npos;
        size_t esp = 14 + (v6 ? 40 : 20);
        size_t len = k.inner.size(), modulus = k.ivLen == 8 ? 4 : 16;
        size_t pad = modulus - (len + 2) % modulus;
        if (k.pad > 0) {
            EXPECT_EQ(pad, size_t(k.pad));
        }
        ASSERT_EQ(first.size(), esp + 8 + k.ivLen + len + pad + 2 + k.icvLen);
        Bytes outer = v6 ? encapsulated6(k.remote, kEsp, Bytes(first.size() - esp))
                         : encapsulated4(k.remote, kEsp, Bytes(first.size() - esp));
        EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + esp)),
                  toHex(Bytes(outer.begin(), outer.begin() + esp)));
        json opened = peer::ask({{"op", "esp_open"},
                                 {"sa", k.sa},
                                 {"packets", {toHex(ipOf(first)), toHex(ipOf(second))}}});
        ASSERT_TRUE(opened.is_array()) << opened;
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(opened[i].contains("inner")) << opened[i];
            EXPECT_EQ(opened[i]["inner"], toHex(routed(k.inner)));
            EXPECT_EQ(opened[i]["seq"], i + 1);
        }
        sent.push_back(first);
    }
    auto d = dissect::tshark(
        {sent[0], sent[1]},
        {"esp.sequence", "esp.pad_len", "esp.protocol", "esp.icv_good", "ip.dst", "udp.dstport"},
        {}, tsharkKeys());
    ASSERT_EQ(d.size(), 2u);
    using V = std::vector<std::string>;
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:esp:ip:udp:data");
    EXPECT_EQ(d[0]["esp.sequence"], (V{"1"}));
    EXPECT_EQ(d[0]["esp.pad_len"], (V{"16"}));
    EXPECT_EQ(d[0]["esp.protocol"], (V{"0x04"}));
    EXPECT_EQ(d[0]["esp.icv_good"], (V{"1"}));
    EXPECT_EQ(d[0]["ip.dst"], (V{kCbcRemote, "10.30.0.5"}));
    EXPECT_EQ(d[1].protocols, "eth:ethertype:ip:esp:ip:udp");
    EXPECT_EQ(d[1]["esp.pad_len"], (V{"2"}));
    EXPECT_EQ(d[1]["ip.dst"], (V{kGcmRemote, "10.31.0.5"}));
    EXPECT_EQ(d[1]["udp.dstport"], (V{"2000"}));
}

// GCM's explicit IV is a counter: consecutive packets carry consecutive
// IVs, and a command that installs the same keys again goes on counting (a
// restart would send the same nonces again), and so does the sequence
// number (the peer has seen the earlier ones); new keys start afresh: the
// IV at a random place, the sequence number at 1.
TEST_F(Esp, GcmExplicitIvNeverRepeatsUnderOneKey) {
    auto ivAndSeq = [&] {
        Bytes f = sendOut(inner4Of("10.31.0.5", 40));
        return std::make_pair(uint64_t(frames::get32(f, 42)) << 32 | frames::get32(f, 46),
                              frames::get32(f, 38));
    };
    auto [iv1, seq1] = ivAndSeq();
    auto [iv2, seq2] = ivAndSeq();
    EXPECT_EQ(iv2, iv1 + 1);
    EXPECT_EQ(seq1, 1u);
    EXPECT_EQ(seq2, 2u);
    run(gcmLine());
    auto [iv3, seq3] = ivAndSeq();
    EXPECT_EQ(iv3, iv2 + 1) << "the same keys again";
    EXPECT_EQ(seq3, 3u);
    run(gcmLine("8f8e8d8c8b8a89888786858483828180"));
    auto [iv4, seq4] = ivAndSeq();
    EXPECT_NE(iv4, iv3 + 1) << "a new key's counter starts at a random place";
    EXPECT_EQ(seq4, 1u);
}

// Packets scapy sealed with the router's receive keys come out of the
// tunnel's interface as the inner packet routed to the LAN; the SPI is not
// examined.
TEST_F(Esp, PacketsScapySealedComeOutOfTheTunnelInterface) {
    Bytes v4 = inner4("10.30.0.5", "10.3.0.9"), v6 = inner6("2001:db8:32::5", "2001:db8:3::9");
    struct Case {
        const char *name;
        json sa;
        Bytes inner;
        bool underlay6;
    };
    json otherSpi = gcmSa(false);
    otherSpi["spi"] = 77;
    const Case cases[] = {
        {"aes128cbc hmac-sha1-96", cbcSa(false), v4, false},
        {"aes128gcm", gcmSa(false), v4, false},
        {"aes128gcm, another spi", otherSpi, v6, false},
        {"ipsec6 aes256cbc sha256-128", cbc6Sa(false), v6, true},
    };
    int seq = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        json sa = k.sa;
        std::swap(sa["src"], sa["dst"]); // the peer sends
        // Numbers the tunnel has not seen yet: the cases share its window.
        seq += 2;
        json sealed = peer::ask({{"op", "esp_seal"},
                                 {"sa", sa},
                                 {"packets",
                                  {{{"inner", toHex(k.inner)}, {"seq", seq - 1}},
                                   {{"inner", toHex(k.inner)}, {"seq", seq}}}}});
        ASSERT_TRUE(sealed.is_array()) << sealed;
        for (const auto &p : sealed) {
            Bytes ip = hex(p.get<std::string>());
            Bytes frame =
                frames::ether({.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)},
                              k.underlay6 ? 0x86DD : 0x0800, ip);
            auto out = send(frame, kUnderlay);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].port, kOverlay);
            EXPECT_EQ(toHex(out[0].bytes), toHex(toLan(k.inner)));
        }
    }
}

// In AEAD mode the tag is the only integrity check: an ICV length on the
// command adds nothing behind the tag, and nothing is expected behind the tag
// of a received packet, so a GCM peer that knows of no ICV talks to the
// tunnel both ways. The salt is the first 4 bytes of the HMAC key token as the
// digest prepares it: unchanged with "none", XORed with 0x36 with any other.
TEST_F(Esp, GcmWithAnIcvLengthCarriesTheTagAlone) {
    struct Case {
        int icv;
        const char *digest;
        std::string txSalt, rxSalt; // as the peer holds them
    };
    const Case cases[] = {
        {12, "none", kGcmTxSalt, kGcmRxSalt},
        {16, "sha256", "96979495", "86878485"},
    };
    const Bytes out = inner4Of("10.31.0.5", 28), in = inner4("10.31.0.5", "10.3.0.9");
    uint32_t seq = 100;
    std::vector<Bytes> sent;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.icv) + " " + k.digest);
        auto said = keyed::runCaptured(c, gcmLine(kGcmTxKey, "aes128gcm", k.icv, k.digest));
        EXPECT_EQ(said.refusal, "");
        // Header, IV, 28 bytes with 2 of padding and the trailer, the tag: nothing more.
        Bytes f = sendOut(out);
        ASSERT_EQ(f.size(), 14u + 20 + 8 + 8 + (28 + 2 + 2) + 16);
        sent.push_back(f);
        Bytes outer = encapsulated4(kGcmRemote, kEsp, Bytes(f.size() - 34));
        EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 34)),
                  toHex(Bytes(outer.begin(), outer.begin() + 34)));
        json tx = gcmSa(true);
        tx["key"] = kGcmTxKey + k.txSalt;
        json opened = peer::ask({{"op", "esp_open"}, {"sa", tx}, {"packets", {toHex(ipOf(f))}}});
        ASSERT_TRUE(opened.is_array()) << opened;
        EXPECT_EQ(opened[0]["inner"], toHex(routed(out))) << opened[0];

        json rx = gcmSa(false);
        rx["key"] = kGcmRxKey + k.rxSalt;
        std::swap(rx["src"], rx["dst"]);
        json sealed = peer::ask({{"op", "esp_seal"},
                                 {"sa", rx},
                                 {"packets", {{{"inner", toHex(in)}, {"seq", ++seq}}}}});
        ASSERT_TRUE(sealed.is_array()) << sealed;
        Bytes ip = hex(sealed[0].get<std::string>());
        ASSERT_EQ(ip.size(), 20u + 8 + 8 + (36 + 2 + 2) + 16);
        auto got =
            send(frames::ether({.dst = frames::mac(kRouterMac), .src = frames::mac(kPeerMac)},
                               0x0800, ip),
                 kUnderlay);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, kOverlay);
        EXPECT_EQ(toHex(got[0].bytes), toHex(toLan(in)));
    }
    // tshark, with the keys and salt of the first case, reads the trailer in front of the tag.
    auto d = dissect::tshark({sent[0]}, {"esp.pad_len", "esp.protocol", "udp.dstport"}, {},
                             tsharkKeys());
    ASSERT_EQ(d.size(), 1u);
    using V = std::vector<std::string>;
    EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:esp:ip:udp");
    EXPECT_EQ(d[0]["esp.pad_len"], (V{"2"}));
    EXPECT_EQ(d[0]["esp.protocol"], (V{"0x04"}));
    EXPECT_EQ(d[0]["udp.dstport"], (V{"2000"}));
}

// ---- one ESP packet to the router, and what comes of it --------------------------------

// The peer's sealing with the router's receive keys, for the cases that need
// a trailer or a header scapy would not write.
Bytes rawGcm(uint32_t seq, const Bytes &plain) {
    json r = peer::ask({{"op", "esp_raw"},
                        {"mode", "gcm"},
                        {"key", kGcmRxKey},
                        {"salt", kGcmRxSalt},
                        {"spi", kGcmSpi},
                        {"seq", seq},
                        {"iv", "0102030405060708"},
                        {"plain", toHex(plain)}});
    return r.is_string() ? hex(r.get<std::string>()) : Bytes{};
}
Bytes rawCbc(uint32_t seq, const Bytes &plain, const std::string &hmacKey = kCbcRxHmac,
             const std::string &digest = "sha1") {
    json r = peer::ask({{"op", "esp_raw"},
                        {"mode", "cbc"},
                        {"key", kCbcRxKey},
                        {"hmac_key", hmacKey},
                        {"digest", digest},
                        {"icv", 12},
                        {"spi", kCbcSpi},
                        {"seq", seq},
                        {"iv", "000102030405060708090a0b0c0d0e0f"},
                        {"plain", toHex(plain)}});
    return r.is_string() ? hex(r.get<std::string>()) : Bytes{};
}

// A plaintext: payload, padding 1, 2, ... `pad`, the pad length byte `padByte`, next header.
Bytes trailed(const Bytes &payload, int pad, uint8_t padByte, uint8_t next) {
    Bytes p = payload;
    for (int i = 1; i <= pad; i++)
        p.push_back(uint8_t(i));
    p.push_back(padByte);
    p.push_back(next);
    return p;
}

Bytes fromGcmPeer(const Bytes &esp) { return underlay4(kGcmRemote, kEsp, esp); }
Bytes fromCbcPeer(const Bytes &esp) { return underlay4(kCbcRemote, kEsp, esp); }
Bytes fromSha96Peer(const Bytes &esp) { return underlay4(kSha96Remote, kEsp, esp); }

// `b` with its last `n` bytes inverted.
Bytes lastInverted(Bytes b, size_t n) {
    for (size_t i = b.size() - n; i < b.size(); i++)
        b[i] ^= 0xff;
    return b;
}

std::vector<Scenario> inputCases() {
    const Bytes inner = inner4("10.31.0.5", "10.3.0.9"); // 36 bytes: pad 2 for GCM
    const Bytes inner30 = inner4Of("10.3.0.9", 30);      // pad 16 for CBC
    Bytes gcm = rawGcm(7, trailed(inner, 2, 2, 4));
    Bytes cbc = rawCbc(7, trailed(inner30, 16, 16, 4));
    Bytes sha96 = rawCbc(7, trailed(inner30, 16, 16, 4), kSha256Rx, "sha256");
    Bytes stranger = underlay4("198.51.100.99", kEsp, gcm);
    std::vector<Scenario> cases = {
        {.name = "gcm_packet_comes_out_of_the_tunnel_interface",
         .frame = fromGcmPeer(gcm),
         .out = {{kOverlay, toLan(inner)}}},
        {.name = "cbc_packet_comes_out_of_the_tunnel_interface",
         .frame = fromCbcPeer(cbc),
         .out = {{kOverlay, toLan(inner30)}}},
        {.name = "gcm_altered_ciphertext_bit_fails_the_tag_check",
         .frame = fromGcmPeer(flipped(gcm, 20)),
         .sites = {{Drop::esp_rx_tag_check, 1}}},
        {.name = "gcm_altered_tag_fails_the_tag_check",
         .frame = fromGcmPeer(flipped(gcm, gcm.size() - 1)),
         .sites = {{Drop::esp_rx_tag_check, 1}}},
        {.name = "gcm_altered_sequence_number_fails_the_tag_check",
         .frame = fromGcmPeer(flipped(gcm, 7)),
         .sites = {{Drop::esp_rx_tag_check, 1}}},
        {.name = "cbc_altered_ciphertext_bit_fails_the_icv_before_decryption",
         .frame = fromCbcPeer(flipped(cbc, 30)),
         .sites = {{Drop::esp_rx_icv_mismatch, 1}}},
        {.name = "cbc_altered_icv_is_dropped",
         .frame = fromCbcPeer(flipped(cbc, cbc.size() - 12)),
         .sites = {{Drop::esp_rx_icv_mismatch, 1}}},
        {.name = "sha256_icv_of_12_bytes_comes_out_of_the_tunnel_interface",
         .frame = fromSha96Peer(sha96),
         .out = {{kOverlay, toLan(inner30)}}},
        {.name = "sha256_icv_of_12_bytes_altered_is_dropped_before_decryption",
         .frame = fromSha96Peer(lastInverted(sha96, 12)),
         .sites = {{Drop::esp_rx_icv_mismatch, 1}}},
        {.name = "cbc_icv_cut_short_is_dropped",
         .frame = fromCbcPeer(Bytes(cbc.begin(), cbc.end() - 1)),
         .sites = {{Drop::esp_rx_misaligned, 1}}},
        {.name = "gcm_tag_cut_short_fails_the_tag_check",
         .frame = fromGcmPeer(Bytes(gcm.begin(), gcm.end() - 1)),
         .sites = {{Drop::esp_rx_tag_check, 1}}},
        {.name = "sequence_number_0_is_outside_the_window",
         .frame = fromGcmPeer(rawGcm(0, trailed(inner, 2, 2, 4))),
         .sites = {{Drop::esp_rx_outside_window, 1}}},
        {.name = "pad_length_beyond_the_decrypted_data_is_dropped",
         .frame = fromGcmPeer(rawGcm(7, trailed({}, 2, 250, 4))),
         .sites = {{Drop::esp_rx_pad_too_long, 1}}},
        {.name = "next_header_outside_the_payload_table_is_dropped",
         .frame = fromGcmPeer(rawGcm(7, trailed(inner, 2, 2, 59))),
         .sites = {{Drop::esp_rx_next_header_unknown, 1}}},
        {.name = "esp_from_another_source_is_for_the_router",
         .frame = stranger,
         .out = {{kCpu, puntedAsOwn(stranger)}},
         .sites = {{Drop::ipv4_local, 1}}},
    };
    // Packets that end inside the header, IV, trailer and tag or ICV: GCM
    // needs 8 + 8 + 2 + 16 bytes (a longer one fails the tag check), the
    // block-cipher tunnel 8 + 16 + 2 + 12 and a ciphertext of whole blocks.
    for (size_t n = 0; n <= 40; n++) {
        Bytes part(n, 0x5a);
        Drop cbc = n <= 12  ? Drop::esp_rx_not_longer_than_icv
                   : n < 38 ? Drop::esp_rx_short_for_iv
                            : Drop::esp_rx_misaligned;
        Drop gcm = n == 0   ? Drop::esp_rx_not_longer_than_icv
                   : n < 34 ? Drop::esp_rx_short_for_iv
                            : Drop::esp_rx_tag_check;
        cases.push_back({.name = "cbc_esp_of_" + std::to_string(n) + "_bytes_is_dropped",
                         .frame = fromCbcPeer(part),
                         .sites = {{cbc, 1}}});
        cases.push_back({.name = "gcm_esp_of_" + std::to_string(n) + "_bytes_is_dropped",
                         .frame = fromGcmPeer(part),
                         .sites = {{gcm, 1}}});
    }
    return cases;
}

struct EspInput : testing::TestWithParam<Scenario> {};
TEST_P(EspInput, Scenario) { testhost::runScenario(GetParam(), configuration()); }
INSTANTIATE_TEST_SUITE_P(Cases, EspInput, testing::ValuesIn(inputCases()), testhost::scenarioName);

// A packet is accepted once: its replay is dropped, so is one far behind
// the newest; a number between them that never came is still taken. The
// window starts afresh when the command installs the tunnel again.
TEST_F(Esp, ReplayWindowDropsRepeatsAndOldNumbers) {
    Bytes inner = inner4("10.31.0.5", "10.3.0.9");
    auto packet = [&](uint32_t seq) { return fromGcmPeer(rawGcm(seq, trailed(inner, 2, 2, 4))); };
    struct Step {
        uint32_t seq;
        bool through;
        Drop site;
    };
    const Step steps[] = {
        {5000, true, {}},
        {5000, false, Drop::esp_rx_replayed},
        {4999, true, {}},
        {5000 - 4080, false, Drop::esp_rx_outside_window},
        {5000 - 4079, true, {}},
        {4999, false, Drop::esp_rx_replayed},
        {9000, true, {}},
        {4999, false, Drop::esp_rx_replayed},
        {9000 - 4080, false, Drop::esp_rx_outside_window},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.seq);
        std::memset(dropStat, 0, sizeof(dropStat));
        auto out = send(packet(s.seq), kUnderlay);
        EXPECT_EQ(out.size(), s.through ? 1u : 0u);
        if (!s.through) {
            EXPECT_EQ(dropStat[int32_t(s.site)], 1);
        }
    }
    run(gcmLine());
    EXPECT_EQ(send(packet(5000), kUnderlay).size(), 1u) << "a fresh window";
}

// The last sequence number is 2^32 - 1: the tunnel then stops sending
// rather than cycle back to 0 under the same key.
TEST_F(Esp, SequenceNumberNeverCycles) {
    uint32_t id = 6030;
    auto *n = static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
    ASSERT_NE(n, nullptr);
    n->tunnel.keys.prepared->counters->numbers = 0xffffffffull;
    Bytes last = sendOut(inner4Of("10.30.0.5", 30));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(frames::get32(last, 34 + 4), 0xffffffffu);
    std::memset(dropStat, 0, sizeof(dropStat));
    EXPECT_TRUE(send(fromLan(inner4Of("10.30.0.5", 30)), kOverlay).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::esp_tx_sequence_exhausted)], 1);
}

// Four packet threads send through both IPv4 tunnels at once: every packet
// takes a sequence number of its own, and every GCM packet an IV of its own.
TEST_F(Esp, SequenceNumbersAndIvsAreUniqueAcrossFourThreads) {
    constexpr int kThreads = 4, kEach = 500;
    keyed::sendFromThreads(kThreads, kEach, kOverlay, fromLan(inner4Of("10.30.0.5", 40)));
    keyed::sendFromThreads(kThreads, kEach, kOverlay, fromLan(inner4Of("10.31.0.5", 40)));
    std::set<uint32_t> cbcSeqs, gcmSeqs;
    std::set<uint64_t> ivs;
    for (const auto &s : testhost::host().sent) {
        uint32_t dst = frames::get32(s.bytes, 30), seq = frames::get32(s.bytes, 38);
        if (dst == frames::ip4(kCbcRemote)) cbcSeqs.insert(seq);
        if (dst != frames::ip4(kGcmRemote)) continue;
        gcmSeqs.insert(seq);
        ivs.insert(uint64_t(frames::get32(s.bytes, 42)) << 32 | frames::get32(s.bytes, 46));
    }
    for (const auto *seqs : {&cbcSeqs, &gcmSeqs}) {
        ASSERT_EQ(seqs->size(), size_t(kThreads * kEach));
        EXPECT_EQ(*seqs->begin(), 1u);
        EXPECT_EQ(*seqs->rbegin(), uint32_t(kThreads * kEach));
    }
    EXPECT_EQ(ivs.size(), size_t(kThreads * kEach));
}

// Packet threads send while the command thread installs the tunnel again
// and again, with two keys in turn: every packet that left opens with one of
// them (never with a state half built or freed under it).
TEST_F(Esp, KeysChangeWhilePacketThreadsSend) {
    const std::string other = "8f8e8d8c8b8a89888786858483828180";
    keyed::sendFromThreads(3, 1500, kOverlay, fromLan(inner4Of("10.31.0.5", 40)),
                           [&](int i) { run(gcmLine(i % 2 ? other : kGcmTxKey)); });
    json packets = json::array();
    for (const auto &s : testhost::host().sent)
        packets.push_back(toHex(ipOf(s.bytes)));
    ASSERT_GT(packets.size(), 0u);
    json sa = gcmSa(true), sa2 = gcmSa(true);
    sa2["key"] = other + kGcmTxSalt;
    json first = peer::ask({{"op", "esp_open"}, {"sa", sa}, {"packets", packets}});
    json second = peer::ask({{"op", "esp_open"}, {"sa", sa2}, {"packets", packets}});
    ASSERT_TRUE(first.is_array() && second.is_array());
    for (size_t i = 0; i < packets.size(); i++)
        EXPECT_TRUE(first[i].contains("inner") || second[i].contains("inner")) << i;
}

// ---- the commands ---------------------------------------------------------------------

// "ipsec6" naming a cipher the table lacks changes nothing: the tunnel goes
// on with its keys and its sequence numbers, and a "del" with such a name
// removes nothing either.
TEST_F(Esp, UnknownCipherLeavesTheTunnelAsItWas) {
    Bytes v6 = inner6("2001:db8:3::9", "2001:db8:32::5");
    Bytes first = sendOut(v6);
    run(cbc6Line("aes999cbc", kAes256Rx));
    run("ipsec6 del 6032 32 1 2001:db8:f::1 " + kCbc6Remote + " " + kMacs +
        " 16 0 16 AES256CBC sha256");
    Bytes second = sendOut(v6);
    json opened = peer::ask({{"op", "esp_open"},
                             {"sa", cbc6Sa(true)},
                             {"packets", {toHex(ipOf(first)), toHex(ipOf(second))}}});
    ASSERT_TRUE(opened.is_array()) << opened;
    EXPECT_EQ(opened[1]["inner"], toHex(routed(v6))) << opened[1];
    EXPECT_EQ(opened[1]["seq"], 2);
}

// Commands whose keys cannot work are refused with one line that names the
// keyword and never a key, and change nothing; the echo masks every key.
TEST_F(Esp, InvalidKeysAreRefusedWithoutShowingThem) {
    const std::string secretish = "deadbeefdeadbeefdeadbeefdeadbee"; // 31 digits
    struct Case {
        const char *why;
        std::string line;
    };
    std::string longKey(770, 'a');
    // What each tunnel sends must still open with its old keys.
    auto stillSends = [&](const std::string &dst, const json &sa) {
        Bytes f = sendOut(inner4Of(dst, 40));
        json opened = peer::ask({{"op", "esp_open"}, {"sa", sa}, {"packets", {toHex(ipOf(f))}}});
        ASSERT_TRUE(opened.is_array());
        EXPECT_TRUE(opened[0].contains("inner")) << opened[0];
    };
    const Case cases[] = {
        {"odd number of digits", "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " + kMacs +
                                     " 4 16 0 aes128gcm none x " + secretish + " " + kGcmRxSalt +
                                     " 4097 " + kGcmTxKey + " " + kGcmTxSalt},
        {"longer than a key buffer", "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " + kMacs +
                                         " 4 16 0 aes128gcm none x " + kGcmRxKey + " " +
                                         kGcmRxSalt + " 4097 " + longKey + " " + kGcmTxSalt},
        {"shorter than the cipher's key", "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " +
                                              kMacs + " 4 16 0 aes128gcm none x deadbeef " +
                                              kGcmRxSalt + " 4097 " + kGcmTxKey + " " + kGcmTxSalt},
        {"a tag with a block cipher", "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " + kMacs +
                                          " 16 16 0 aes128cbc none x " + kGcmRxKey + " " +
                                          kGcmRxSalt + " 4097 " + kGcmTxKey + " " + kGcmTxSalt},
        {"GCM without a tag", "ipsec4 add 6031 31 1 192.0.2.1 " + kGcmRemote + " " + kMacs +
                                  " 16 0 0 aes128gcm none x " + kGcmRxKey + " " + kGcmRxSalt +
                                  " 4097 " + kGcmTxKey + " " + kGcmTxSalt},
        {"a block not a multiple of the cipher's",
         cbcLine().replace(cbcLine().find(" 16 0 12 "), 9, " 12 0 12 ")},
        {"an ICV longer than the digest",
         cbcLine().replace(cbcLine().find(" 16 0 12 "), 9, " 16 0 21 ")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        auto [echo, refusal] = keyed::runCaptured(c, k.line);
        EXPECT_NE(refusal.find("'ipsec4' refused"), std::string::npos) << refusal;
        for (const std::string &key : {secretish, longKey.substr(0, 32), kGcmRxKey, kGcmTxKey,
                                       std::string("deadbeef"), kCbcRxKey, kCbcTxHmac}) {
            EXPECT_EQ(refusal.find(key), std::string::npos) << refusal;
            EXPECT_EQ(echo.find(key), std::string::npos) << echo;
        }
        stillSends("10.30.0.5", cbcSa(true));
        stillSends("10.31.0.5", gcmSa(true));
    }
}

// The tunnel's entry reports as every tunnel does: packets received, and the
// neighbour's packets sent.
TEST_F(Esp, TunnelReportCountsBothDirections) {
    sendOut(inner4Of("10.31.0.5", 40));
    Bytes inner = inner4("10.31.0.5", "10.3.0.9");
    send(fromGcmPeer(rawGcm(1, trailed(inner, 2, 2, 4))), kUnderlay);
    std::string report = vrfReport();
    EXPECT_NE(report.find("tunnel4_cnt 1 50 198.51.100.31 192.0.2.1 0 0 1 "), std::string::npos)
        << report;
    EXPECT_NE(report.find("counter 31 1 "), std::string::npos) << report;
}

} // namespace
