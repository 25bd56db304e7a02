// The floor of every packet rate: a frame injected on the CPU port goes
// through processDataPacket straight to the port transmit step (count, copy
// the MAC pair, sendPack that leaves the buffer with the library). The case
// fails if the timed loop allocated: heap calls are counted by the malloc,
// calloc, realloc and operator new of bench/support/heap.cpp (the library's
// calls bind to them too), and buffers by counting allocPack calls.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3, kOut = 1;

void BM_Floor_CpuPortInjection(benchmark::State &state) {
    static bool started = false;
    if (!started) {
        testhost::startLibrary(kPorts, kCpu);
        started = true;
    }
    testhost::host().capture = false;
    testhost::Context c;
    // Port word 1, MAC pair, IPv4 ethertype, a 46-byte payload: a 64-byte frame out.
    std::vector<uint8_t> frame = testhost::hex("00000001 020000000002 020000000001 0800");
    frame.resize(4 + 64, 0x5a);
    std::copy(frame.begin(), frame.end(), c.ctx.buf[4] + VANTL_HEADROOM);
    c.ctx.stat = ifaceStat[kCpu];
    auto len = int32_t(frame.size());

    uint64_t heapBefore = bench::heapCalls.load(), buffersBefore = testhost::host().allocCalls;
    uint64_t sentBefore = testhost::host().sentCount;
    for (auto _ : state) processDataPacket(&c.ctx, len, kCpu);
    uint64_t heap = bench::heapCalls.load() - heapBefore;
    uint64_t buffers = uint64_t(testhost::host().allocCalls) - buffersBefore;
    uint64_t sent = testhost::host().sentCount - sentBefore;

    state.counters["packets"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["heap_calls"] = double(heap);
    state.counters["allocPack_calls"] = double(buffers);
    if (heap != 0 || buffers != 0) state.SkipWithError("the packet path allocated");
    if (sent != uint64_t(state.iterations()) || ifaceStat[kOut]->packTx < sent)
        state.SkipWithError("not every frame was sent");
}
BENCHMARK(BM_Floor_CpuPortInjection);

} // namespace

BENCHMARK_MAIN();
