// IPv4 forwarding with an inbound access list of 1, 100 and 1,000 rules whose
// match is the last rule, and with a port input policer, beside plain IPv4
// forwarding measured in the same run. Every case checks that the timed loop
// allocated nothing and that every packet left.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

// Port 0 plain, ports 1 to 3 with lists of 1, 100 and 1,000 rules, port 4
// with an input policer; all routed in VRF 1 toward neighbour 5000 on port 5
// (routed too: the egress steps want its record).
constexpr int32_t kPorts = 7, kOut = 5, kCpu = 6;
constexpr int32_t kPlain = 0, kPoliced = 4;
constexpr int kListPort[] = {1, 2, 3};
constexpr int kListRules[] = {1, 100, 1000};

using bench::run;

void refill() { table_walk(&policer_table, doStatRound_policer, 0); }

struct Setup {
    testhost::Context c;

    Setup() {
        bench::start(kPorts, kCpu);
        for (int32_t p = 0; p <= kOut; p++)
            run(c, "portvrf add %d 1", p);
        run(c, "neigh4 add 5000 10.255.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 %d", kOut);
        run(c, "route4 add 10.0.0.0/8 5000 10.255.0.2 1");
        for (int l = 0; l < 3; l++)
            addList(kListPort[l], kListRules[l]);
        // A budget no run spends; the loop still refills it as the reporter would.
        run(c, "ratein add %d 1e15 100", kPoliced);
        refill();
    }

    // Rules that differ from the packet only in the last field compared (the
    // destination), then one that permits everything.
    void addList(int32_t port, int rules) {
        for (int i = 1; i < rules; i++)
            run(c,
                "inacl4 add %d %d deny 17 255 0.0.0.0 0.0.0.0 10.99.%d.%d 255.255.255.255 0 0 0 0 "
                "0 0 0 0 0 0",
                port, i, i / 256, i % 256);
        run(c, "inacl4 add %d %d permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
            port, rules);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

std::vector<uint8_t> ipv4Frame() {
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000005"
                                           "0800 4500 0032 0001 0000 4011 0000 0a000001 0a010203"
                                           "03e8 0035 001e 0000");
    f.resize(f.size() + 22, 0x5a);
    return f;
}

// Receives the IPv4 frame on `port` per iteration; reports packets per
// second and ns per packet.
void forward(benchmark::State &state, int32_t port) {
    packet_context &ctx = setup().c.ctx;
    std::vector<uint8_t> frame = ipv4Frame();
    std::memcpy(ctx.buf[4] + VANTL_HEADROOM, frame.data(), frame.size());
    unsigned char *ttl = ctx.buf[4] + VANTL_HEADROOM + 14 + 8;
    ctx.stat = ifaceStat[port];
    uint64_t i = 0;
    bench::PacketLoop loop;
    for (auto _ : state) {
        *ttl = 64;
        processDataPacket(&ctx, int32_t(frame.size()), port);
        if ((++i & 0xffff) == 0) refill();
    }
    loop.done(state);
}

void BM_Ipv4_Plain(benchmark::State &state) { forward(state, kPlain); }
void BM_Ipv4_InAcl(benchmark::State &state) {
    forward(state, kListPort[state.range(0)]);
    state.SetLabel(std::to_string(kListRules[state.range(0)]) + " rules, last matches");
}
void BM_Ipv4_PortPolicer(benchmark::State &state) { forward(state, kPoliced); }

} // namespace

BENCHMARK(BM_Ipv4_Plain);
BENCHMARK(BM_Ipv4_InAcl)->DenseRange(0, 2);
BENCHMARK(BM_Ipv4_PortPolicer);
BENCHMARK_MAIN();
