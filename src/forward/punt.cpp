// The CPU-port exchange: punts toward the control plane, injections from it,
// and the port transmit step every transmission ends with.
#include <atomic>
#include <cstring>

#include "forward/frame.h"
#include "forward/punt.h"

namespace vantl {

// A punt writes the port word and the MAC pair in front of the ingress ethertype.
static_assert(kHeadroom + 12 - 16 >= 0);

void countDrop(Drop site) {
    std::atomic_ref<int32_t>(dropStat[int32_t(site)]).fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The ingress port's drop counters take the bytes from the parse offset on;
// a parse offset past the end (a frame cut inside a header) counts no bytes.
void countIngressDrop(Frame &f) {
    int64_t left = int64_t(f.limit()) - (f.start + 2);
    count(f.ctx->stat->packDr, f.ctx->stat->byteDr, left > 0 ? left : 0);
}

// Counts and hands the bytes from offset `from` to the frame's end to the host.
int transmit(packet_context *ctx, int32_t port, int32_t from, int32_t end) {
    if (port < 0 || port >= dataPorts) return 0;
    int32_t length = end + kHeadroom - from;
    count(ifaceStat[port]->packTx, ifaceStat[port]->byteTx, length);
    int sent = sendPack(ctx->handle[4], ctx->buf[4] + from, length, port);
    if (sent != 0) {
        ctx->buf[4] = nullptr;
        ctx->handle[4] = nullptr;
    }
    return sent;
}

} // namespace

Next drop(Frame &f, Drop site) {
    countDrop(site);
    countIngressDrop(f);
    return Next::done;
}

int portTransmit(packet_context *ctx, int32_t port, int32_t start, int32_t end) {
    std::memcpy(ctx->buf[4] + start - 12, ctx->macs, 12);
    return transmit(ctx, port, start - 12, end);
}

namespace {

void sendToCpu(Frame &f) {
    unsigned char *buf = f.buf;
    std::memcpy(f.ctx->macs, buf + kHeadroom, 12);
    std::memmove(buf + f.start - 12, buf + kHeadroom, 12); // overlaps after a popped tag
    put32(buf + f.start - 16, uint32_t(f.port));
    transmit(f.ctx, cpuPort, f.start - 16, f.end);
}

} // namespace

Next punt(Frame &f, Drop site) {
    countDrop(site);
    sendToCpu(f);
    return Next::done;
}

Next puntLimited(Frame &f) {
    // Test and decrement as one step: a compare-and-swap loop on the budget.
    std::atomic_ref<int32_t> budget(punts);
    int32_t left = budget.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            sendToCpu(f);
            return Next::done;
        }
    }
    countIngressDrop(f);
    return Next::done;
}

void cpuIngress(packet_context *ctx, int32_t len) {
    unsigned char *frame = ctx->buf[4] + kHeadroom;
    if (len < 18) {
        countDrop(Drop::cpu_frame_short);
        count(ctx->stat->packDr, ctx->stat->byteDr, len);
        return;
    }
    ctx->hash = get32(frame + 4) ^ get32(frame + 8) ^ get32(frame + 12);
    ctx->sgt = -1;
    std::memcpy(ctx->macs, frame + 4, 12);
    send2subif(ctx, int32_t(get32(frame)), kHeadroom + 16, len, get16(frame + 16));
}

} // namespace vantl
