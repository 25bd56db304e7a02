// What the benchmark programs share: a heap-call counter (heap.cpp), the
// library's start on the test host, a printf-style command runner, and the
// checks around a timed packet loop.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testhost.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTL_COUNT_HEAP 0 // the sanitizers own malloc: heap.cpp counts operator new only
#else
#define VANTL_COUNT_HEAP 1
#endif

namespace bench {

// Every malloc, calloc, realloc and operator new call of the process, the
// library's own included: its calls bind to this program's replacements.
extern std::atomic<uint64_t> heapCalls;

// Starts the library on the test host, which then counts frames but keeps no
// bytes, with the command echo off.
void start(int32_t ports, int32_t cpu);

// Formats one command line and runs it through doOneCommand.
void run(testhost::Context &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Made right before a timed loop that handles `packetsEach` packets per
// iteration (one, or a burst) and sends `framesEach` frames per packet:
// done() fails the case if the loop allocated (a buffer or a heap call) or
// sent another number of frames, and reports packets per second and ns per
// packet.
class PacketLoop {
  public:
    explicit PacketLoop(uint64_t framesEach = 1, uint64_t packetsEach = 1);
    // The loop's ns per packet.
    double done(benchmark::State &state);

  private:
    int buffers_;
    uint64_t heap_, sent_, framesEach_, packetsEach_;
    std::chrono::steady_clock::time_point start_;
};

// What a figure is read against: the floor and IPv4 with one route, each
// measured before the cases that use it in the same program.
enum class Base { none, floor, ipv4 };

// The floor's and the IPv4 one-route case's ns per packet in this run, once
// a program measured them: every later case is read as a ratio to both.
extern double floorNs, routedNs;

// Keeps `ns` as the base the case is, and reports the case's ratios to the
// bases measured so far ("x_floor", "x_ipv4").
void reportRatios(benchmark::State &state, double ns, Base base);

// Runs `step(ctx)` once per iteration with ctx.stat on `port`'s counters,
// `framesEach` frames out each, keeps the result as `base`, and reports the
// ratios to the references (per copy too when a packet makes several); the
// loop's ns per packet.
template <class Step>
double measure(benchmark::State &state, packet_context &ctx, int32_t port, Step step,
               uint64_t framesEach = 1, Base base = Base::none) {
    ctx.stat = ifaceStat[port];
    PacketLoop loop(framesEach);
    for (auto _ : state)
        step(ctx);
    double ns = loop.done(state);
    reportRatios(state, ns, base);
    if (framesEach > 1) {
        state.counters["ns_per_copy"] = ns / double(framesEach);
        if (floorNs > 0) state.counters["copy_x_floor"] = ns / double(framesEach) / floorNs;
    }
    return ns;
}

// A frame placed once behind the head room of a context's frame buffer.
struct Packet {
    unsigned char *buf;
    int32_t len;
    Packet(packet_context &ctx, const std::vector<uint8_t> &frame);
};

// The first bytes of a frame, put back before each packet: routing takes one
// off a TTL and adjusts its checksum, and a decapsulated packet leaves with
// its MAC pair written over the end of the outer headers.
struct Head {
    unsigned char *at;
    size_t n;
    unsigned char saved[128];

    Head(const Packet &p, size_t bytes);
    void restore() const { std::memcpy(at, saved, n); }
};

} // namespace bench
