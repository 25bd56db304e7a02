// MACsec through "macsec" command lines and frames: the output stage as the
// wire shows it, the ingress check as the CPU port and counters show it, and
// the wire format against the test's own OpenSSL code.
#include <atomic>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

using namespace frames;
using testhost::host;
using vantl::Drop;

namespace {

constexpr int32_t kPorts = 4;
constexpr int32_t kCpu = 3;
constexpr uint16_t kMacsecType = 0x88E5;
constexpr size_t kTag = 8;

int32_t hits(Drop site) { return dropStat[int32_t(site)]; }

// `n` bytes counting up from `seed`, as the hexadecimal text of a command.
std::string hexRun(size_t n, uint8_t seed) { return testhost::toHex(pattern(n, seed)); }

struct Keys {
    std::string encr, iv, hmac;
};

// One port's "macsec" line; mirrored() gives the peer's.
struct Cfg {
    int32_t blk = 16, hashOut = 0, tagLen = 0, flags = 0;
    std::string cipher = "none", digest = "none";
    Keys rx{hexRun(32, 0x00), hexRun(8, 0xa0), hexRun(20, 0x40)};
    Keys tx{hexRun(32, 0x80), hexRun(8, 0xb0), hexRun(20, 0x60)};

    std::string line(int32_t port, const char *verb = "add") const {
        return "macsec " + std::string(verb) + " " + std::to_string(port) + " " +
               std::to_string(kMacsecType) + " " + std::to_string(blk) + " " +
               std::to_string(hashOut) + " " + std::to_string(tagLen) + " " +
               std::to_string(flags) + " " + cipher + " " + digest + " " + rx.encr + " " + tx.encr +
               " " + rx.iv + " " + tx.iv + " " + rx.hmac + " " + tx.hmac;
    }
    Cfg mirrored() const {
        Cfg m = *this;
        std::swap(m.rx, m.tx);
        return m;
    }
};

Cfg gcm(int32_t flags = 2) {
    Cfg c;
    c.blk = 1;
    c.tagLen = 16;
    c.flags = flags;
    c.cipher = "aes128gcm";
    return c;
}

Cfg withHmac(Cfg c, const char *digest, int32_t out) {
    c.digest = digest;
    c.hashOut = out;
    return c;
}

Bytes arp(size_t payload) { return ether(0x0806, pattern(payload, 0x11)); }
Bytes macPair(const Bytes &frame) { return Bytes(frame.begin(), frame.begin() + 12); }
Bytes innerOf(const Bytes &frame) { return Bytes(frame.begin() + 12, frame.end()); }
Bytes puntOf(int32_t port, const Bytes &frame) { return cat({be32(uint32_t(port)), frame}); }
Bytes zeros(size_t n) { return Bytes(n, 0); }

// ---- the test's own MACsec code, on OpenSSL directly -------------------------

Bytes unhex(const std::string &text) { return testhost::hex(text); }

Bytes key16(const std::string &text) {
    Bytes k = unhex(text);
    return Bytes(k.begin(), k.begin() + 16);
}

Bytes ivOf(const std::string &prefix, uint32_t pn) { return cat({unhex(prefix), be32(pn)}); }

// AES-128-GCM over `data` with `aad`: ciphertext followed by the 16-byte tag.
Bytes gcmSeal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &data) {
    EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_EncryptInit_ex(cc, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
    EVP_EncryptInit_ex(cc, nullptr, nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(cc, nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(cc, out.data(), &n, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(cc, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + data.size());
    EVP_CIPHER_CTX_free(cc);
    return out;
}

// Opens ciphertext-and-tag; false when the tag does not verify.
bool gcmOpen(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &sealed, Bytes &out) {
    EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
    size_t len = sealed.size() - 16;
    Bytes tag(sealed.end() - 16, sealed.end());
    out.assign(len, 0);
    int n = 0;
    EVP_DecryptInit_ex(cc, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
    EVP_DecryptInit_ex(cc, nullptr, nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(cc, nullptr, &n, aad.data(), int(aad.size()));
    EVP_DecryptUpdate(cc, out.data(), &n, sealed.data(), int(len));
    EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    bool ok = EVP_DecryptFinal_ex(cc, out.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(cc);
    return ok;
}

Bytes secTag(uint8_t shortLen, uint32_t pn, uint8_t tci = 0x0C) {
    return cat({be16(kMacsecType), Bytes{tci, shortLen}, be32(pn)});
}

struct Macsec : ::testing::Test {
    testhost::Context *c = nullptr;
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(kPorts, kCpu);
        c = new testhost::Context;
    }
    void TearDown() override { delete c; }
    void run(const std::string &line) { testhost::command(*c, line); }
    void configure(int32_t port, const Cfg &cfg) { run(cfg.line(port)); }

    port2vrf_entry *rec(int32_t port) {
        return static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &port));
    }

    // The frame (MAC pair first) handed to the port output of `port`, as
    // routing hands it over; what left the port, or nothing.
    Bytes send(int32_t port, const Bytes &frame) {
        size_t before = host().sent.size();
        output(*c, port, frame);
        return host().sent.size() > before ? host().sent.back().bytes : Bytes{};
    }
    static void output(testhost::Context &x, int32_t port, const Bytes &frame, int32_t sgt = 0) {
        std::memcpy(x.ctx.buf[4] + VANTL_HEADROOM, frame.data(), frame.size());
        std::memcpy(x.ctx.macs, frame.data(), 12);
        x.ctx.sgt = sgt;
        int entered = beginTableRead(); // a packet thread's section, as processDataPacket's
        send2subif(&x.ctx, port, VANTL_HEADROOM + 12, int32_t(frame.size()), get16(frame, 12));
        endTableRead(entered);
    }

    // What reached the CPU port for a frame received on `port`, or nothing.
    Bytes receiveToCpu(int32_t port, const Bytes &frame) {
        size_t before = host().sent.size();
        c->receive(port, frame);
        for (size_t i = before; i < host().sent.size(); i++)
            if (host().sent[i].port == kCpu) return host().sent[i].bytes;
        return {};
    }
};

// ---- output: padding, short length, growth -----------------------------------

// With the null cipher the secure data is visible: inner ethertype, payload,
// zero padding to the block; the short length announces data below 48 bytes.
// The peer takes the short length over the Ethernet padding behind it.
TEST_F(Macsec, PaddingAndShortLengthOnBothSides) {
    struct Case {
        size_t payload;
        size_t pad;
        uint8_t shortLen;
    } cases[] = {{40, 6, 0}, {28, 2, 32}, {46, 0, 0}, {45, 1, 0}, {14, 0, 16}, {13, 1, 16}};
    Cfg cfg;
    configure(0, cfg);
    configure(1, cfg.mirrored());
    uint32_t pn = 0;
    for (const Case &k : cases) {
        Bytes in = arp(k.payload);
        Bytes out = send(0, in);
        Bytes secure = cat({innerOf(in), zeros(k.pad)});
        EXPECT_EQ(out, cat({macPair(in), secTag(k.shortLen, pn++), secure})) << k.payload;
        Bytes wire = out;
        if (wire.size() < 60) wire.resize(60, 0xee); // Ethernet minimum, padded by the sender
        EXPECT_EQ(receiveToCpu(1, wire), puntOf(1, cat({macPair(in), secure}))) << k.payload;
    }
    EXPECT_EQ(rec(0)->packTx, std::size(cases));
    EXPECT_EQ(rec(1)->packOk, std::size(cases));
}

TEST_F(Macsec, AesGcmGrowsByTagAndIcvAndNumbersFromZero) {
    Cfg cfg = gcm();
    configure(0, cfg);
    Bytes in = arp(60);
    for (uint32_t pn : {0u, 1u}) {
        Bytes out = send(0, in);
        ASSERT_EQ(out.size(), in.size() + 8 + 16);
        EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 20), secTag(0, pn));
    }
    EXPECT_EQ(rec(0)->seqTx, 2u);
    EXPECT_EQ(rec(0)->packTx, 2u);
    EXPECT_EQ(rec(0)->byteTx, 2 * in.size());
}

// ---- the wire format against independent code -------------------------------

// vantl's frame opens with the test's own IV (prefix, then PN) and AAD (MAC
// pair when flag bit 0 is set, then the security tag); and the test's frame
// passes vantl's check and comes out decrypted.
TEST_F(Macsec, AesGcmWireFormatMatchesIndependentCode) {
    for (int32_t flags : {2, 3}) {
        SCOPED_TRACE(flags);
        Cfg cfg = gcm(flags);
        configure(0, cfg);
        Bytes in = arp(33);
        Bytes out = send(0, in);
        ASSERT_EQ(out.size(), in.size() + 24);
        Bytes tag(out.begin() + 12, out.begin() + 20);
        uint32_t pn = get32(tag, 4);
        Bytes aad = flags & 1 ? cat({macPair(out), tag}) : tag;
        Bytes plain;
        ASSERT_TRUE(gcmOpen(key16(cfg.tx.encr), ivOf(cfg.tx.iv, pn), aad,
                            Bytes(out.begin() + 20, out.end()), plain));
        EXPECT_EQ(plain, innerOf(in));

        Bytes key = key16(cfg.rx.encr);
        Bytes inner = innerOf(arp(50));
        Bytes ourTag = secTag(0, 0x01020304);
        Bytes ourAad = flags & 1 ? cat({macPair(in), ourTag}) : ourTag;
        Bytes frame =
            cat({macPair(in), ourTag, gcmSeal(key, ivOf(cfg.rx.iv, 0x01020304), ourAad, inner)});
        EXPECT_EQ(receiveToCpu(0, frame), puntOf(0, cat({macPair(in), inner})));
        EXPECT_EQ(rec(0)->packOk, 1u);
        // The frame now ends after the inner data; the tag stays in front of it.
        EXPECT_EQ(rec(0)->byteOk, 12 + kTag + inner.size());
    }
}

// aes128cbc with a 12-byte prefix (IV = prefix, PN) and an HMAC-SHA256 cut to
// 16 bytes over tag and ciphertext, checked with OpenSSL's HMAC().
TEST_F(Macsec, CbcWithHmacMatchesIndependentCode) {
    Cfg cfg = withHmac(Cfg{}, "sha256", 16);
    cfg.cipher = "aes128cbc";
    cfg.tx.iv = hexRun(12, 0xc0);
    configure(0, cfg);
    Bytes in = arp(50); // D = 52, padded to 64
    Bytes out = send(0, in);
    ASSERT_EQ(out.size(), 12 + kTag + 64 + 16);
    Bytes tag(out.begin() + 12, out.begin() + 20);
    EXPECT_EQ(tag, secTag(0, 0));
    Bytes data(out.begin() + 20, out.begin() + 84);
    Bytes hkey = unhex(cfg.tx.hmac);
    Bytes msg = cat({tag, data});
    unsigned char mac[32];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), hkey.data(), int(hkey.size()), msg.data(), msg.size(), mac, &macLen);
    EXPECT_EQ(Bytes(out.begin() + 84, out.end()), Bytes(mac, mac + 16));

    EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
    Bytes key = unhex(cfg.tx.encr), iv = ivOf(cfg.tx.iv, 0), plain(64);
    int n = 0;
    EVP_DecryptInit_ex(cc, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(cc, 0);
    EVP_DecryptUpdate(cc, plain.data(), &n, data.data(), 64);
    EVP_CIPHER_CTX_free(cc);
    EXPECT_EQ(plain, cat({innerOf(in), zeros(12)}));
}

// ---- round trips --------------------------------------------------------------

TEST_F(Macsec, MirroredPortsGiveBackTheFrame) {
    Cfg cbc = withHmac(Cfg{}, "sha256", 32);
    cbc.cipher = "aes128cbc";
    Cfg ctr = withHmac(Cfg{}, "sha1", 12);
    ctr.cipher = "aes256ctr";
    ctr.blk = 1;
    Cfg des = withHmac(Cfg{}, "md5", 16);
    des.cipher = "3des";
    des.blk = 8;
    Cfg clear = withHmac(Cfg{}, "sha3512", 64);
    clear.blk = 4;
    Cfg gcmPadded = withHmac(gcm(3), "sha512", 24);
    gcmPadded.blk = 16;
    struct Case {
        const char *name;
        Cfg cfg;
    } cases[] = {{"gcm", gcm(3)},   {"gcm+hmac", gcmPadded}, {"cbc+sha256", cbc},
                 {"ctr+sha1", ctr}, {"3des+md5", des},       {"none+sha3512", clear}};
    for (const Case &k : cases) {
        configure(0, k.cfg);
        configure(1, k.cfg.mirrored());
        for (size_t payload : {28, 101, 1400}) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(payload));
            Bytes in = arp(payload);
            size_t blk = size_t(k.cfg.blk);
            size_t pad = (blk - (payload + 2) % blk) % blk;
            Bytes out = send(0, in);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(receiveToCpu(1, out), puntOf(1, cat({in, zeros(pad)})));
        }
    }
    // Integrity only: the secure data travels in clear.
    Bytes in = arp(40);
    Bytes out = send(0, in);
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 62), innerOf(in));
}

