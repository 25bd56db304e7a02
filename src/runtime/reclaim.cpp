// Quiescent-state reclamation: reader slots, grace periods, deferred frees.
#include "runtime/reclaim.h"

#include <cstdlib>
#include <ctime>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "runtime/fatal.h"
#include "vantl/vantl.h"

namespace vantl {

constinit thread_local ReaderSlot *tlsReader [[gnu::tls_model("initial-exec")]] = nullptr;
bool readerFence = true;

namespace {

constexpr uint32_t kMaxReaders = 1024;
ReaderSlot slots[kMaxReaders];
std::atomic<uint32_t> slotsUsed{0}; // high-water mark

// A process-wide barrier: every thread of the process runs a full memory
// barrier before it returns, so a reader's entry store is visible to the
// snapshot or the reader already sees what the writer unpublished.
bool processBarrier() {
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

[[gnu::constructor]] void chooseBarrier() {
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) return;
    readerFence = false;
}

// Gives the slot back when its thread ends (outside any read section).
struct SlotOwner {
    ReaderSlot *slot = nullptr;
    ~SlotOwner() {
        if (slot == nullptr) return;
        tlsReader = nullptr;
        slot->used.store(0, std::memory_order_release);
    }
};
thread_local SlotOwner slotOwner;

struct Retired {
    ReleaseFn release;
    void *arg;
    uintptr_t extra;
};

// Writer-only state.
std::vector<Retired> pending;  // retired since the grace period in flight began
std::vector<Retired> inFlight; // waiting for the grace period in flight
std::vector<uint64_t> snapshot;
bool graceRunning = false;
uint64_t pendingSince = 0; // ns, first item of `pending`
uint64_t lastCheck = 0;

// A grace period starts at most this often, or when this much is waiting:
// the barrier costs microseconds, so a burst of changes shares one.
constexpr uint64_t kBatchAgeNs = 200000;
constexpr size_t kBatchItems = 8192;
// How often a running grace period is checked (reads every reader's slot).
constexpr uint64_t kCheckNs = 20000;

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void startGrace() {
    if (!readerFence && !processBarrier()) fatal("membarrier failed");
    static std::atomic<uint32_t> fence;
    fence.fetch_add(1, std::memory_order_seq_cst); // a full fence for this thread
    uint32_t n = slotsUsed.load(std::memory_order_seq_cst);
    snapshot.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        // An unused slot reads as quiescent (even).
        snapshot[i] = slots[i].used.load(std::memory_order_seq_cst) != 0
                          ? slots[i].state.load(std::memory_order_acquire)
                          : 0;
    }
    inFlight.swap(pending);
    pending.clear();
    graceRunning = true;
}

bool graceOver() {
    for (size_t i = 0; i < snapshot.size(); i++) {
        if ((snapshot[i] & 1) == 0) continue;
        if (slots[i].state.load(std::memory_order_acquire) == snapshot[i]) return false;
        snapshot[i] = 0; // passed: not read again
    }
    return true;
}

void releaseInFlight() {
    // A release may retire more (a fold that frees its snapshot): it goes to `pending`.
    std::vector<Retired> due;
    due.swap(inFlight);
    graceRunning = false;
    for (const Retired &r : due)
        r.release(r.arg, r.extra);
}

void poll(bool force) {
    uint64_t now = 0;
    if (graceRunning) {
        now = nowNs();
        if (!force && now - lastCheck < kCheckNs) return;
        lastCheck = now;
        if (!graceOver()) return;
        releaseInFlight();
    }
    if (pending.empty()) return;
    if (!force) {
        if (now == 0) now = nowNs();
        if (pending.size() < kBatchItems && now - pendingSince < kBatchAgeNs) return;
    }
    startGrace();
    lastCheck = now;
}

} // namespace

ReaderSlot *registerReader() {
    for (;;) {
        uint32_t n = slotsUsed.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t free = 0;
            if (slots[i].used.load(std::memory_order_relaxed) == 0 &&
                slots[i].used.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) {
                tlsReader = &slots[i];
                slotOwner.slot = &slots[i];
                return &slots[i];
            }
        }
        if (n >= kMaxReaders) fatal("too many reader threads");
        uint32_t free = 0;
        if (slots[n].used.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) {
            // Raise the mark past n (others may have raised it meanwhile).
            uint32_t mark = n;
            while (mark <= n &&
                   !slotsUsed.compare_exchange_weak(mark, n + 1, std::memory_order_seq_cst)) {
            }
            tlsReader = &slots[n];
            slotOwner.slot = &slots[n];
            return &slots[n];
        }
    }
}

void retire(ReleaseFn release, void *arg, uintptr_t extra) {
    if (pending.empty()) pendingSince = nowNs();
    pending.push_back({release, arg, extra});
    poll(false);
}

void retireFree(void *block) {
    if (block == nullptr) return;
    retire([](void *p, uintptr_t) { std::free(p); }, block);
}

void reclaimPoll() {
    if (graceRunning || !pending.empty()) poll(false);
}

void reclaimAll() {
    while (graceRunning || !pending.empty()) {
        poll(true);
        if (graceRunning) usleep(50);
    }
}

size_t reclaimPending() { return pending.size() + inFlight.size(); }

} // namespace vantl

extern "C" {

int beginTableRead(void) { return vantl::readerEnter() ? 1 : 0; }

void endTableRead(int entered) {
    if (entered) vantl::readerLeave();
}

} // extern "C"
