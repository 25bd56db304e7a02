// Keyed tunnel rates per core, each beside raw OpenSSL EVP doing the same
// cipher work on the same bytes at the same time: ESP with AES-128-GCM, ESP
// with AES-128-CBC and HMAC-SHA1-96, WireGuard (ChaCha20-Poly1305) and
// OpenVPN with AES-256-CBC and HMAC-SHA256, for inner packets of 64 and
// 1400 bytes.
//
// Encryption: a UDP packet from the LAN (port 0) routed into the tunnel and
// sent out of the underlay port. Decryption: the tunnel's packet to the
// router, matched, checked and decrypted, and its inner packet routed to the
// LAN. Both copy their frame into the buffer first, as a received frame
// arrives, and so does the raw case with its input. The raw case keys its
// contexts once and per packet sets the IV, encrypts or decrypts, and
// computes the tag or the HMAC (EVP_MAC, keyed once) over the bytes the
// tunnel covers; it draws no IV. Raw and tunnel run in alternating batches
// (see measure), so that a figure's ratio compares the same moments of a
// shared machine.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "testhost.h"
#include "tunnels/keyed.h"

namespace {

constexpr int32_t kPorts = 5, kCpu = 4;
constexpr int32_t kLan = 0, kUnderlay = 1, kSource = 2;

using bench::run;

enum Kind { kEspGcm, kEspCbc, kWireguard, kOpenvpn, kKinds };
const char *const kNames[kKinds] = {"esp_aes128gcm", "esp_aes128cbc_sha1", "wireguard",
                                    "openvpn_aes256cbc_sha256"};

const char *const kMacs = "02:00:00:00:00:02 1 02:00:00:00:00:01";
const char *const kKey16 = "000102030405060708090a0b0c0d0e0f";
const char *const kKey32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char *const kHmac20 = "2021222324252627282930313233343536373839";
const char *const kHmac32 = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// Kind k: tunnel 6000 + k (interface 10 + k) sends from 198.51.100.(1 + k)
// to 192.0.2.(1 + k); tunnel 6100 + k (interface 20 + k) receives there
// with the first one's transmit keys. The LAN (port 0, VRF 2) routes
// 10.(10 + k).0.0/16 into the first; port 2 (VRF 3) routes 10.0.k.0/24 into
// it, which makes the packets the second decrypts and routes to the LAN.
std::string tunnelLine(int k, bool sending) {
    std::string n = std::to_string(1 + k), a = "198.51.100." + n, b = "192.0.2." + n;
    std::string ids = std::to_string((sending ? 6000 : 6100) + k) + " " +
                      std::to_string((sending ? 10 : 20) + k) + " 1 " +
                      (sending ? a + " " + b : b + " " + a) + " " + kMacs;
    // The receiver takes what the sender sends with: salts and ports swap.
    const char *salts = sending ? "a0a1a2a3 4096 %s b0b1b2b3" : "b0b1b2b3 4098 %s a0a1a2a3";
    const char *ports = sending ? " 1000 2000 7 " : " 2000 1000 7 ";
    std::string key16 = kKey16, key32 = kKey32;
    char gcm[128];
    std::snprintf(gcm, sizeof(gcm), salts, kKey16);
    switch (k) {
    case kEspGcm:
        return "ipsec4 add " + ids + " 4 16 0 aes128gcm none x " + key16 + " " + gcm;
    case kEspCbc:
        return "ipsec4 add " + ids + " 16 0 12 aes128cbc sha1 x " + key16 + " " + kHmac20 +
               (sending ? " 4097 " : " 4099 ") + key16 + " " + kHmac20;
    case kWireguard:
        return "wireguard4 add " + ids + ports + key32 + " " + key32;
    default:
        return "openvpn4 add " + ids + ports + "16 32 aes256cbc sha256 " + key32 + " " + kHmac32;
    }
}

struct Setup {
    testhost::Context c;
    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 0 2");
        run(c, "portvrf add 1 1");
        run(c, "portvrf add 2 3");
        run(c, "neigh4 add 5000 10.0.0.2 02:00:00:00:00:05 2 02:00:00:00:00:06 0");
        run(c, "route4 add 10.0.0.0/16 5000 10.0.0.2 2");
        for (int k = 0; k < kKinds; k++) {
            run(c, "myaddr4 add 192.0.2.%d/32 0 1", 1 + k);
            run(c, "%s", tunnelLine(k, true).c_str());
            run(c, "%s", tunnelLine(k, false).c_str());
            run(c, "portvrf add %d 2", 10 + k);
            run(c, "portvrf add %d 2", 20 + k);
            run(c, "route4 add 10.%d.0.0/16 %d 192.0.2.%d 2", 10 + k, 6000 + k, 1 + k);
            run(c, "route4 add 10.0.%d.0/24 %d 192.0.2.%d 3", k, 6000 + k, 1 + k);
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// An Ethernet frame with a UDP packet of `size` bytes from 10.9.0.9 to `dst`.
std::vector<uint8_t> udpFrame(uint32_t dst, size_t size) {
    std::vector<uint8_t> f(14 + size, 0x5a);
    const uint8_t head[] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    std::memcpy(f.data(), head, sizeof(head));
    uint8_t *ip = f.data() + 14;
    const uint8_t ipHead[] = {
        0x45, 0, uint8_t(size >> 8), uint8_t(size), 0, 1, 0, 0, 64, 17, 0, 0, 10, 9, 0, 9};
    std::memcpy(ip, ipHead, sizeof(ipHead));
    for (int i = 0; i < 4; i++)
        ip[16 + i] = uint8_t(dst >> (24 - 8 * i));
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    uint8_t *udp = ip + 20;
    const uint8_t udpHead[] = {
        0x03, 0xe8, 0x07, 0xd0, uint8_t((size - 20) >> 8), uint8_t(size - 20), 0, 0};
    std::memcpy(udp, udpHead, sizeof(udpHead));
    return f;
}

uint32_t address(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// The tunnel's packet of kind k carrying a packet of `size` bytes for the LAN.
std::vector<uint8_t> captured(int k, size_t size) {
    auto &h = testhost::host();
    packet_context &ctx = setup().c.ctx;
    std::vector<uint8_t> inner = udpFrame(address(10, 0, k, 5), size);
    h.capture = true;
    h.sent.clear();
    std::memcpy(ctx.buf[4] + VANTL_HEADROOM, inner.data(), inner.size());
    ctx.stat = ifaceStat[kSource];
    processDataPacket(&ctx, int32_t(inner.size()), kSource);
    h.capture = false;
    return h.sent.empty() ? std::vector<uint8_t>{} : h.sent[0].bytes;
}

// The receive state of kind k's receiving tunnel, whose replay window the
// decryption rounds reset.
key_state *receiveState(int k) {
    int32_t vrf = 1;
    auto *v = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &vrf));
    uint32_t proto = k == kEspGcm || k == kEspCbc ? 50 : 17;
    uint32_t ports = k == kEspGcm || k == kEspCbc ? 0 : 1000;
    tun4_entry key{};
    key.sport = ports;
    key.dport = ports == 0 ? 0 : 2000;
    key.src = address(198, 51, 100, 1 + k);
    key.dst = address(192, 0, 2, 1 + k);
    key.proto = proto;
    auto *e = static_cast<tun4_entry *>(hasht_find(&v->tun, &key));
    return e != nullptr ? e->keys.prepared : nullptr;
}

// ---- raw EVP ----------------------------------------------------------------------

struct Raw {
    EVP_CIPHER_CTX *enc = nullptr, *dec = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    size_t macLen = 0;
    ~Raw() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(mac);
    }
};

void rawFor(Raw &r, int k) {
    unsigned char key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(i);
    const char *cipher = k == kEspGcm      ? "AES-128-GCM"
                         : k == kEspCbc    ? "AES-128-CBC"
                         : k == kWireguard ? "ChaCha20-Poly1305"
                                           : "AES-256-CBC";
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    r.enc = EVP_CIPHER_CTX_new();
    r.dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(r.enc, c, nullptr, key, nullptr, 1);
    EVP_CipherInit_ex(r.dec, c, nullptr, key, nullptr, 0);
    EVP_CIPHER_CTX_set_padding(r.dec, 0);
    EVP_CIPHER_free(c);
    if (k == kEspCbc || k == kOpenvpn) {
        EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        r.mac = EVP_MAC_CTX_new(hmac);
        EVP_MAC_free(hmac);
        char digest[16];
        std::strcpy(digest, k == kEspCbc ? "SHA1" : "SHA256");
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
        EVP_MAC_init(r.mac, key, k == kEspCbc ? 20 : 32, p);
        r.macLen = k == kEspCbc ? 12 : 32;
    }
}

// The bytes each kind encrypts for an inner packet of `size`, and the bytes
// its tag or HMAC covers besides them (header and IV).
size_t cipherBytes(int k, size_t size) {
    switch (k) {
    case kEspGcm:
        return size + 2 + (4 - (size + 2) % 4);
    case kEspCbc:
        return size + 2 + (16 - (size + 2) % 16);
    case kWireguard:
        return size + (16 - size % 16);
    default:
        return size + 8 + (16 - (size + 8) % 16);
    }
}
size_t coveredBefore(int k) { return k == kEspCbc ? 8 + 16 : k == kOpenvpn ? 16 : 0; }

// One packet's cipher work done with EVP directly: its input copied in
// place, the IV set, the bytes encrypted or decrypted, the tag or the HMAC.
class RawPacket {
  public:
    RawPacket(int k, int dir, size_t size)
        : k_(k), dir_(dir), text_(cipherBytes(k, size)), front_(coveredBefore(k)),
          input_(front_ + text_ + 64, 0x5a), work_(input_.size()) {
        rawFor(r_, k);
        if (dir == 1) encrypt(input_.data()); // what the decryption opens
    }
    void operator()() {
        std::memcpy(work_.data(), input_.data(), work_.size());
        if (dir_ == 0)
            encrypt(work_.data());
        else
            decrypt(work_.data());
        benchmark::DoNotOptimize(work_.data());
    }
    bool ok() const { return ok_; }