// Routed through commands: in on port 1, out of MACsec port 0 to a neighbour,
// into the peer port 2 with the mirrored keys, routed again out of port 1:
// the same packet with the TTL lowered twice, its checksum still good.
TEST_F(Macsec, RoutedPacketCrossesAMacsecLink) {
    run("portvrf add 1 1");
    run("portvrf add 2 2");
    configure(0, gcm(3));
    configure(2, gcm(3).mirrored());
    run("neigh4 add 5000 10.0.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 0");
    run("route4 add 10.9.0.0/16 5000 10.0.0.2 1");
    run("neigh4 add 6000 10.0.1.2 02:00:00:00:01:02 2 02:00:00:00:01:01 1");
    run("route4 add 10.9.0.0/16 6000 10.0.1.2 2");
    auto packet = [](uint8_t ttl) {
        return ipv4({.dst = "10.9.1.1", .ttl = ttl}, udp(1000, 53, pattern(30)));
    };
    c->receive(1, ether(0x0800, packet(64)));
    ASSERT_EQ(host().sent.size(), 1u);
    Bytes link = host().sent[0].bytes;
    EXPECT_EQ(host().sent[0].port, 0);
    EXPECT_EQ(get16(link, 12), kMacsecType);
    c->receive(2, link);
    ASSERT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(host().sent[1].port, 1);
    Bytes out = host().sent[1].bytes;
    Eth eth{.dst = mac("02:00:00:00:01:02"), .src = mac("02:00:00:00:01:01")};
    EXPECT_EQ(out, ether(eth, 0x0800, packet(62)));
    EXPECT_TRUE(ipv4ChecksumOk(out, 14));
    EXPECT_EQ(rec(2)->packOk, 1u);
    // The same packet untagged on the MACsec port is dropped, not routed.
    c->receive(2, ether(0x0800, packet(64)));
    EXPECT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(hits(Drop::macsec_rx_not_macsec), 1);
}

