// The floor of every packet rate: a frame injected on the CPU port goes
// through processDataPacket straight to the port transmit step (count, copy
// the MAC pair, sendPack that leaves the buffer with the library). The case
// fails if the timed loop allocated: heap calls are counted by replacing
// malloc, calloc, realloc and operator new in this program (the library's
// calls bind to them too), and buffers by counting allocPack calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "testhost.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTL_COUNT_HEAP 0 // the sanitizers own malloc
#else
#define VANTL_COUNT_HEAP 1
#endif

namespace {
std::atomic<uint64_t> heapCalls{0};
} // namespace

#if VANTL_COUNT_HEAP
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}
#endif

// operator new as well, should a libstdc++ build not reach malloc through the PLT.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    std::abort();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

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

    uint64_t heapBefore = heapCalls.load(), buffersBefore = testhost::host().allocCalls;
    uint64_t sentBefore = testhost::host().sentCount;
    for (auto _ : state) processDataPacket(&c.ctx, len, kCpu);
    uint64_t heap = heapCalls.load() - heapBefore;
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
