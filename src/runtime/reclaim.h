// Reclamation that waits for the readers: memory a writer unpublished is freed
// only after every registered reader has passed a quiescent point since.
//
// Each reader thread owns one slot whose counter is odd while the thread reads
// shared tables (inside processDataPacket, a report cycle, a console command)
// and even while it holds no pointer into them. A grace period snapshots every
// slot; it is over when each slot was even at the snapshot or has changed since.
// Entering and leaving cost one load and one store of the thread's own slot:
// the writer issues a process-wide memory barrier (membarrier) before it takes
// the snapshot, so readers need no fence of their own.
//
// The writer never waits: retired memory queues up and is freed by a later
// call of the writer (every table and tree change polls), so a reader that is
// blocked (the reporter on a full control socket) delays freeing and nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantl {

struct alignas(64) ReaderSlot {
    std::atomic<uint64_t> state; // odd: inside a read section
    std::atomic<uint32_t> used;  // claimed by a live thread
};

// The calling thread's slot, or null before its first read section.
// constinit: no dynamic initialisation, so a read is one load (no TLS wrapper call).
extern constinit thread_local ReaderSlot *tlsReader [[gnu::tls_model("initial-exec")]];
// Without membarrier the readers fence on entry instead (decided at load time).
extern bool readerFence;

ReaderSlot *registerReader();

// Starts a read section; false when the thread is already inside one (a
// nested call, e.g. a hairpinned frame), which then must not leave it.
inline bool readerEnter() {
    ReaderSlot *s = tlsReader;
    if (s == nullptr) s = registerReader();
    uint64_t v = s->state.load(std::memory_order_relaxed);
    if (v & 1) return false;
    if (readerFence) {
        s->state.exchange(v + 1, std::memory_order_seq_cst); // a full fence
    } else {
        s->state.store(v + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    return true;
}

// Ends the read section: everything read before is done with.
inline void readerLeave() {
    ReaderSlot *s = tlsReader;
    s->state.store(s->state.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A read section for a scope (a packet, a report cycle, a console command).
class ReadSection {
  public:
    ReadSection() : entered_(readerEnter()) {}
    ~ReadSection() {
        if (entered_) readerLeave();
    }
    ReadSection(const ReadSection &) = delete;
    ReadSection &operator=(const ReadSection &) = delete;

  private:
    bool entered_;
};

// Writer side (the command thread only). `release(arg)` runs once every
// reader has passed a quiescent point after this call.
using ReleaseFn = void (*)(void *arg, uintptr_t extra);
void retire(ReleaseFn release, void *arg, uintptr_t extra = 0);
// malloc'd memory.
void retireFree(void *block);
// Frees what is due; called by every table and tree change.
void reclaimPoll();
// Waits until everything retired so far is freed (tests, shutdown of a tree).
void reclaimAll();
// Items queued and not yet released.
size_t reclaimPending();

} // namespace vantl
