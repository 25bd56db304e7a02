// Setting up the library from a benchmark program, and checking a timed loop.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bench.h"

// Zero stands for not measured yet: reportRatios leaves out a ratio while its base is zero, so
// base cases must run first.
double bench::floorNs = 0, bench::routedNs = 0;

void bench::start(int32_t ports, int32_t cpu) {
    testhost::startLibrary(ports, cpu);
    testhost::host().capture = false;
    printCmds = 0;
}

// All calls share one static buffer, so they must not overlap; text beyond 16,383 characters is
// cut.
void bench::run(testhost::Context &c, const char *fmt, ...) {
    static unsigned char line[16384];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reinterpret_cast<char *>(line), sizeof(line), fmt, ap);
    va_end(ap);
    doOneCommand(&c.ctx, line);
}

// start_ is declared last and so initialised last, which keeps the counter reads out of the timed
// span.
bench::PacketLoop::PacketLoop(uint64_t framesEach, uint64_t packetsEach)
    : buffers_(testhost::host().allocCalls), heap_(heapCalls.load()),
      sent_(testhost::host().sentCount), framesEach_(framesEach), packetsEach_(packetsEach),
      start_(std::chrono::steady_clock::now()) {}

double bench::PacketLoop::done(benchmark::State &state) {
    // 1,000 iterations with bursts of 32 count as 32,000 packets.
    double packets = double(state.iterations()) * double(packetsEach_);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_)
                    .count() /
                packets;
    // Compared before the counters below are filled, since adding those can itself allocate.
    if (testhost::host().allocCalls != buffers_ || heapCalls.load() != heap_)
        state.SkipWithError("the path allocated");
    if (testhost::host().sentCount - sent_ != framesEach_ * uint64_t(packets))
        state.SkipWithError("a packet was not sent");
    state.counters["pps"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["ns_per_packet"] = ns;
    return ns;
}

bench::Packet::Packet(packet_context &ctx, const std::vector<uint8_t> &frame)
    : buf(ctx.buf[4]), len(int32_t(frame.size())) {
    // Packets made on one context share buf[4], so a later one overwrites the earlier.
    std::memcpy(buf + VANTL_HEADROOM, frame.data(), frame.size());
}

bench::Head::Head(const Packet &p, size_t bytes) : at(p.buf + VANTL_HEADROOM), n(bytes) {
    if (n > sizeof(saved)) std::abort();
    std::memcpy(saved, at, n);
}

void bench::reportRatios(benchmark::State &state, double ns, Base base) {
    // Stored before the division, so a base case reports 1 against itself; with a floor of 50 ns,
    // 120 ns gives 2.4.
    if (base == Base::floor) floorNs = ns;
    if (base == Base::ipv4) routedNs = ns;
    if (floorNs > 0) state.counters["x_floor"] = ns / floorNs;
    if (routedNs > 0) state.counters["x_ipv4"] = ns / routedNs;
}
