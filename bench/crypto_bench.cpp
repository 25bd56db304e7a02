// Keyed tunnel rates per core, each beside raw OpenSSL EVP doing the same
// cipher work on the same bytes, measured in the same run: ESP with
// AES-128-GCM, ESP with AES-128-CBC and HMAC-SHA1-96, WireGuard
// (ChaCha20-Poly1305) and OpenVPN with AES-256-CBC and HMAC-SHA256, for
// inner packets of 64 and 1400 bytes.
//
// Encryption: a UDP packet from the LAN (port 0) routed into the tunnel and
// sent out of the underlay port. Decryption: the tunnel's packet to the
// router, matched, checked and decrypted, and its inner packet routed to the
// LAN. Both copy their frame into the buffer first, as a received frame
// arrives, and so does the raw case with its input. The raw cases key their
// contexts once and per packet set the IV, encrypt or decrypt, and compute
// the tag or the HMAC (EVP_MAC, keyed once) over the bytes the tunnel
// covers; they draw no random IV. "raw_share" is the raw case's time over
// the tunnel's: the share of the raw EVP rate the tunnel reaches.
//
// The router decrypts one captured packet again and again: after each, the
// slot of the replay window holding its number is cleared, so that every
// round takes the window's work for a fresh number instead of a replay drop.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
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

// Times of the raw cases, by kind, size (0: 64, 1: 1400) and direction (0: encrypt).
double rawNs[kKinds][2][2];

int sizeIndex(const benchmark::State &state) { return state.range(0) > 64 ? 1 : 0; }

