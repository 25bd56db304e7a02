// NAT in one program with its references: the floor (a CPU-port injection),
// plain IPv4 with one route, and the NAT hit with 1,000 and with 1,000,000
// translations (the flows cycled through in random order, and a hot set of
// 1,024 of them); and installing 1,000,000 translations through
// doOneCommand. Every packet case restores its packet (addresses, ports,
// checksums, TTL) the same way before it is received, and checks that the
// timed loop allocated nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench.h"
#include "frames.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3, kIn = 0;
constexpr int kSmall = 1000, kLarge = 1000000, kHot = 1024;
constexpr int32_t kPlainVrf = 1, kSmallVrf = 2, kLargeVrf = 3;

using bench::run;

// What differs between the packets of two flows: the inside source address
// and port, and the two checksums that cover them.
struct FlowBytes {
    uint32_t src;
    uint16_t sport, ipSum, udpSum;
};

// Distinct for every i below 1,000,000: 10.(i / 50000).(i % 50000 / 200).(1 + i % 200).
uint32_t insideSource(int i) {
    return 0x0a000000u | uint32_t(i / 50000) << 16 | uint32_t(i % 50000 / 200) << 8 |
           uint32_t(1 + i % 200);
}
uint16_t insidePort(int i) { return uint16_t(1024 + i % 7); }

std::vector<uint8_t> frameOf(uint32_t src, uint16_t sport) {
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", src >> 24, src >> 16 & 255, src >> 8 & 255,
                  src & 255);
    return frames::ether(
        {.dst = frames::mac("02:00:00:00:00:01"), .src = frames::mac("02:00:00:00:00:05")}, 0x0800,
        frames::ipv4({.src = text, .dst = "198.51.100.1"},
                     frames::udp(sport, 53, frames::pattern(22))));
}

FlowBytes bytesOf(int i) {
    std::vector<uint8_t> f = frameOf(insideSource(i), insidePort(i));
    return {insideSource(i), insidePort(i), frames::get16(f, 14 + 10),
            frames::get16(f, 14 + 20 + 6)};
}

void translate(testhost::Context &c, int32_t vrf, int i) {
    uint32_t s = insideSource(i);
    run(c, "nattrns4 add %d 17 %u.%u.%u.%u %u 198.51.100.1 53 192.0.2.%u %u 198.51.100.1 53", vrf,
        s >> 24, s >> 16 & 255, s >> 8 & 255, s & 255, insidePort(i), 1 + i % 250,
        1024 + i / 250 % 60000);
}

// Port 0 receives; neighbour 5000 on port 1 takes every VRF's default route.
struct Setup {
    testhost::Context c;
    std::vector<FlowBytes> plain, small, randomLarge, hotLarge;

    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 1 1");
        for (int32_t vrf : {kPlainVrf, kSmallVrf, kLargeVrf}) {
            run(c, "neigh4 add %d 10.255.%d.2 02:00:00:00:00:02 %d 02:00:00:00:00:01 1", 5000 + vrf,
                vrf, vrf);
            run(c, "route4 add 0.0.0.0/0 %d 10.255.%d.2 %d", 5000 + vrf, vrf, vrf);
        }
        for (int32_t vrf : {kSmallVrf, kLargeVrf})
            run(c,
                "natcfg4 add %d 10 permit 0 0 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 "
                "0",
                vrf);
        for (int i = 0; i < kSmall; i++)
            translate(c, kSmallVrf, i);
        for (int i = 0; i < kLarge; i++)
            translate(c, kLargeVrf, i);
        plain.push_back(bytesOf(0));
        for (int i = 0; i < kSmall; i++)
            small.push_back(bytesOf(i));
        // The random order is laid out in the order the loop reads it.
        std::vector<int> order(kLarge);
        for (int i = 0; i < kLarge; i++)
            order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (int i : order)
            randomLarge.push_back(bytesOf(i));
        for (int i = 0; i < kHot; i++)
            hotLarge.push_back(randomLarge[size_t(i)]);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

inline void put16(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(unsigned char *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// Frames of the flows in `flows`, in turn, received on port 0 routed in `vrf`.
void flowsCase(benchmark::State &state, int32_t vrf, const std::vector<FlowBytes> &flows,
               bool isPlain = false) {
    testhost::Context &c = setup().c;
    run(c, "portvrf add 0 %d", vrf);
    std::vector<uint8_t> frame = frameOf(flows[0].src, flows[0].sport);
    unsigned char *buf = c.ctx.buf[4];
    std::memcpy(buf + VANTL_HEADROOM, frame.data(), frame.size());
    unsigned char *ip = buf + VANTL_HEADROOM + 14, *udp = ip + 20;
    auto len = int32_t(frame.size());
    c.ctx.stat = ifaceStat[kIn];
    size_t n = flows.size(), i = 0;
    bench::PacketLoop loop;
    for (auto _ : state) {
        const FlowBytes &f = flows[i];
        if (++i == n) i = 0;
        ip[8] = 64;
        put16(ip + 10, f.ipSum);
        put32(ip + 12, f.src);
        put16(udp, f.sport);
        put16(udp + 6, f.udpSum);
        processDataPacket(&c.ctx, len, kIn);
    }
    bench::reportRatios(state, loop.done(state), isPlain ? bench::Base::ipv4 : bench::Base::none);
    // The loop is timed only if the packets were what it claims.
    uint32_t sent = uint32_t(ip[12]) << 24 | uint32_t(ip[13]) << 16;
    if (vrf != kPlainVrf && sent != 0xc0000000u) state.SkipWithError("not translated");
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    testhost::Context &c = setup().c;
    std::vector<uint8_t> f = frames::cat({frames::be32(1), frameOf(insideSource(0), 1024)});
    std::memcpy(c.ctx.buf[4] + VANTL_HEADROOM, f.data(), f.size());
    c.ctx.stat = ifaceStat[kCpu];
    bench::PacketLoop loop;
    for (auto _ : state)
        processDataPacket(&c.ctx, int32_t(f.size()), kCpu);
    bench::reportRatios(state, loop.done(state), bench::Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) { flowsCase(state, kPlainVrf, setup().plain, true); }
void BM_Nat4_1kTranslations(benchmark::State &state) { flowsCase(state, kSmallVrf, setup().small); }
void BM_Nat4_1MTranslations_RandomFlows(benchmark::State &state) {
    flowsCase(state, kLargeVrf, setup().randomLarge);
}
void BM_Nat4_1MTranslations_1024Flows(benchmark::State &state) {
    flowsCase(state, kLargeVrf, setup().hotLarge);
}

// 1,000,000 "nattrns4 add" lines into a VRF of their own, as the control
// plane sends them: the rate overall and that of the slowest 100,000.
void BM_Nat4Install_1M(benchmark::State &state) {
    testhost::Context &c = setup().c;
    using Clock = std::chrono::steady_clock;
    static int32_t vrf = 100;
    for (auto _ : state) {
        vrf++;
        double slowest = 1e30;
        auto start = Clock::now(), window = start;
        for (int i = 0; i < kLarge; i++) {
            translate(c, vrf, i);
            if ((i + 1) % 100000 == 0) {
                auto now = Clock::now();
                slowest =
                    std::min(slowest, 100000 / std::chrono::duration<double>(now - window).count());
                window = now;
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["lines_per_s"] = kLarge / seconds;
        state.counters["slowest_100k_per_s"] = slowest;
    }
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Nat4_1kTranslations);
BENCHMARK(BM_Nat4_1MTranslations_1024Flows);
BENCHMARK(BM_Nat4_1MTranslations_RandomFlows);
BENCHMARK(BM_Nat4Install_1M)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