// On VLAN subinterfaces the tag sits between the MAC pair and the security
// tag; the authenticated MAC pair is still the frame's first 12 bytes.
TEST_F(Macsec, SubinterfacesAuthenticateTheFrontMacPair) {
    run("portvlan add 200 0 10");
    run("portvlan add 201 1 10");
    configure(200, withHmac(gcm(3), "sha256", 16));
    configure(201, withHmac(gcm(3), "sha256", 16).mirrored());
    Bytes in = arp(40);
    Bytes out = send(200, in);
    ASSERT_EQ(out.size(), in.size() + 4 + 8 + 16 + 16);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 18),
              cat({be16(0x8100), be16(10), be16(kMacsecType)}));
    EXPECT_EQ(receiveToCpu(1, out), puntOf(201, in));
    EXPECT_EQ(rec(201)->packOk, 1u);
}

// ---- tampering and framing errors ---------------------------------------------

TEST_F(Macsec, TamperedFramesStopAtTheirCheck) {
    struct Case {
        const char *name;
        Cfg cfg;
        int flipFromEnd; // which byte to flip, counted back from the frame's end
        Drop site;
    } cases[] = {
        {"aead tag", gcm(), 1, Drop::macsec_rx_tag_check},
        {"data before the hmac", withHmac(gcm(), "sha256", 16), 40, Drop::macsec_rx_hmac_mismatch},
        {"hmac itself", withHmac(gcm(), "sha256", 16), 1, Drop::macsec_rx_hmac_mismatch},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::memset(dropStat, 0, sizeof dropStat);
        configure(0, k.cfg);
        configure(1, k.cfg.mirrored());
        Bytes out = send(0, arp(60));
        out[out.size() - size_t(k.flipFromEnd)] ^= 0x08;
        EXPECT_EQ(receiveToCpu(1, out), Bytes{});
        EXPECT_EQ(hits(k.site), 1);
        // An HMAC mismatch stops the frame before any decryption.
        if (k.site == Drop::macsec_rx_hmac_mismatch) {
            EXPECT_EQ(hits(Drop::macsec_rx_tag_check), 0);
        }
        EXPECT_EQ(rec(1)->packRx, 1u);
        EXPECT_EQ(rec(1)->packOk, 0u);
    }
    // The tag's packet number is authenticated too.
    Cfg cfg = withHmac(Cfg{}, "sha256", 16);
    cfg.cipher = "aes128cbc";
    configure(0, cfg);
    configure(1, cfg.mirrored());
    Bytes out = send(0, arp(60));
    out[19] ^= 1;
    int32_t before = hits(Drop::macsec_rx_hmac_mismatch);
    EXPECT_EQ(receiveToCpu(1, out), Bytes{});
    EXPECT_EQ(hits(Drop::macsec_rx_hmac_mismatch), before + 1);
}

