// Forwarding rates per core: IPv4 with 1 and 1,000,000 routes, IPv6 with
// 100,000 routes, a VLAN subinterface in and out, each also as a ratio to
// the floor (a CPU-port injection, which only touches the header and calls
// sendPack). Every case checks that the timed loop allocated nothing.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3;
constexpr int32_t kIn = 0;
constexpr int kBigRoutes = 1000000, kIpv6Routes = 100000;
constexpr int kActive = 1024, kRandomPool = 1 << 20;

using bench::run;

// VRF 1: one route; VRF 2: 1,000,000 IPv4 prefixes of /16 to /24; VRF 3:
// 100,000 IPv6 prefixes of /32 to /64. All lead to neighbour 5000 on port 1,
// which answers for every VRF. Built once per process, the large tables
// only for the first case that needs them.
struct Setup {
    testhost::Context c;
    std::vector<uint32_t> active4, random4;
    std::vector<std::array<uint32_t, 4>> random6;
    bool large = false;

    Setup() {
        bench::start(kPorts, kCpu);
        run(c, "portvrf add 1 1");
        for (int vrf = 1; vrf <= 3; vrf++)
            run(c, "neigh4 add %d 10.255.%d.2 02:00:00:00:00:02 %d 02:00:00:00:00:01 1", 4999 + vrf,
                vrf, vrf);
        for (int vrf = 1; vrf <= 3; vrf++)
            run(c, "neigh6 add %d 2001:db8:ffff::%d 02:00:00:00:00:02 %d 02:00:00:00:00:01 1",
                5009 + vrf, vrf, vrf);
        run(c, "route4 add 10.0.0.0/8 5000 10.255.1.2 1");
        run(c, "route6 add 2001:db8::/32 5010 2001:db8:ffff::1 1");
        // Default routes: every destination of the large tables forwards.
        run(c, "route4 add 0.0.0.0/0 5001 10.255.2.2 2");
        run(c, "route6 add ::/0 5011 2001:db8:ffff::2 3");
        run(c, "portvlan add 200 0 10");
        run(c, "portvrf add 200 1");
        run(c, "portvlan add 201 1 20");
        run(c, "portvrf add 201 1");
        run(c, "neigh4 add 5100 10.20.0.2 02:00:00:00:00:22 1 02:00:00:00:00:21 201");
        run(c, "route4 add 10.20.0.0/16 5100 10.20.0.2 1");
    }

    Setup &withLargeTables() {
        if (large) return *this;
        large = true;
        std::mt19937 rng(1);
        std::vector<uint32_t> prefixes4 = addIpv4Routes(rng);
        for (int i = 0; i < kActive; i++)
            active4.push_back(prefixes4[rng() % prefixes4.size()] | 1);
        for (int i = 0; i < kRandomPool; i++)
            random4.push_back(prefixes4[rng() % prefixes4.size()] | (rng() & 0xff));
        addIpv6Routes(rng);
        return *this;
    }

    std::vector<uint32_t> addIpv4Routes(std::mt19937 &rng) {
        std::vector<uint32_t> prefixes;
        for (int i = 0; i < kBigRoutes; i++) {
            int len = 16 + int(rng() % 9);
            if (rng() % 2) len = 24; // most routes of a full table are /24
            uint32_t addr = (rng() & 0xdfffffff) & ~((1u << (32 - len)) - 1);
            prefixes.push_back(addr);
            run(c, "route4 add %u.%u.%u.%u/%d 5001 10.255.2.2 2", addr >> 24, addr >> 16 & 255,
                addr >> 8 & 255, addr & 255, len);
        }
        return prefixes;
    }

