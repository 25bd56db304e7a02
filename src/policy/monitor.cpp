// Port monitoring: the mirror copy of the port stage and the "monitor" command.
#include "policy/monitor.h"

#include <algorithm>
#include <cstring>

#include "path/records.h"

namespace vantl {

bool portMonitor(Frame &f) {
    port2vrf_entry *rec = f.rec;
    if (rec == nullptr) return true;
    int32_t target = loadRelaxed(rec->monitor);
    if (target < 0) return true;
    // A divisor of 0 or less would divide by zero: the mirror is off.
    int32_t every = loadRelaxed(rec->monitorSample);
    if (every <= 0) return true;
    int32_t seen =
        std::atomic_ref<int32_t>(rec->monitorCount).fetch_add(1, std::memory_order_relaxed);
    if (seen % every != 0) return true;
    int32_t length = std::min(f.limit() - f.start, loadRelaxed(rec->monitorTrunc));
    if (length <= 0) return true;
    packet_context copy;
    if (shiftContext(&copy, f.ctx) != 0) return left(drop(f, Drop::monitor_no_buffer));
    unsigned char *to = copy.buf[4] + kHeadroom;
    std::memcpy(to, f.buf + f.start, size_t(length));
    // The copy leaves with the frame's MAC pair; the frame keeps the pair it had.
    unsigned char macs[12];
    std::memcpy(macs, f.ctx->macs, 12);
    std::memcpy(f.ctx->macs, f.buf + kHeadroom, 12);
    send2subif(&copy, target, kHeadroom, length, length >= 2 ? get16(to) : 0);
    std::memcpy(f.ctx->macs, macs, 12);
    unshiftContext(&copy, f.ctx);
    return true;
}

// Tokens 2 port, 3 target port, 6 sampling divisor, 7 truncation length.
int monitorCmd(packet_context *, Command &cmd) {
    port2vrf_entry *rec = portRecord(cmd.num(2));
    storeRelaxed(rec->monitorSample, cmd.num(6));
    storeRelaxed(rec->monitorTrunc, cmd.num(7));
    storeRelaxed(rec->monitor, cmd.del ? -1 : cmd.num(3));
    return 0;
}

} // namespace vantl