  private:
    bool aead() const { return k_ == kEspGcm || k_ == kWireguard; }
    void hmac(unsigned char *p) {
        size_t n = 0;
        EVP_MAC_init(r_.mac, nullptr, 0, nullptr);
        EVP_MAC_update(r_.mac, p, front_ + text_);
        EVP_MAC_final(r_.mac, tag_, &n, sizeof(tag_));
    }
    void encrypt(unsigned char *p) {
        int outl = 0;
        EVP_CipherInit_ex(r_.enc, nullptr, nullptr, nullptr, iv_, -1);
        if (k_ == kEspGcm) EVP_CipherUpdate(r_.enc, nullptr, &outl, aad_, 8);
        EVP_CipherUpdate(r_.enc, p + front_, &outl, p + front_, int(text_));
        if (aead()) {
            EVP_CipherFinal_ex(r_.enc, p + front_ + text_, &outl);
            EVP_CIPHER_CTX_ctrl(r_.enc, EVP_CTRL_AEAD_GET_TAG, 16, p + front_ + text_);
        } else {
            hmac(p);
            std::memcpy(p + front_ + text_, tag_, r_.macLen);
        }
    }
    void decrypt(unsigned char *p) {
        int outl = 0;
        if (!aead()) {
            hmac(p);
            ok_ &= CRYPTO_memcmp(tag_, p + front_ + text_, r_.macLen) == 0;
        }
        EVP_CipherInit_ex(r_.dec, nullptr, nullptr, nullptr, iv_, -1);
        if (k_ == kEspGcm) EVP_CipherUpdate(r_.dec, nullptr, &outl, aad_, 8);
        EVP_CipherUpdate(r_.dec, p + front_, &outl, p + front_, int(text_));
        if (aead()) {
            EVP_CIPHER_CTX_ctrl(r_.dec, EVP_CTRL_AEAD_SET_TAG, 16, p + front_ + text_);
            ok_ &= EVP_CipherFinal_ex(r_.dec, tag_, &outl) == 1;
        }
    }

