// Bridging rates per core beside the floor (a CPU-port injection) and the
// plain routed case (IPv4, one route) of the same run: a bridged frame to a
// known MAC, the same frame into a VPLS pseudowire, a cross-connected port,
// and doFlood to 1, 8 and 64 port copies (ns per packet and per copy). Every
// case checks that its timed loop allocated nothing and sent what it should.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

// Port 0 routed (VRF 1), port 1 the way out (neighbour 5000), port 2
// bridged in bridge 7, port 3 cross-connected over neighbour 5000.
constexpr int32_t kPorts = 5, kCpu = 4;
constexpr int32_t kRouted = 0, kOut = 1, kBridged = 2, kXconnect = 3;

using bench::run;

struct Setup {
    testhost::Context c;
    sorted_table flood[3]{}; // 1, 8 and 64 port copies

    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 0 1");
        run(c, "portvrf add 1 1"); // the neighbour's output port has a record, as routers have
        run(c, "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
        run(c, "route4 add 10.0.0.0/8 5000 10.255.1.2 1");
        run(c, "portbridge add 2 7");
        run(c, "bridgemac add 7 02:00:00:00:00:05 2");
        run(c, "bridgemac add 7 02:00:00:00:00:0b 1");
        run(c, "bridgevpls add 7 02:00:00:00:00:0c 0 5000 100 200");
        run(c, "xconnect add 3 0 5000 300 400 500");
        const int copies[3] = {1, 8, 64};
        for (int l = 0; l < 3; l++) {
            table_init(&flood[l], sizeof(flood_entry), 3);
            for (int i = 0; i < copies[l]; i++) {
                flood_entry e{};
                e.kind = FLOOD_PORT;
                e.target = kOut;
                e.subkey = i;
                const unsigned char dmac[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
                const unsigned char smac[6] = {0x02, 0, 0, 0, 0, 0x01};
                std::memcpy(e.dmac, dmac, 6);
                std::memcpy(e.smac, smac, 6);
                table_add(&flood[l], &e);
            }
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// A 64-byte IPv4 UDP packet behind the MAC pair `macs` (destination first).
std::vector<uint8_t> frame(const char *macs) {
    std::vector<uint8_t> f = testhost::hex(macs);
    std::vector<uint8_t> ip = testhost::hex("0800 4500 0032 0001 0000 4011 0000 0a000001 0a010203"
                                            "03e8 0035 001e 0000");
    f.insert(f.end(), ip.begin(), ip.end());
    f.resize(f.size() + 22, 0x5a);
    return f;
}

// Places the frame once in the context's buffer; the paths here rewrite
// nothing in it but the routed case's TTL, which that case restores.
int32_t place(const std::vector<uint8_t> &f) {
    std::memcpy(setup().c.ctx.buf[4] + VANTL_HEADROOM, f.data(), f.size());
    return int32_t(f.size());
}

using bench::Base;

// Runs `step` per packet on port `port`'s counters, `framesEach` frames out
// each (also ns per copy when several); `base` keeps the result as one of the
// two references.
template <class Step>
double measure(benchmark::State &state, int32_t port, Step step, uint64_t framesEach = 1,
               Base base = Base::none) {
    return bench::measure(state, setup().c.ctx, port, step, framesEach, base);
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("00000001");
    std::vector<uint8_t> eth = frame("020000000001 020000000005");
    f.insert(f.end(), eth.begin(), eth.end());
    int32_t len = place(f);
    measure(
        state, kCpu, [&](packet_context &ctx) { processDataPacket(&ctx, len, kCpu); }, 1,
        Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) {
    int32_t len = place(frame("020000000001 020000000005"));
    unsigned char *ttl = setup().c.ctx.buf[4] + VANTL_HEADROOM + 14 + 8;
    measure(
        state, kRouted,
        [&](packet_context &ctx) {
            *ttl = 64;
            processDataPacket(&ctx, len, kRouted);
        },
        1, Base::ipv4);
}

// Source 02:..:05 behind port 2, destination 02:..:0b behind port 1.
void BM_Bridge_KnownMac(benchmark::State &state) {
    int32_t len = place(frame("02000000000b 020000000005"));
    measure(state, kBridged, [&](packet_context &ctx) { processDataPacket(&ctx, len, kBridged); });
}

// The same frame to 02:..:0c behind the pseudowire: MACs written back, two labels, neighbour.
void BM_Bridge_VplsEncapsulation(benchmark::State &state) {
    int32_t len = place(frame("02000000000c 020000000005"));
    measure(state, kBridged, [&](packet_context &ctx) { processDataPacket(&ctx, len, kBridged); });
}

void BM_Xconnect(benchmark::State &state) {
    int32_t len = place(frame("02000000000b 020000000005"));
    measure(state, kXconnect,
            [&](packet_context &ctx) { processDataPacket(&ctx, len, kXconnect); });
}

// doFlood of the 50-byte IP packet to `copies` port copies; also ns per copy.
void BM_Flood(benchmark::State &state) {
    int l = state.range(0) == 1 ? 0 : state.range(0) == 8 ? 1 : 2;
    auto copies = uint64_t(state.range(0));
    int32_t len = place(frame("020000000001 020000000005"));
    sorted_table *list = &setup().flood[l];
    double ns = measure(
        state, kRouted,
        [&](packet_context &ctx) {
            doFlood(&ctx, list, VANTL_HEADROOM + 14, len, 0x0800, 0x100 | 63);
        },
        copies);
    // Per copy for a single copy too, beside 8 and 64.
    state.counters["ns_per_copy"] = ns / double(copies);
    if (bench::floorNs > 0) state.counters["copy_x_floor"] = ns / double(copies) / bench::floorNs;
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Bridge_KnownMac);
BENCHMARK(BM_Bridge_VplsEncapsulation);
BENCHMARK(BM_Xconnect);
BENCHMARK(BM_Flood)->Arg(1)->Arg(8)->Arg(64);

BENCHMARK_MAIN();
