// The frame's exits (drop, punt, rate-limited punt) and the port transmit
// step every transmission ends with.
#include <atomic>
#include <cstring>

#include "path/frame.h"
#include "path/trace.h"
#include "path/transmit.h"

namespace vantl {

// A punt writes the port word and the MAC pair in front of the ingress ethertype.
static_assert(kHeadroom + 12 - 16 >= 0);

void countDrop(Drop site) {
    std::atomic_ref<int32_t>(dropStat[int32_t(site)]).fetch_add(1, std::memory_order_relaxed);
    traceSite(site);
}

int transmit(packet_context *ctx, int32_t port, int32_t from, int32_t end) {
    if (port < 0 || port >= dataPorts) return 0;
    int32_t length = end + kHeadroom - from;
    count(ifaceStat[port]->packTx, ifaceStat[port]->byteTx, length);
    return handOver(ctx, port, from, length);
}

int handOver(packet_context *ctx, int32_t port, int32_t from, int32_t length) {
    int sent = sendPack(ctx->handle[4], ctx->buf[4] + from, length, port);
    if (sent != 0) {
        ctx->buf[4] = nullptr;
        ctx->handle[4] = nullptr;
    }
    return sent;
}

int portTransmit(packet_context *ctx, int32_t port, int32_t start, int32_t end) {
    std::memcpy(ctx->buf[4] + start - 12, ctx->macs, 12);
    return transmit(ctx, port, start - 12, end);
}

namespace {

// The ingress port's drop counters take the bytes from the parse offset on;
// a parse offset past the end (a frame cut inside a header) counts no bytes.
void countIngressDrop(Frame &f) {
    int64_t left = int64_t(f.limit()) - (f.start + 2);
    count(f.ctx->stat->packDr, f.ctx->stat->byteDr, left > 0 ? left : 0);
}

void sendToCpu(Frame &f) {
    tracePunt();
    unsigned char *buf = f.buf;
    std::memcpy(f.ctx->macs, buf + kHeadroom, 12);
    std::memmove(buf + f.start - 12, buf + kHeadroom, 12); // overlaps after a popped tag
    put32(buf + f.start - 16, uint32_t(f.port));
    transmit(f.ctx, cpuPort, f.start - 16, f.end);
}

} // namespace

Next drop(Frame &f, Drop site) {
    countDrop(site);
    countIngressDrop(f);
    return Next::done;
}

Next punt(Frame &f, Drop site) {
    countDrop(site);
    sendToCpu(f);
    return Next::done;
}

Next puntLimited(Frame &f, Drop site) {
    // The reason counts every frame that met it, the budget site those not sent.
    countDrop(site);
    // Test and decrement as one step: a compare-and-swap loop on the budget.
    std::atomic_ref<int32_t> budget(punts);
    int32_t left = budget.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            sendToCpu(f);
            return Next::done;
        }
    }
    countDrop(Drop::punt_budget_exhausted);
    countIngressDrop(f);
    return Next::done;
}

} // namespace vantl