    int k_, dir_;
    size_t text_, front_;
    std::vector<unsigned char> input_, work_;
    Raw r_;
    unsigned char iv_[16] = {1, 2, 3}, tag_[64] = {}, aad_[8] = {};
    bool ok_ = true;
};

// ---- the tunnel and raw EVP, batch by batch ------------------------------------------

// One packet through the tunnel: its frame copied into the buffer, then
// processDataPacket. Decryption reuses one captured packet and clears the
// slot its number took in the replay window after each round.
class TunnelPacket {
  public:
    TunnelPacket(std::vector<uint8_t> frame, int32_t port, key_state *window)
        : ctx_(setup().c.ctx), frame_(std::move(frame)), port_(port) {
        ctx_.stat = ifaceStat[port];
        if (window != nullptr) window->window = {};
        (*this)(); // a thread keys its context at its first packet of a key
        if (window == nullptr) return;
        for (uint64_t &s : window->window.slot)
            if (s != 0) slot_ = &s;
        if (slot_ != nullptr) *slot_ = 0;
    }
    void operator()() {
        std::memcpy(ctx_.buf[4] + VANTL_HEADROOM, frame_.data(), frame_.size());
        processDataPacket(&ctx_, int32_t(frame_.size()), port_);
        if (slot_ != nullptr) *slot_ = 0;
    }
    bool passedWindow(key_state *window) const { return window == nullptr || slot_ != nullptr; }

