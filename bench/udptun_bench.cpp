// GTP-U and PPPoE rates per core beside the floor and plain IPv4 with one
// route, in one program so that every figure reads as a same-run ratio:
// GTP-U over IPv4 encapsulation (an overlay packet routed into the tunnel)
// and decapsulation (a G-PDU to the router whose inner packet is routed to a
// plain neighbour), and a PPPoE session in (a session frame whose packet is
// routed from the session's interface) and out (a packet routed to the
// session's neighbour). Every case checks that its loop allocated nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3;
constexpr int32_t kIn = 0, kAccess = 2;

using bench::Base;
using bench::Head;
using bench::Packet;
using bench::run;

// Port 0 routed in VRF 1 (the overlay and the underlay alike); neighbour
// 5000 on port 1 carries 10.1.0.0/16; GTP-U tunnel 6000 (interface 10, also
// in VRF 1) leads from 192.0.2.1 port 2152 to 198.51.100.1 port 2152 and
// carries 10.10.0.0/16; PPPoE session 5 on port 2 (interface 20 in VRF 1,
// neighbour 6001) carries 10.20.0.0/16.
struct Setup {
    testhost::Context c;
    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 0 1");
        run(c, "portvrf add 1 1");
        run(c, "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
        run(c, "route4 add 10.1.0.0/16 5000 10.255.1.2 1");
        run(c, "myaddr4 add 192.0.2.1/32 0 1");
        run(c, "gtp4 add 6000 10 1 192.0.2.1 198.51.100.1 02:00:00:00:00:02 1 "
               "02:00:00:00:00:01 2152 2152 1");
        run(c, "portvrf add 10 1");
        run(c, "route4 add 10.10.0.0/16 6000 198.51.100.1 1");
        run(c, "pppoe add 20 2 6001 1 5 02:00:00:00:02:02 02:00:00:00:02:01");
        run(c, "portvrf add 20 1");
        run(c, "route4 add 10.20.0.0/16 6001 x 1");
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// IPv4 UDP 10.0.0.1 -> `dst`, 50 bytes: a 64-byte frame behind the MAC pair and 0800.
std::vector<uint8_t> ipv4(const char *dst) {
    std::vector<uint8_t> ip = testhost::hex(std::string("4500 0032 0001 0000 4011 0000 0a000001 ") +
                                            dst + " 03e8 0035 001e 0000");
    ip.resize(ip.size() + 22, 0x5a);
    return ip;
}

std::vector<uint8_t> frame(const char *head, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f = testhost::hex(head);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

const char *kMacs = "020000000001 020000000005 ";

// Runs `step` per packet arriving on `port` on the setup's context and
// reports its ratios to the floor and to IPv4 with one route measured before
// it in the same run.
template <class Step>
void measure(benchmark::State &state, int32_t port, Step step, Base base = Base::none) {
    bench::measure(state, setup().c.ctx, port, step, 1, base);
}

// Sends `p` from `port` per packet after restoring its first `head` bytes.
void receiving(benchmark::State &state, const Packet &p, size_t head, int32_t port = kIn,
               Base base = Base::none) {
    Head h(p, head);
    measure(
        state, port,
        [&](packet_context &ctx) {
            h.restore();
            processDataPacket(&ctx, p.len, port);
        },
        base);
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    Packet p(setup().c.ctx, frame("00000001 020000000001 020000000005 0800", ipv4("0a010203")));
    measure(
        state, kCpu, [&](packet_context &ctx) { processDataPacket(&ctx, p.len, kCpu); },
        Base::floor);
}

void BM_Ipv4_OneRoute(benchmark::State &state) {
    Packet p(setup().c.ctx, frame(std::string(kMacs).append("0800").c_str(), ipv4("0a010203")));
    receiving(state, p, 14 + 12, kIn, Base::ipv4); // up to the IPv4 checksum
}

// 10.0.0.1 -> 10.10.2.3 leaves in GTP-U toward 198.51.100.1: 36 bytes in front.
void BM_Gtp4_Encapsulation(benchmark::State &state) {
    Packet p(setup().c.ctx, frame(std::string(kMacs).append("0800").c_str(), ipv4("0a0a0203")));
    receiving(state, p, 14 + 12);
}

// A G-PDU from 198.51.100.1 to 192.0.2.1 carrying 10.0.0.1 -> 10.1.2.3: the
// outer packet is routed to the router, matched with its UDP ports, stripped,
// and the inner one routed out of port 1.
void BM_Gtp4_Decapsulation(benchmark::State &state) {
    Packet p(setup().c.ctx,
             frame(std::string(kMacs)
                       .append("0800 4500 0056 0000 0000 4011 0000 c6336401 c0000201 "
                               "0868 0868 0042 0000 30ff 0032 00000001")
                       .c_str(),
                   ipv4("0a010203")));
    receiving(state, p, 14 + 36 + 12); // the outer headers and the inner checksum
}

// A session frame of session 5 on port 2 carrying 10.0.0.1 -> 10.1.2.3: looked
// up, stripped, and the packet routed from interface 20 out of port 1.
void BM_Pppoe_SessionIn(benchmark::State &state) {
    Packet p(setup().c.ctx, frame(std::string(kMacs).append("8864 1100 0005 0034 0021").c_str(),
                                  ipv4("0a010203")));
    receiving(state, p, 14 + 8 + 12, kAccess);
}

// 10.0.0.1 -> 10.20.2.3 routed to the session's neighbour: 8 bytes in front.
void BM_Pppoe_SessionOut(benchmark::State &state) {
    Packet p(setup().c.ctx, frame(std::string(kMacs).append("0800").c_str(), ipv4("0a140203")));
    receiving(state, p, 14 + 12);
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Gtp4_Encapsulation);
BENCHMARK(BM_Gtp4_Decapsulation);
BENCHMARK(BM_Pppoe_SessionIn);
BENCHMARK(BM_Pppoe_SessionOut);

BENCHMARK_MAIN();