// Malformed frames on a port with aes128cbc, block 16, HMAC of 16 bytes (or
// GCM for the AEAD case): each is dropped at its own site, before any read
// past the frame.
TEST_F(Macsec, MalformedFramesDropAtTheirSite) {
    Cfg cbc = withHmac(Cfg{}, "sha256", 16);
    cbc.cipher = "aes128cbc";
    Bytes macs = macPair(arp(1));
    Cfg hugeTag;
    hugeTag.tagLen = INT32_MAX;
    struct Case {
        const char *name;
        Cfg cfg;
        Bytes frame;
        Drop site;
    } cases[] = {
        {"shorter than the tag", cbc, cat({macs, Bytes{0x88, 0xe5, 0x0c, 0x00, 0x00}}),
         Drop::macsec_rx_tag_short},
        {"hmac longer than the frame", cbc, cat({macs, secTag(0, 1), pattern(10)}),
         Drop::macsec_rx_hmac_past_end},
        {"short length past the end", cbc, cat({macs, secTag(32, 1), pattern(16 + 16)}),
         Drop::macsec_rx_short_length_past_end},
        {"no secure data", cbc, cat({macs, secTag(0, 1), pattern(16)}), Drop::macsec_rx_data_empty},
        {"not a multiple of the block", cbc, cat({macs, secTag(0, 1), pattern(20 + 16)}),
         Drop::macsec_rx_data_misaligned},
        {"aead tag only", gcm(), cat({macs, secTag(0, 1), pattern(16)}),
         Drop::macsec_rx_data_short},
        {"aead short length past the end", gcm(), cat({macs, secTag(20, 1), pattern(30)}),
         Drop::macsec_rx_short_length_past_end},
        {"short length plus a tag length at the 32-bit limit", hugeTag,
         cat({macs, secTag(32, 1), pattern(48)}), Drop::macsec_rx_short_length_past_end},
        {"wrong ethertype: untagged ipv4", cbc, ether(0x0800, pattern(40)),
         Drop::macsec_rx_not_macsec},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        configure(0, k.cfg);
        int32_t before = hits(k.site);
        uint64_t drops = ifaceStat[0]->packDr;
        EXPECT_EQ(receiveToCpu(0, k.frame), Bytes{});
        EXPECT_EQ(hits(k.site), before + 1);
        EXPECT_EQ(ifaceStat[0]->packDr, drops + 1);
        EXPECT_EQ(rec(0)->packRx, 1u);
    }
    EXPECT_TRUE(host().sent.empty());
}

