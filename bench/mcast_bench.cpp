// Multicast and source-routing rates per core beside the floor (a CPU-port
// injection) and the plain routed case (IPv4, one route) of the same run: a
// multicast flow copied to 1, 8 and 64 ports and to 8 neighbours, a BIER
// label copied to the same 8 neighbours (ns per packet and per copy), a PolKA core node, an NSH hop
// and the SRv6 head end. Every case checks that its timed loop allocated nothing and sent what it
// should.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

// Ports 0 to 63 are multicast copies' and neighbours' ports, port 64
// receives, port 65 is the CPU port.
constexpr int32_t kPorts = 66, kIn = 64, kCpu = 65;

using bench::run;

struct Setup {
    testhost::Context c;

    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add %d 1", kIn);
        run(c, "portvrf add 1 1"); // the neighbour's output port has a record, as routers have
        run(c, "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
        run(c, "route4 add 10.0.0.0/8 5000 10.255.1.2 1");
        // Flows of 232.0.0.1, .8 and .64 with 1, 8 and 64 port copies.
        run(c, "myaddr4 add 232.0.0.0/8 0 1");
        for (int copies : {1, 8, 64})
            for (int p = 0; p < copies; p++)
                run(c,
                    "mroute4 add 1 x 232.0.0.%d 10.1.0.1 %d x %d 02:00:00:00:01:%02x "
                    "01:00:5e:00:00:01",
                    copies, kIn, p, p);
        // BIER label 500: eight neighbours, each with one bit of the first word.
        run(c, "mplspack add %d 1", kIn);
        for (int n = 0; n < 8; n++) {
            run(c, "neigh4 add %d 10.254.%d.2 02:00:00:00:02:%02x 1 02:00:00:00:02:01 %d", 6000 + n,
                n, n, n);
            run(c, "bierlabel4 add 1 x 500 x x %d %d %u 0 0 0 0 0 0 0", 6000 + n, 600 + n, 1u << n);
        }
        // Flow 232.0.0.100 copied to the same eight neighbours: what a
        // neighbour copy costs without BIER.
        for (int n = 0; n < 8; n++)
            run(c, "mneiroute4 add 1 x 232.0.0.100 10.1.0.1 %d x %d", kIn, 6000 + n);
        // PolKA: remainder 5 of the port's polynomial through index 5.
        run(c, "polkapoly add %d 4129", kIn);
        run(c, "polkaidx add 5 1 5000");
        // NSH: path 100 index 255 to neighbour 5000, the header left as it came.
        run(c, "nshpack add %d 1", kIn);
        run(c, "nshnei add 100 255 5000 100 255");
        run(c, "srvroute4 add 10.200.0.0/16 5000 x 1 2001:db8::200");
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// A 64-byte IPv4 UDP packet from 10.1.0.1 to `dst` behind the MAC pair and
// the headers `in front` (its ethertype field first).
std::vector<uint8_t> frame(const char *dst, const char *inFront = "0800") {
    std::vector<uint8_t> f = testhost::hex("01005e000001 020000000005");
    std::vector<uint8_t> h = testhost::hex(inFront);
    f.insert(f.end(), h.begin(), h.end());
    std::vector<uint8_t> ip = testhost::hex("4500 0032 0001 0000 4011 0000 0a010001");
    ip.insert(ip.end(), {0, 0, 0, 0});
    unsigned a, b, cc, d;
    std::sscanf(dst, "%u.%u.%u.%u", &a, &b, &cc, &d);
    ip[16] = uint8_t(a), ip[17] = uint8_t(b), ip[18] = uint8_t(cc), ip[19] = uint8_t(d);
    std::vector<uint8_t> udp = testhost::hex("03e8 0035 001e 0000");
    ip.insert(ip.end(), udp.begin(), udp.end());
    ip.resize(ip.size() + 22, 0x5a);
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

int32_t place(const std::vector<uint8_t> &f) {
    std::memcpy(setup().c.ctx.buf[4] + VANTL_HEADROOM, f.data(), f.size());
    return int32_t(f.size());
}

// A frame received on port kIn whose first bytes (the MAC header, the
// headers behind it up to the TTL a path lowers, and what an encapsulation
// writes over in the head room's end) are set back before every packet, as
// the next received frame would bring them. A packet that went to the CPU
// port instead fails the case.
void receive(benchmark::State &state, const std::vector<uint8_t> &f, uint64_t framesEach = 1,
             bench::Base base = bench::Base::none) {
    constexpr size_t kRestored = 24;
    int32_t len = place(f);
    unsigned char *frame = setup().c.ctx.buf[4] + VANTL_HEADROOM;
    unsigned char saved[kRestored];
    std::memcpy(saved, frame, kRestored);
    uint64_t punted = ifaceStat[kCpu]->packTx;
    bench::measure(
        state, setup().c.ctx, kIn,
        [&](packet_context &ctx) {
            std::memcpy(frame, saved, kRestored);
            processDataPacket(&ctx, len, kIn);
        },
        framesEach, base);
    if (ifaceStat[kCpu]->packTx != punted) state.SkipWithError("a packet went to the CPU port");
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("00000001");
    std::vector<uint8_t> eth = frame("10.1.2.3");
    f.insert(f.end(), eth.begin(), eth.end());
    int32_t len = place(f);
    bench::measure(
        state, setup().c.ctx, kCpu,
        [&](packet_context &ctx) { processDataPacket(&ctx, len, kCpu); }, 1, bench::Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) {
    receive(state, frame("10.1.2.3"), 1, bench::Base::ipv4);
}

// The flow's packet to `copies` ports; also ns per copy.
void BM_Multicast(benchmark::State &state) {
    std::string group = "232.0.0." + std::to_string(state.range(0));
    receive(state, frame(group.c_str()), uint64_t(state.range(0)));
}

// The flow's packet to the eight BIER neighbours, as plain neighbour copies.
void BM_Multicast_EightNeighbours(benchmark::State &state) {
    receive(state, frame("232.0.0.100"), 8);
}

// Label 500 over a BIER header whose bit-string names all eight neighbours.
void BM_Bier_EightNeighbours(benchmark::State &state) {
    std::string bier = "8847 001f4140 5030000000040001 000000ff" + std::string(56, '0');
    receive(state, frame("10.1.2.3", bier.c_str()), 8);
}

// A single-path PolKA header whose route id leaves a remainder of 5.
void BM_Polka_CoreNode(benchmark::State &state) {
    std::string polka = "8842 0040 0800 " + std::string(30, '0') + "05";
    receive(state, frame("10.1.2.3", polka.c_str()));
}

// An NSH header of path 100, index 255, MD type 1 with its 16 context bytes.
void BM_Nsh_Forward(benchmark::State &state) {
    std::string nsh = "894F 0FC60101 000064FF " + std::string(32, '0');
    receive(state, frame("10.1.2.3", nsh.c_str()));
}

// IPv4 under an outer IPv6 header toward the route's SID.
void BM_Srv6_Encapsulation(benchmark::State &state) { receive(state, frame("10.200.0.1")); }

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Multicast)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_Multicast_EightNeighbours);
BENCHMARK(BM_Bier_EightNeighbours);
BENCHMARK(BM_Polka_CoreNode);
BENCHMARK(BM_Nsh_Forward);
BENCHMARK(BM_Srv6_Encapsulation);

BENCHMARK_MAIN();