  private:
    packet_context &ctx_;
    std::vector<uint8_t> frame_;
    int32_t port_;
    uint64_t *slot_ = nullptr;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration is a batch of 128 raw packets, then 128 through the
// tunnel, timed each: the two see the same moment of a shared machine.
// "ns_per_packet" is the tunnel's median batch, "raw_ns" raw EVP's,
// "raw_share" the median of raw EVP's time over the tunnel's, batch by
// batch: the share of the raw EVP rate the tunnel reaches. The tunnel's
// batches must make no heap call and send every packet.
void measure(benchmark::State &state, RawPacket &raw, TunnelPacket &tunnel) {
    constexpr int kBatch = 128;
    std::vector<double> rawNs, tunnelNs, shares;
    rawNs.reserve(1 << 16);
    tunnelNs.reserve(1 << 16);
    shares.reserve(1 << 16);
    uint64_t heap = 0, sent = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++)
            raw();
        auto t1 = Clock::now();
        uint64_t h0 = bench::heapCalls.load(), s0 = testhost::host().sentCount;
        for (int i = 0; i < kBatch; i++)
            tunnel();
        auto t2 = Clock::now();
        heap += bench::heapCalls.load() - h0;
        sent += testhost::host().sentCount - s0;
        double r = std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
        double t = std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch;
        if (rawNs.size() < rawNs.capacity()) {
            rawNs.push_back(r);
            tunnelNs.push_back(t);
            shares.push_back(r / t);
        }
    }
    if (!raw.ok()) state.SkipWithError("the raw case failed its own check");
    if (heap != 0) state.SkipWithError("the tunnel's packets made heap calls");
    if (sent != uint64_t(state.iterations()) * kBatch)
        state.SkipWithError("a packet did not leave");
    state.counters["ns_per_packet"] = median(tunnelNs);
    state.counters["raw_ns"] = median(rawNs);
    state.counters["raw_share"] = median(shares);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_Encrypt(benchmark::State &state, int k) {
    size_t size = size_t(state.range(0));
    RawPacket raw(k, 0, size);
    TunnelPacket tunnel(udpFrame(address(10, 10 + k, 0, 5), size), kLan, nullptr);
    measure(state, raw, tunnel);
}

void BM_Decrypt(benchmark::State &state, int k) {
    size_t size = size_t(state.range(0));
    auto frame = captured(k, size);
    key_state *window = receiveState(k);
    if (frame.empty() || window == nullptr) return state.SkipWithError("no packet to decrypt");
    RawPacket raw(k, 1, size);
    TunnelPacket tunnel(frame, kUnderlay, window);
    if (!tunnel.passedWindow(window)) return state.SkipWithError("the packet was not taken");
    measure(state, raw, tunnel);
}

// Plain IPv4 with one route, the same packets from the LAN to the LAN: what
// a tunnel adds to forwarding.
void BM_Ipv4_OneRoute(benchmark::State &state) {
    setup();
    auto frame = udpFrame(address(10, 0, 0, 7), size_t(state.range(0)));
    packet_context &ctx = setup().c.ctx;
    ctx.stat = ifaceStat[kLan];
    unsigned char *at = ctx.buf[4] + VANTL_HEADROOM;
    bench::PacketLoop loop;
    for (auto _ : state) {
        std::memcpy(at, frame.data(), frame.size());
        processDataPacket(&ctx, int32_t(frame.size()), kLan);
    }
    loop.done(state);
}

void registerAll() {
    benchmark::RegisterBenchmark("BM_Ipv4_OneRoute", BM_Ipv4_OneRoute)->Arg(64)->Arg(1400);
    for (int k = 0; k < kKinds; k++) {
        std::string n = kNames[k];
        benchmark::RegisterBenchmark(("BM_Encrypt/" + n).c_str(), BM_Encrypt, k)
            ->Arg(64)
            ->Arg(1400);
        benchmark::RegisterBenchmark(("BM_Decrypt/" + n).c_str(), BM_Decrypt, k)
            ->Arg(64)
            ->Arg(1400);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