    void addIpv6Routes(std::mt19937 &rng) {
        for (int i = 0; i < kIpv6Routes; i++) {
            int len = 32 + int(rng() % 33);
            uint32_t w0 = 0x20000000 | (rng() & 0x0fffffff);
            uint32_t w1 = len == 64 ? rng() : rng() & ~((1u << (64 - len)) - 1);
            if (len == 32) w1 = 0;
            run(c, "route6 add %x:%x:%x:%x::/%d 5011 2001:db8:ffff::2 3", w0 >> 16, w0 & 0xffff,
                w1 >> 16, w1 & 0xffff, len);
            random6.push_back({w0, w1, 0, 1});
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// A frame template placed once in the context's buffer; each packet
// restores the TTL and sets its destination before it is received.
struct Packet {
    unsigned char *buf;
    int32_t len;

    explicit Packet(const std::vector<uint8_t> &frame) : buf(setup().c.ctx.buf[4]) {
        std::memcpy(buf + VANTL_HEADROOM, frame.data(), frame.size());
        len = int32_t(frame.size());
    }
};

std::vector<uint8_t> ipv4Frame(bool tagged) {
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000005");
    if (tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x0a});
    std::vector<uint8_t> ip = testhost::hex("0800 4500 0032 0001 0000 4011 0000 0a000001 0a010203"
                                            "03e8 0035 001e 0000");
    f.insert(f.end(), ip.begin(), ip.end());
    f.resize(f.size() + 22, 0x5a);
    return f;
}

std::vector<uint8_t> ipv6Frame() {
    std::vector<uint8_t> f =
        testhost::hex("020000000001 020000000005 86dd 60000000 001e 1140"
                      "20010db8000000000000000000000001 20010db8000000000000000000000002"
                      "03e8 0035 001e 0000");
    f.resize(f.size() + 22, 0x5a);
    return f;
}

double floorNs = 0;

// Runs `step` per packet, reports packets per second, ns per packet and the
// ratio to the floor, and fails the case if the loop allocated.
template <class Step> void measure(benchmark::State &state, Step step, bool isFloor = false) {
    packet_context &ctx = setup().c.ctx;
    ctx.stat = ifaceStat[kIn];
    uint64_t i = 0;
    bench::PacketLoop loop;
    for (auto _ : state)
        step(ctx, i++);
    double ns = loop.done(state);
    if (isFloor) floorNs = ns;
    if (floorNs > 0) state.counters["x_floor"] = ns / floorNs;
}

// One 32-bit store of the big-endian value, as a NIC writes a frame in
// whole words: byte stores right before the path's word loads of the same
// bytes would make those loads wait for the stores to reach the cache.
inline void put32(unsigned char *p, uint32_t v) {
    uint32_t be = __builtin_bswap32(v);
    std::memcpy(p, &be, 4);
}

void BM_Floor_CpuInjection(benchmark::State &state) {
    std::vector<uint8_t> f = testhost::hex("00000001");
    std::vector<uint8_t> eth = ipv4Frame(false);
    f.insert(f.end(), eth.begin(), eth.end());
    Packet p(f);
    measure(
        state, [&](packet_context &ctx, uint64_t) { processDataPacket(&ctx, p.len, kCpu); }, true);
}

// IPv4 at offset 14 of a frame received on port 0, destination from `dst`.
template <class Dst> void ipv4Case(benchmark::State &state, Dst dst) {
    Packet p(ipv4Frame(false));
    unsigned char *ip = p.buf + VANTL_HEADROOM + 14;
    measure(state, [&](packet_context &ctx, uint64_t i) {
        ip[8] = 64;
        put32(ip + 16, dst(i));
        processDataPacket(&ctx, p.len, kIn);
    });
}

template <class Dst> void ipv4Burst(benchmark::State &state, Dst dst);

// The destinations of the IPv4 cases: the one route's, 1,024 of the large
// table's in turn, random ones of it.
enum class Destinations { one, active, random };

// IPv4 received on port 0, routed in VRF 1 (one route) or 2 (the large
// table), one frame per call or in bursts.
template <bool Burst> void ipv4Routed(benchmark::State &state, Destinations d) {
    auto go = [&](auto dst) {
        if constexpr (Burst)
            ipv4Burst(state, dst);
        else
            ipv4Case(state, dst);
    };
    if (d == Destinations::one) {
        run(setup().c, "portvrf add 0 1");
        return go([](uint64_t) { return 0x0a010203u; });
    }
    run(setup().c, "portvrf add 0 2");
    const std::vector<uint32_t> &active = setup().withLargeTables().active4;
    const std::vector<uint32_t> &random = setup().random4;
    if (d == Destinations::active) return go([&](uint64_t i) { return active[i % kActive]; });
    go([&](uint64_t i) { return random[i % kRandomPool]; });
}

void BM_Ipv4_OneRoute(benchmark::State &s) { ipv4Routed<false>(s, Destinations::one); }
void BM_Ipv4_1MRoutes_1024Destinations(benchmark::State &s) {
    ipv4Routed<false>(s, Destinations::active);
}
void BM_Ipv4_1MRoutes_RandomDestinations(benchmark::State &s) {
    ipv4Routed<false>(s, Destinations::random);
}

void BM_Ipv6_100kRoutes(benchmark::State &state) {
    run(setup().c, "portvrf add 0 3");
    Packet p(ipv6Frame());
    unsigned char *ip = p.buf + VANTL_HEADROOM + 14;
    const auto &dst = setup().withLargeTables().random6;
    measure(state, [&](packet_context &ctx, uint64_t i) {
        ip[7] = 64;
        const auto &d = dst[i % dst.size()];
        for (int w = 0; w < 4; w++)
            put32(ip + 24 + 4 * w, d[w]);
        processDataPacket(&ctx, p.len, kIn);
    });
}

void BM_Ipv4_VlanInAndOut(benchmark::State &state) {
    Packet p(ipv4Frame(true));
    unsigned char *ip = p.buf + VANTL_HEADROOM + 18;
    put32(ip + 16, 0x0a140005); // 10.20.0.5 via subinterface 201
    unsigned char *tag = p.buf + VANTL_HEADROOM + 14;
    // The egress tag (VLAN 20) is written where the received one (VLAN 10) was.
    measure(state, [&](packet_context &ctx, uint64_t) {
        tag[1] = 10;
        ip[8] = 64;
        processDataPacket(&ctx, p.len, kIn);
    });
}

// ---- the burst entry ----------------------------------------------------------

constexpr int kBurst = 32;

// kBurst frame buffers holding one template, handed to processDataBurst at
// once per iteration; `prepare(i, ip, packet)` restores what the previous
// pass changed and sets the destination of the frame at `ip`.
struct Burst {
    std::vector<unsigned char *> bufs;
    std::vector<void *> handles;
    std::vector<int32_t> lens, ports;

    Burst(const std::vector<uint8_t> &frame, int32_t port)
        : bufs(kBurst), handles(kBurst), lens(kBurst, int32_t(frame.size())), ports(kBurst, port) {
        packet_context &ctx = setup().c.ctx;
        for (int i = 0; i < kBurst; i++) {
            allocPack(&handles[size_t(i)], &bufs[size_t(i)], VANTL_BUFSIZE, ctx.hostArg);
            std::memcpy(bufs[size_t(i)] + VANTL_HEADROOM, frame.data(), frame.size());
        }
    }
    ~Burst() {
        for (unsigned char *b : bufs)
            std::free(b);
    }
    template <class Prepare> void run(benchmark::State &state, size_t ipOffset, Prepare prepare) {
        packet_context &ctx = setup().c.ctx;
        uint64_t packet = 0;
        bench::PacketLoop loop(1, kBurst);
        for (auto _ : state) {
            for (int i = 0; i < kBurst; i++)
                prepare(bufs[size_t(i)] + VANTL_HEADROOM + ipOffset, packet++);
            processDataBurst(&ctx, kBurst, bufs.data(), handles.data(), lens.data(), ports.data());
        }
        double ns = loop.done(state);
        if (floorNs > 0) state.counters["x_floor"] = ns / floorNs;
    }
};

template <class Dst> void ipv4Burst(benchmark::State &state, Dst dst) {
    Burst b(ipv4Frame(false), kIn);
    b.run(state, 14, [&](unsigned char *ip, uint64_t i) {
        ip[8] = 64;
        put32(ip + 16, dst(i));
    });
}

void BM_Ipv4_OneRoute_Burst(benchmark::State &s) { ipv4Routed<true>(s, Destinations::one); }
void BM_Ipv4_1MRoutes_1024Destinations_Burst(benchmark::State &s) {
    ipv4Routed<true>(s, Destinations::active);
}
void BM_Ipv4_1MRoutes_RandomDestinations_Burst(benchmark::State &s) {
    ipv4Routed<true>(s, Destinations::random);
}

void BM_Ipv6_100kRoutes_Burst(benchmark::State &state) {
    run(setup().c, "portvrf add 0 3");
    const auto &dst = setup().withLargeTables().random6;
    Burst b(ipv6Frame(), kIn);
    b.run(state, 14, [&](unsigned char *ip, uint64_t i) {
        ip[7] = 64;
        const auto &d = dst[i % dst.size()];
        for (int w = 0; w < 4; w++)
            put32(ip + 24 + 4 * w, d[w]);
    });
}

// Reference for what limits the routed cases: the 12 relaxed read-modify-write
// counter additions one routed IPv4 packet makes (port, IPv4, VRF, route,
// neighbour and transmit pairs), each on its own cache line.
void BM_Reference_TwelveCounterAdds(benchmark::State &state) {
    alignas(64) static uint64_t lines[12][8];
    measure(state, [&](packet_context &ctx, uint64_t) {
        for (auto &line : lines)
            std::atomic_ref<uint64_t>(line[0]).fetch_add(1, std::memory_order_relaxed);
        sendPack(ctx.handle[4], ctx.buf[4], 60, 0);
    });
}

} // namespace

BENCHMARK(BM_Floor_CpuInjection);
BENCHMARK(BM_Reference_TwelveCounterAdds);
BENCHMARK(BM_Ipv4_OneRoute);
BENCHMARK(BM_Ipv4_1MRoutes_1024Destinations);
BENCHMARK(BM_Ipv4_1MRoutes_RandomDestinations);
BENCHMARK(BM_Ipv6_100kRoutes);
BENCHMARK(BM_Ipv4_VlanInAndOut);
BENCHMARK(BM_Ipv4_OneRoute_Burst);
BENCHMARK(BM_Ipv4_1MRoutes_1024Destinations_Burst);
BENCHMARK(BM_Ipv4_1MRoutes_RandomDestinations_Burst);
BENCHMARK(BM_Ipv6_100kRoutes_Burst);

BENCHMARK_MAIN();
