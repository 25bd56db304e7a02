// Handover of the "stats"/"xcvrs" reply through portStatsBuf/portStatsLen.
//
// portStatsLen is the lock-free claim on portStatsBuf: 0 means empty and free,
// n > 0 means n complete bytes wait, kTaking means the reporter is copying
// them out. The command thread claims the buffer by swapping any value but
// kTaking for 0 (withdrawing a reply not yet taken), writes the text and
// publishes n last with release. The reporter claims n by swapping it for
// kTaking with acquire, copies the bytes out and frees the buffer with a
// release store of 0. Each side touches the bytes only while it holds the
// claim, so a reply is sent whole or not at all.
#include "control/reply.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sched.h>

#include "vantl/vantl.h"

namespace vantl {
namespace {

constexpr int32_t kTaking = -1;

std::atomic_ref<int32_t> claim() { return std::atomic_ref<int32_t>(portStatsLen); }

} // namespace

void publishReply(const char *text, int32_t length) {
    length = std::clamp<int32_t>(length, 0, VANTL_STATS_BUF - 1);
    int32_t seen = claim().load(std::memory_order_relaxed);
    for (;;) {
        if (seen == kTaking) {
            // The reporter holds the buffer only for one copy of it.
            sched_yield();
            seen = claim().load(std::memory_order_relaxed);
            continue;
        }
        // Acquire: the reporter's last copy out happens before our writes.
        if (claim().compare_exchange_weak(seen, 0, std::memory_order_acquire)) break;
    }
    std::memcpy(portStatsBuf, text, size_t(length));
    portStatsBuf[length] = 0;
    claim().store(length, std::memory_order_release);
}

int32_t takeReply(char *out) {
    int32_t length = claim().load(std::memory_order_relaxed);
    while (length > 0) {
        // Acquire: the command thread's writes of these bytes are visible.
        if (!claim().compare_exchange_weak(length, kTaking, std::memory_order_acquire)) continue;
        std::memcpy(out, portStatsBuf, size_t(length));
        claim().store(0, std::memory_order_release);
        return length;
    }
    return 0;
}

} // namespace vantl
