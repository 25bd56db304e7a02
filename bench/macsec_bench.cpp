// MACsec rates per core: encryption (the port output stage through
// send2subif) and the ingress check with decryption, for 64- and 1400-byte
// frames, with aes128gcm (AEAD) and with aes128cbc plus a 16-byte
// HMAC-SHA256; beside a plain send2subif on a port without MACsec, measured
// in the same run. Each case reports packets and bytes per second, the ratio
// to the plain send, and the heap allocations per packet made by vantl
// (every heap call of the process but OpenSSL's) and by OpenSSL (its
// allocator hooks).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

std::atomic<uint64_t> opensslAllocations{0};

void *countedMalloc(size_t n, const char *, int) {
    opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void *countedRealloc(void *p, size_t n, const char *, int) {
    opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void plainFree(void *p, const char *, int) { std::free(p); }

constexpr int32_t kPorts = 6, kCpu = 5;
// Ports 0 -> 1 carry aes128gcm, 2 -> 3 aes128cbc with HMAC-SHA256, 4 is plain.
constexpr int32_t kGcmOut = 0, kGcmIn = 1, kCbcOut = 2, kCbcIn = 3, kPlain = 4;

const char *const kKeys = "000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f";
const char *const kKeysMirrored =
    "101112131415161718191a1b1c1d1e1f 000102030405060708090a0b0c0d0e0f";

std::string line(int32_t port, const char *params, const char *keys, const char *ivs,
                 const char *hmacs) {
    return "macsec add " + std::to_string(port) + " 35045 " + params + " " + keys + " " + ivs +
           " " + hmacs;
}

struct Setup {
    testhost::Context c;
    Setup() {
        bench::start(kPorts, kCpu);
        const char *gcm = "1 0 16 2 aes128gcm none";
        const char *cbc = "16 16 0 0 aes128cbc sha256";
        const char *ivs = "a0a1a2a3a4a5a6a7 b0b1b2b3b4b5b6b7";
        const char *ivsMirrored = "b0b1b2b3b4b5b6b7 a0a1a2a3a4a5a6a7";
        const char *hmacs = "404142434445464748494a4b4c4d4e4f50515253 606162636465666768696a6b";
        const char *hmacsMirrored =
            "606162636465666768696a6b 404142434445464748494a4b4c4d4e4f50515253";
        testhost::command(c, line(kGcmOut, gcm, kKeys, ivs, "00 00"));
        testhost::command(c, line(kGcmIn, gcm, kKeysMirrored, ivsMirrored, "00 00"));
        testhost::command(c, line(kCbcOut, cbc, kKeys, ivs, hmacs));
        testhost::command(c, line(kCbcIn, cbc, kKeysMirrored, ivsMirrored, hmacsMirrored));
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// An ARP-typed frame of `size` bytes: MAC pair, 0x0806, counting payload.
std::vector<uint8_t> frameOf(size_t size) {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++)
        f[i] = uint8_t(i);
    f[12] = 0x08;
    f[13] = 0x06;
    return f;
}

void output(packet_context &ctx, int32_t port, const std::vector<uint8_t> &f) {
    std::memcpy(ctx.buf[4] + VANTL_HEADROOM, f.data(), f.size());
    std::memcpy(ctx.macs, f.data(), 12);
    ctx.sgt = 0;
    send2subif(&ctx, port, VANTL_HEADROOM + 12, int32_t(f.size()), 0x0806);
}

// The protected form of `f` as port `port` sends it.
std::vector<uint8_t> protectedFrame(packet_context &ctx, int32_t port,
                                    const std::vector<uint8_t> &f) {
    auto &h = testhost::host();
    h.capture = true;
    h.sent.clear();
    output(ctx, port, f);
    h.capture = false;
    return h.sent.at(0).bytes;
}

// Plain send times by frame size (64, 1400), for the ratios.
double plainNs[2];

template <class Body> void timed(benchmark::State &state, size_t bytes, Body body, bool plain) {
    // One frame first: a thread keys its cipher context at its first frame of a key.
    body();
    uint64_t total = bench::heapCalls.load(), ossl = opensslAllocations.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        double(state.iterations());
    ossl = opensslAllocations.load() - ossl;
    // OpenSSL's hooks call this program's malloc and realloc, which count them
    // too: the library's own calls are the total less OpenSSL's.
    uint64_t heap = bench::heapCalls.load() - total - (VANTL_COUNT_HEAP ? ossl : 0);
    int idx = bytes > 64 ? 1 : 0;
    if (plain) plainNs[idx] = ns;
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["ns_per_packet"] = ns;
    state.counters["vantl_allocs_per_packet"] = double(heap) / double(state.iterations());
    state.counters["openssl_allocs_per_packet"] = double(ossl) / double(state.iterations());
    if (!plain && plainNs[idx] > 0) state.counters["x_plain"] = ns / plainNs[idx];
    if (heap != 0) state.SkipWithError("the packet path allocated");
}

void BM_PlainSend(benchmark::State &state) {
    packet_context &ctx = setup().c.ctx;
    auto f = frameOf(size_t(state.range(0)));
    timed(
        state, f.size(), [&] { output(ctx, kPlain, f); }, true);
}

void BM_Encrypt(benchmark::State &state, int32_t port) {
    packet_context &ctx = setup().c.ctx;
    auto f = frameOf(size_t(state.range(0)));
    timed(
        state, f.size(), [&] { output(ctx, port, f); }, false);
}

void BM_Decrypt(benchmark::State &state, int32_t out, int32_t in) {
    testhost::Context &c = setup().c;
    auto wire = protectedFrame(c.ctx, out, frameOf(size_t(state.range(0))));
    uint64_t okBefore = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &in))->packOk;
    timed(
        state, size_t(state.range(0)),
        [&] {
            std::memcpy(c.ctx.buf[4] + VANTL_HEADROOM, wire.data(), wire.size());
            c.ctx.stat = ifaceStat[in];
            processDataPacket(&c.ctx, int32_t(wire.size()), in);
        },
        false);
    uint64_t ok = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &in))->packOk;
    if (ok - okBefore != uint64_t(state.iterations()) + 1) // the first frame too
        state.SkipWithError("frames failed the check");
}

} // namespace

BENCHMARK(BM_PlainSend)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(BM_Encrypt, aes128gcm, kGcmOut)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(BM_Decrypt, aes128gcm, kGcmOut, kGcmIn)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(BM_Encrypt, aes128cbc_sha256, kCbcOut)->Arg(64)->Arg(1400);
BENCHMARK_CAPTURE(BM_Decrypt, aes128cbc_sha256, kCbcOut, kCbcIn)->Arg(64)->Arg(1400);

int main(int argc, char **argv) {
    // Before OpenSSL's first allocation, so that its heap use is seen.
    CRYPTO_set_mem_functions(countedMalloc, countedRealloc, plainFree);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
