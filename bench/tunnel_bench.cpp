// Tunnel rates per core beside the floor and plain IPv4 with one route, in
// one program so that every figure reads as a same-run ratio: GRE over IPv4
// encapsulation (an overlay packet routed into the tunnel) and
// decapsulation (a GRE packet to the router whose inner packet is routed
// to a plain neighbour); VXLAN over IPv4 into and out of a bridge (a bridged
// frame to a MAC behind the tunnel, and a VXLAN packet to the router whose
// frame the bridge sends out of a port). Every case checks that its loop
// allocated nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3;
constexpr int32_t kIn = 0, kBridged = 2;

using bench::Base;
using bench::Head;
using bench::run;

// Port 0 routed in VRF 1 (the overlay and the underlay alike); neighbour
// 5000 on port 1 carries 10.1.0.0/16; GRE tunnel 6000 (interface 10, also
// in VRF 1) leads from 192.0.2.1 to 198.51.100.1 and carries 10.10.0.0/16.
// Port 2 is bridged in bridge 7 with MAC 02:00:00:00:00:05 behind it;
// 02:00:00:00:00:07 sits behind a VXLAN tunnel (VNI 5000, port 4789 both
// ways) to 198.51.100.7 over neighbour 5000, its own port 11 in bridge 7.
struct Setup {
    testhost::Context c;
    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 0 1");
        run(c, "portvrf add 1 1");
        run(c, "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
        run(c, "route4 add 10.1.0.0/16 5000 10.255.1.2 1");
        run(c, "myaddr4 add 192.0.2.1/32 0 1");
        run(c, "gre4 add 6000 10 1 192.0.2.1 198.51.100.1 02:00:00:00:00:02 1 "
               "02:00:00:00:00:01");
        run(c, "portvrf add 10 1");
        run(c, "route4 add 10.10.0.0/16 6000 198.51.100.1 1");
        run(c, "portbridge add 2 7");
        run(c, "bridgemac add 7 02:00:00:00:00:05 2");
        run(c, "bridgevxlan4 add 7 02:00:00:00:00:07 192.0.2.1 198.51.100.7 5000 5000 1 11 "
               "4789 4789");
        run(c, "portbridge add 11 7");
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// MAC pair, 0800, IPv4 UDP 10.0.0.1 -> `dst`, 64 bytes in all.
std::vector<uint8_t> udp4(const char *dst) {
    std::vector<uint8_t> f =
        testhost::hex(std::string("020000000001 020000000005 0800 4500 0032 0001 0000 4011 "
                                  "0000 0a000001 ") +
                      dst + " 03e8 0035 001e 0000");
    f.resize(f.size() + 22, 0x5a);
    return f;
}

// Runs `step` per packet on the setup's context and reports its ratios to
// the floor and to IPv4 with one route measured before it in the same run.
template <class Step>
void measure(benchmark::State &state, Step step, Base base = Base::none, int32_t port = kIn) {
    bench::measure(state, setup().c.ctx, port, step, 1, base);
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("00000001");
    std::vector<uint8_t> eth = udp4("0a010203");
    f.insert(f.end(), eth.begin(), eth.end());
    bench::Packet p(setup().c.ctx, f);
    measure(
        state, [&](packet_context &ctx) { processDataPacket(&ctx, p.len, kCpu); }, Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) {
    bench::Packet p(setup().c.ctx, udp4("0a010203"));
    Head head(p, 14 + 12); // up to the IPv4 checksum
    measure(
        state,
        [&](packet_context &ctx) {
            head.restore();
            processDataPacket(&ctx, p.len, kIn);
        },
        Base::ipv4);
}

// 10.0.0.1 -> 10.10.2.3 leaves in GRE toward 198.51.100.1: 24 bytes in front.
void BM_Gre4_Encapsulation(benchmark::State &state) {
    bench::Packet p(setup().c.ctx, udp4("0a0a0203"));
    Head head(p, 14 + 12);
    measure(state, [&](packet_context &ctx) {
        head.restore();
        processDataPacket(&ctx, p.len, kIn);
    });
}

// GRE from 198.51.100.1 to 192.0.2.1 carrying 10.0.0.1 -> 10.1.2.3: the
// outer packet is routed to the router, matched, stripped, and the inner one
// routed out of port 1.
void BM_Gre4_Decapsulation(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000005 0800 4500 004a 0000 0000 "
                                           "402f 0000 c6336401 c0000201 0000 0800");
    std::vector<uint8_t> inner = udp4("0a010203");
    f.insert(f.end(), inner.begin() + 14, inner.end());
    bench::Packet p(setup().c.ctx, f);
    Head head(p, 14 + 24 + 12); // the outer headers and the inner checksum
    measure(state, [&](packet_context &ctx) {
        head.restore();
        processDataPacket(&ctx, p.len, kIn);
    });
}

// The bridged frame 02:00:00:00:00:05 -> 02:00:00:00:00:07 (its IPv4
// packet checked by the bridged port) leaves in VXLAN: 50 bytes in front.
void BM_Vxlan4_Encapsulation(benchmark::State &state) {
    std::vector<uint8_t> f = udp4("0a010203");
    std::memcpy(f.data(), testhost::hex("020000000007 020000000005").data(), 12);
    bench::Packet p(setup().c.ctx, f);
    measure(
        state, [&](packet_context &ctx) { processDataPacket(&ctx, p.len, kBridged); }, Base::none,
        kBridged);
}

// VXLAN from 198.51.100.7 to 192.0.2.1 carrying 02:00:00:00:00:07 ->
// 02:00:00:00:00:05: the outer packet is routed to the router, matched,
// and the carried frame bridged out of port 2.
void BM_Vxlan4_Decapsulation(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000002 0800 4500 0064 0000 0000 "
                                           "4011 0000 c6336407 c0000201 12b5 12b5 0050 0000 "
                                           "08000000 00138800 020000000005 020000000007");
    std::vector<uint8_t> inner = udp4("0a010203");
    f.insert(f.end(), inner.begin() + 12, inner.end());
    bench::Packet p(setup().c.ctx, f);
    Head head(p, 14 + 20 + 16); // the outer headers: TTL, 0x6558, the carried MAC pair over them
    measure(state, [&](packet_context &ctx) {
        head.restore();
        processDataPacket(&ctx, p.len, kIn);
    });
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Gre4_Encapsulation);
BENCHMARK(BM_Gre4_Decapsulation);
BENCHMARK(BM_Vxlan4_Encapsulation);
BENCHMARK(BM_Vxlan4_Decapsulation);

BENCHMARK_MAIN();
