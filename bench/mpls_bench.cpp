// Label switching rates per core: a label swap, a pop whose IPv4 payload is
// routed, and an IPv4 route that pushes a label, each beside the IPv4
// 1-route case and the floor (a CPU-port injection) of the same run, as
// ratios to both. Every case checks that the timed loop allocated nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3, kIn = 0, kOut = 1;
constexpr int32_t kFrameStart = VANTL_HEADROOM;
constexpr int32_t kLabelAt = kFrameStart + 14;

using bench::run;

// Port 0 routed in VRF 1 and accepting MPLS; neighbour 5000 on port 1 takes
// 10.0.0.0/8 plain and 10.20.0.0/16 under label 300; label 100 swaps to 200
// towards it, label 101 pops and routes in VRF 1.
struct Setup {
    testhost::Context c;

    Setup() {
        bench::start(kPorts, kCpu);
        for (const char *line : {
                 "portvrf add 0 1",
                 "portvrf add 1 1",
                 "mplspack add 0 1",
                 "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1",
                 "route4 add 10.0.0.0/8 5000 10.255.1.2 1",
                 "labroute4 add 10.20.0.0/16 5000 10.255.1.2 1 300",
                 "label4 add 100 5000 x 200",
                 "mylabel4 add 101 1",
             })
            run(c, "%s", line);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

inline void put32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A UDP/IPv4 frame to `dst` (64 bytes), under one label (bottom of stack,
// TTL 64) when `label` is not negative.
std::vector<uint8_t> frame(uint32_t dst, int32_t label) {
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000005");
    if (label >= 0) {
        f.insert(f.end(), {0x88, 0x47, 0, 0, 0, 0});
        put32(f.data() + 14, uint32_t(label) << 12 | 0x100 | 64);
    } else {
        f.insert(f.end(), {0x08, 0x00});
    }
    std::vector<uint8_t> ip = testhost::hex("4500 0032 0001 0000 4011 0000 0a000001 00000000"
                                            "03e8 0035 001e 0000");
    put32(ip.data() + 16, dst);
    f.insert(f.end(), ip.begin(), ip.end());
    f.resize(f.size() + 22, 0x5a); // the 50 bytes of its total length
    return f;
}

// The frame placed once in the context's buffer.
struct Packet {
    unsigned char *buf;
    int32_t len;

    explicit Packet(const std::vector<uint8_t> &bytes) : buf(setup().c.ctx.buf[4]) {
        std::memcpy(buf + kFrameStart, bytes.data(), bytes.size());
        len = int32_t(bytes.size());
    }
};

// Runs `step` per packet, reports packets per second, ns per packet and the
// ratios to the floor and to the IPv4 1-route case, and fails the case if
// the loop allocated or a packet did not leave by port 1.
template <class Step>
void measure(benchmark::State &state, Step step, bench::Base base = bench::Base::none) {
    packet_context &ctx = setup().c.ctx;
    ctx.stat = ifaceStat[kIn];
    uint64_t sentBefore = ifaceStat[kOut]->packTx;
    bench::PacketLoop loop;
    for (auto _ : state)
        step(ctx);
    double ns = loop.done(state);
    if (ifaceStat[kOut]->packTx - sentBefore != uint64_t(state.iterations()))
        state.SkipWithError("a packet did not leave by port 1");
    bench::reportRatios(state, ns, base);
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("00000001");
    std::vector<uint8_t> eth = frame(0x0a010203, -1);
    f.insert(f.end(), eth.begin(), eth.end());
    Packet p(f);
    measure(
        state, [&](packet_context &ctx) { processDataPacket(&ctx, p.len, kCpu); },
        bench::Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) {
    Packet p(frame(0x0a010203, -1));
    unsigned char *ip = p.buf + kFrameStart + 14;
    measure(
        state,
        [&](packet_context &ctx) {
            ip[8] = 64;
            processDataPacket(&ctx, p.len, kIn);
        },
        bench::Base::ipv4);
}

// Label 100 swapped to 200 in place: each packet gets its received entry back.
void BM_Mpls_Swap(benchmark::State &state) {
    Packet p(frame(0x0a010203, 100));
    unsigned char *entry = p.buf + kLabelAt;
    uint32_t received = 100u << 12 | 0x100 | 64;
    measure(state, [&](packet_context &ctx) {
        put32(entry, received);
        processDataPacket(&ctx, p.len, kIn);
    });
}

// Label 101 popped, the IPv4 payload routed in VRF 1. What leaves starts
// 4 bytes later than what arrived: its MAC pair lies over the received
// ethertype and entry, which each packet gets back with its TTL.
void BM_Mpls_PopAndRoute(benchmark::State &state) {
    Packet p(frame(0x0a010203, 101));
    unsigned char *type = p.buf + kFrameStart + 12;
    unsigned char *entry = p.buf + kLabelAt;
    unsigned char *ip = entry + 4;
    uint32_t received = 101u << 12 | 0x100 | 64;
    measure(state, [&](packet_context &ctx) {
        type[0] = 0x88, type[1] = 0x47;
        put32(entry, received);
        ip[8] = 64;
        processDataPacket(&ctx, p.len, kIn);
    });
}

// IPv4 to 10.20.0.1, routed under label 300 (the label lies over the
// received ethertype field, which each packet gets back).
void BM_Mpls_LabelledRoutePush(benchmark::State &state) {
    Packet p(frame(0x0a140001, -1));
    unsigned char *type = p.buf + kFrameStart + 12;
    unsigned char *ip = type + 2;
    measure(state, [&](packet_context &ctx) {
        type[0] = 0x08, type[1] = 0x00;
        ip[8] = 64;
        processDataPacket(&ctx, p.len, kIn);
    });
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Mpls_Swap);
BENCHMARK(BM_Mpls_PopAndRoute);
BENCHMARK(BM_Mpls_LabelledRoutePush);

BENCHMARK_MAIN();