TEST_F(Macsec, OtherTciAnIsPuntedUnchanged) {
    configure(0, gcm());
    Bytes frame = cat({macPair(arp(1)), secTag(0, 5, 0x2C), pattern(40)});
    EXPECT_EQ(receiveToCpu(0, frame), puntOf(0, frame));
    EXPECT_EQ(hits(Drop::macsec_rx_tci_an), 1);
    EXPECT_EQ(rec(0)->packOk, 0u);
}

TEST_F(Macsec, CpuInjectedFrameLeavesInClear) {
    configure(0, gcm());
    Bytes in = arp(40);
    c->receive(kCpu, cat({be32(0), in}));
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, 0);
    EXPECT_EQ(host().sent[0].bytes, in);
    EXPECT_EQ(rec(0)->packTx, 0u);
    EXPECT_EQ(rec(0)->seqTx, 0u);
}

// ---- the command ---------------------------------------------------------------

TEST_F(Macsec, UnknownCipherOrDigestSwitchesOffWithCountersReset) {
    for (bool badCipher : {true, false}) {
        SCOPED_TRACE(badCipher);
        Cfg cfg = withHmac(gcm(), "sha256", 16);
        configure(0, cfg);
        configure(1, cfg.mirrored());
        receiveToCpu(1, send(0, arp(40)));
        ASSERT_EQ(rec(1)->packOk, 1u);
        Cfg bad = cfg;
        (badCipher ? bad.cipher : bad.digest) = "aes128GCM";
        configure(0, bad);
        configure(1, bad.mirrored());
        for (int32_t p : {0, 1}) {
            port2vrf_entry *r = rec(p);
            EXPECT_EQ(r->macsec, 0);
            EXPECT_EQ(r->seqTx, 0u);
            for (uint64_t v : {r->packRx, r->byteRx, r->packOk, r->byteOk, r->packTx, r->byteTx})
                EXPECT_EQ(v, 0u);
        }
        Bytes in = arp(40);
        EXPECT_EQ(send(0, in), in);
        EXPECT_EQ(receiveToCpu(1, in), puntOf(1, in));
    }
}

