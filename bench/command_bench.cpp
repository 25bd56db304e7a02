// Command lines per second through doOneCommand, without the echo: a keyword
// that names no command (short and with 128 tokens), a cheap general command,
// and "route4" adding /32 routes to one ever-growing tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3;
constexpr int32_t kRouteVrf = 7;

struct Setup {
    testhost::Context c;
    Setup() { bench::start(kPorts, kCpu); }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The tokenizer overwrites separators: each run gets the line afresh.
int runLine(unsigned char *buffer, const std::string &text) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return doOneCommand(&setup().c.ctx, buffer);
}

void lines(benchmark::State &state, const std::string &text) {
    static unsigned char buffer[16384];
    for (auto _ : state) {
        runLine(buffer, text);
        // setMtu of the test host keeps every call: forget them now and then.
        if (testhost::host().mtuCalls.size() > 4096) testhost::host().mtuCalls.clear();
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

std::string manyTokens() {
    std::string s = "zzz";
    for (int i = 1; i < 128; i++)
        s += " t" + std::to_string(i);
    return s;
}

void BM_Command_Unknown(benchmark::State &state) { lines(state, "zzzunknown 1 2 3 4"); }
void BM_Command_Unknown128Tokens(benchmark::State &state) { lines(state, manyTokens()); }
void BM_Command_Mtu(benchmark::State &state) { lines(state, "mtu 0 1500"); }

// Whether "route4" has a handler: a first route must create its VRF record.
bool route4Handled() {
    static unsigned char buffer[16384];
    runLine(buffer, "route4 add 192.0.2.0/24 4096 192.0.2.1 " + std::to_string(kRouteVrf));
    return hasht_find(&vrf2rib4_table, &kRouteVrf) != nullptr;
}

void BM_Command_Route4Growing(benchmark::State &state) {
    if (!route4Handled()) {
        state.SkipWithError("route4 has no handler");
        return;
    }
    static unsigned char buffer[16384];
    static uint32_t next = 0x0b000000; // 11.0.0.0 upward, one /32 per line
    char text[128];
    for (auto _ : state) {
        uint32_t a = next++;
        std::snprintf(text, sizeof(text), "route4 add %u.%u.%u.%u/32 4096 192.0.2.1 %d", a >> 24,
                      a >> 16 & 255, a >> 8 & 255, a & 255, kRouteVrf);
        std::memcpy(buffer, text, std::strlen(text) + 1);
        doOneCommand(&setup().c.ctx, buffer);
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["routes"] = double(next - 0x0b000000);
}

} // namespace

BENCHMARK(BM_Command_Unknown);
BENCHMARK(BM_Command_Unknown128Tokens);
BENCHMARK(BM_Command_Mtu);
BENCHMARK(BM_Command_Route4Growing)->Iterations(200000);
BENCHMARK_MAIN();