void tunnelCase(benchmark::State &state, int k, int dir, const std::vector<uint8_t> &frame,
                int32_t port, key_state *window) {
    packet_context &ctx = setup().c.ctx;
    unsigned char *at = ctx.buf[4] + VANTL_HEADROOM;
    // The slot the one packet's number takes in a window that starts empty.
    uint64_t *slot = nullptr;
    if (window != nullptr) window->window = {};
    auto one = [&] {
        std::memcpy(at, frame.data(), frame.size());
        processDataPacket(&ctx, int32_t(frame.size()), port);
        if (slot != nullptr) *slot = 0;
    };
    ctx.stat = ifaceStat[port];
    one(); // a thread keys its context at its first packet of a key
    if (window != nullptr) {
        for (uint64_t &s : window->window.slot)
            if (s != 0) slot = &s;
        if (slot == nullptr) return state.SkipWithError("the packet did not pass the window");
        *slot = 0;
    }
    bench::PacketLoop loop;
    for (auto _ : state)
        one();
    double ns = loop.done(state);
    double raw = rawNs[k][sizeIndex(state)][dir];
    if (raw > 0) state.counters["raw_share"] = raw / ns;
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Encrypt(benchmark::State &state, int k) {
    setup();
    auto frame = udpFrame(address(10, 10 + k, 0, 5), size_t(state.range(0)));
    tunnelCase(state, k, 0, frame, kLan, nullptr);
}

void BM_Decrypt(benchmark::State &state, int k) {
    setup();
    auto frame = captured(k, size_t(state.range(0)));
    if (frame.empty()) return state.SkipWithError("no packet to decrypt");
    uint64_t before = testhost::host().sentCount;
    key_state *window = receiveState(k);
    if (window == nullptr) return state.SkipWithError("no receiving tunnel");
    tunnelCase(state, k, 1, frame, kUnderlay, window);
    if (testhost::host().sentCount - before != uint64_t(state.iterations()) + 1)
        state.SkipWithError("a packet did not come out");
}

// ---- raw EVP ----------------------------------------------------------------------

struct Raw {
    EVP_CIPHER_CTX *enc = nullptr, *dec = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    size_t macLen = 0;
};

Raw rawFor(int k) {
    unsigned char key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(i);
    const char *cipher = k == kEspGcm      ? "AES-128-GCM"
                         : k == kEspCbc    ? "AES-128-CBC"
                         : k == kWireguard ? "ChaCha20-Poly1305"
                                           : "AES-256-CBC";
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    Raw r;
    r.enc = EVP_CIPHER_CTX_new();
    r.dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(r.enc, c, nullptr, key, nullptr, 1);
    EVP_CipherInit_ex(r.dec, c, nullptr, key, nullptr, 0);
    EVP_CIPHER_CTX_set_padding(r.enc, 0);
    EVP_CIPHER_CTX_set_padding(r.dec, 0);
    if (k == kEspCbc || k == kOpenvpn) {
        EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        r.mac = EVP_MAC_CTX_new(hmac);
        char digest[16];
        std::strcpy(digest, k == kEspCbc ? "SHA1" : "SHA256");
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
        EVP_MAC_init(r.mac, key, k == kEspCbc ? 20 : 32, p);
        r.macLen = k == kEspCbc ? 12 : 32;
    }
    return r;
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

void BM_RawEvp(benchmark::State &state, int k, int dir) {
    Raw r = rawFor(k);
    size_t text = cipherBytes(k, size_t(state.range(0))), front = coveredBefore(k);
    std::vector<unsigned char> input(front + text + 64, 0x5a), work(input.size());
    unsigned char iv[16] = {1, 2, 3}, tag[64], aad[8] = {};
    bool aead = k == kEspGcm || k == kWireguard;
    int outl = 0;
    auto encrypt = [&](unsigned char *p) {
        EVP_CipherInit_ex(r.enc, nullptr, nullptr, nullptr, iv, -1);
        if (k == kEspGcm) EVP_CipherUpdate(r.enc, nullptr, &outl, aad, 8);
        EVP_CipherUpdate(r.enc, p + front, &outl, p + front, int(text));
        if (aead) {
            EVP_CipherFinal_ex(r.enc, p + front + text, &outl);
            EVP_CIPHER_CTX_ctrl(r.enc, EVP_CTRL_AEAD_GET_TAG, 16, p + front + text);
        } else {
            size_t n = 0;
            EVP_MAC_init(r.mac, nullptr, 0, nullptr);
            EVP_MAC_update(r.mac, p, front + text);
            EVP_MAC_final(r.mac, tag, &n, sizeof(tag));
            std::memcpy(p + front + text, tag, r.macLen);
        }
    };
    bool ok = true;
    auto decrypt = [&](unsigned char *p) {
        if (!aead) {
            size_t n = 0;
            EVP_MAC_init(r.mac, nullptr, 0, nullptr);
            EVP_MAC_update(r.mac, p, front + text);
            EVP_MAC_final(r.mac, tag, &n, sizeof(tag));
            ok &= CRYPTO_memcmp(tag, p + front + text, r.macLen) == 0;
        }
        EVP_CipherInit_ex(r.dec, nullptr, nullptr, nullptr, iv, -1);
        if (k == kEspGcm) EVP_CipherUpdate(r.dec, nullptr, &outl, aad, 8);
        EVP_CipherUpdate(r.dec, p + front, &outl, p + front, int(text));
        if (aead) {
            EVP_CIPHER_CTX_ctrl(r.dec, EVP_CTRL_AEAD_SET_TAG, 16, p + front + text);
            ok &= EVP_CipherFinal_ex(r.dec, tag, &outl) == 1;
        }
    };
    if (dir == 1) encrypt(input.data()); // what the decryption opens
    uint64_t heap = bench::heapCalls.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(work.data(), input.data(), work.size());
        if (dir == 0)
            encrypt(work.data());
        else
            decrypt(work.data());
        benchmark::DoNotOptimize(work.data());
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        double(state.iterations());
    if (!ok) state.SkipWithError("the raw case failed its own check");
    rawNs[k][sizeIndex(state)][dir] = ns;
    state.counters["ns_per_packet"] = ns;
    state.counters["heap_calls_per_packet"] =
        double(bench::heapCalls.load() - heap) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(r.enc);
    EVP_CIPHER_CTX_free(r.dec);
    EVP_MAC_CTX_free(r.mac);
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
        benchmark::RegisterBenchmark(("BM_RawEvp_Encrypt/" + n).c_str(), BM_RawEvp, k, 0)
            ->Arg(64)
            ->Arg(1400);
        benchmark::RegisterBenchmark(("BM_Encrypt/" + n).c_str(), BM_Encrypt, k)
            ->Arg(64)
            ->Arg(1400);
        benchmark::RegisterBenchmark(("BM_RawEvp_Decrypt/" + n).c_str(), BM_RawEvp, k, 1)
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