TEST_F(Macsec, DelSwitchesOffAndResendingRestartsNumbers) {
    Cfg cfg = gcm();
    configure(0, cfg);
    send(0, arp(40));
    send(0, arp(40));
    run(cfg.line(0, "del"));
    Bytes in = arp(40);
    EXPECT_EQ(send(0, in), in);
    configure(0, cfg);
    Bytes out = send(0, in);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 20), secTag(42, 0));
}

// Refused lines do not take effect: MACsec goes on with the old keys and
// packet numbers, and the refusal names no key material.
TEST_F(Macsec, RefusedLinesChangeNothing) {
    Cfg good = gcm();
    configure(0, good);
    configure(1, good.mirrored());
    send(0, arp(40));
    auto longKey = [&](Keys Cfg::*dir, std::string Keys::*field, size_t digits) {
        Cfg c = good;
        (c.*dir).*field = std::string(digits, 'a');
        return c;
    };
    Cfg blk0 = good, blkNeg = good, cbcAead = good, hmacLong = withHmac(good, "sha256", 33),
        tagNeg = good;
    blk0.blk = 0;
    blkNeg.blk = -16;
    cbcAead.cipher = "aes128cbc";
    tagNeg.tagLen = -4;
    struct Case {
        const char *name;
        Cfg cfg;
    } cases[] = {
        {"tx key of 385 bytes", longKey(&Cfg::tx, &Keys::encr, 770)},
        {"rx iv of 769 digits", longKey(&Cfg::rx, &Keys::iv, 769)},
        {"tx hmac key of 385 bytes", longKey(&Cfg::tx, &Keys::hmac, 770)},
        {"block length 0", blk0},
        {"negative block length", blkNeg},
        {"aead with a block cipher", cbcAead},
        {"hmac longer than sha256", hmacLong},
        {"negative tag length", tagNeg},
    };
    port2vrf_entry saved = *rec(0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStderr();
        run(k.cfg.line(0));
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("macsec"), std::string::npos);
        EXPECT_EQ(said.find("aaaaaaaa"), std::string::npos);
        EXPECT_EQ(said.find(good.tx.encr.substr(0, 8)), std::string::npos);
        EXPECT_EQ(std::memcmp(rec(0), &saved, sizeof saved), 0);
    }
    // Still protected, numbers go on: the peer accepts the next frame.
    Bytes in = arp(40);
    Bytes out = send(0, in);
    EXPECT_EQ(get32(out, 16), 1u);
    EXPECT_EQ(receiveToCpu(1, out), puntOf(1, in));
    // A refused "del" still switches MACsec off.
    run(longKey(&Cfg::tx, &Keys::encr, 770).line(0, "del"));
    EXPECT_EQ(rec(0)->macsec, 0);
}

TEST_F(Macsec, KeyTextThatIsNotWholeBytePairsIsRefusedAndTheKeysStay) {
    // str2key's own reading of such text is KeyText's (cipher_test); the command refuses it.
    Cfg a = gcm(), b = a.mirrored();
    configure(0, a);
    configure(1, b);
    Bytes in = arp(40);
    ASSERT_EQ(receiveToCpu(1, send(0, in)), puntOf(1, in));
    Cfg odd = a, notHex = a;
    odd.tx.encr = "000102030405060708090a0b0c0d0e0f1";
    notHex.tx.iv = "b0b1b2b3b4b5b6zz";
    configure(0, odd);
    configure(0, notHex);
    EXPECT_EQ(hits(Drop::command_bad_hex), 2);
    EXPECT_EQ(rec(0)->encrKeyLenTx, 32);
    EXPECT_EQ(rec(0)->ivLenTx, 8);
    EXPECT_EQ(receiveToCpu(1, send(0, in)), puntOf(1, in));
}

// ---- output stage steps and limits ----------------------------------------------

TEST_F(Macsec, OutputPolicerAndSecurityGroupTagComeFirst) {
    configure(0, Cfg{});
    configure(1, Cfg{}.mirrored());
    port2vrf_entry *r = rec(0);
    r->rateout = 9; // no policer 9 exists
    EXPECT_EQ(send(0, arp(40)), Bytes{});
    EXPECT_EQ(hits(Drop::rateout_no_policer), 1);
    EXPECT_EQ(r->packTx, 0u);
    r->rateout = 0;
    r->sgttag = 1;
    output(*c, 0, arp(40), 0x12345);
    ASSERT_EQ(host().sent.size(), 1u);
    Bytes out = host().sent.back().bytes;
    // The security group tag header is inside the secure data.
    EXPECT_EQ(get16(out, 12), kMacsecType);
    EXPECT_EQ(get16(out, 20), 0x8909);
    EXPECT_EQ(get16(out, 26), 0x2345);
    EXPECT_EQ(get16(out, 28), 0x0806);
}

TEST_F(Macsec, TailRoomIsCheckedBeforeWriting) {
    configure(0, gcm());
    int32_t room = VANTL_BUFSIZE - VANTL_HEADROOM;
    for (int32_t len : {room - 16, room - 15}) {
        Bytes in = arp(size_t(len) - 14);
        Bytes out = send(0, in);
        if (len == room - 16)
            EXPECT_EQ(out.size(), size_t(len) + 24);
        else
            EXPECT_EQ(out, Bytes{});
    }
    EXPECT_EQ(hits(Drop::macsec_tx_no_tailroom), 1);
}

TEST_F(Macsec, EveryFrameTakesItsOwnPacketNumberAcrossThreads) {
    configure(0, gcm());
    constexpr int kThreads = 4, kFrames = 200;
    std::vector<std::unique_ptr<testhost::Context>> ctxs;
    for (int t = 0; t < kThreads; t++)
        ctxs.push_back(std::make_unique<testhost::Context>());
    std::vector<std::thread> threads;
    Bytes in = arp(40);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; i++)
                output(*ctxs[size_t(t)], 0, in);
        });
    }
    for (auto &t : threads)
        t.join();
    std::set<uint32_t> pns;
    for (const auto &s : host().sent)
        pns.insert(get32(s.bytes, 16));
    EXPECT_EQ(pns.size(), size_t(kThreads * kFrames));
    EXPECT_EQ(*pns.rbegin(), uint32_t(kThreads * kFrames - 1));
    EXPECT_EQ(rec(0)->seqTx, uint32_t(kThreads * kFrames));
}

// The port table moves records while frames are sent (ports added below the
// MACsec port shift it, growth copies the array): no packet number may be
// handed out twice, or the cipher sees a repeated IV.
TEST_F(Macsec, PacketNumbersStayUniqueWhileThePortTableMoves) {
    constexpr int32_t kPort = 3;
    configure(kPort, gcm());
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<testhost::Context>> ctxs;
    for (int t = 0; t < 3; t++)
        ctxs.push_back(std::make_unique<testhost::Context>());
    std::vector<std::thread> threads;
    Bytes in = arp(40);
    for (auto &x : ctxs)
        threads.emplace_back([&, ctx = x.get()] {
            while (!stop.load())
                output(*ctx, kPort, in);
        });
    for (int32_t p = 1000; p < 1260; p++) // grows the array past 258: a copy
        run("portvrf add " + std::to_string(p) + " 1");
    for (int round = 0; round < 40; round++) { // shifts the MACsec port up and back
        for (int32_t p : {1, 2})
            run("portvrf add " + std::to_string(p) + " 1");
        for (int32_t p : {1, 2})
            run("portvrf del " + std::to_string(p));
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    std::set<uint32_t> pns;
    size_t sent = 0;
    for (const auto &f : host().sent) {
        // A frame whose record was caught mid-move may leave differently;
        // every protected one must carry a number of its own.
        if (f.port != kPort || get16(f.bytes, 12) != kMacsecType) continue;
        sent++;
        pns.insert(get32(f.bytes, 16));
    }
    EXPECT_GT(sent, 100u);
    EXPECT_EQ(pns.size(), sent);
}

} // namespace
