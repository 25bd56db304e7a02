#include "worker.h"

#include <cerrno>
#include <err.h>
#include <poll.h>

#include "registry.h"

namespace host {
namespace {

thread_local Worker *tlsWorker = nullptr;

constexpr int kPollMs = 100;

void bump(std::atomic<uint64_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }

// Buffers in flight: the context's six, a full batch per port, and spares.
size_t poolLimit(int32_t ports) { return 64 + size_t(ports) * 32; }

} // namespace

Worker::Worker(std::vector<Slot> mine, int32_t portCount)
    : mine_(std::move(mine)), pool_(poolLimit(portCount)), batches_(size_t(portCount)),
      scratch_(new uint8_t[kMaxFrame + 4]) {}

Worker *Worker::current() { return tlsWorker; }

void Worker::run() {
    tlsWorker = this;
    ctx_.hostArg = &pool_;
    if (initContext(&ctx_) != 0) err(1, "error initializing context");
    std::vector<pollfd> fds;
    for (auto [port, queue] : mine_)
        fds.push_back({port->pollFd(queue), POLLIN, 0});
    for (;;) {
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) err(1, "poll");
        for (size_t i = 0; i < mine_.size(); i++) {
            auto [port, queue] = mine_[i];
            // A link that went down leaves an error on the socket: clear it, keep reading.
            if (fds[i].revents & POLLERR) port->clearError(queue);
            rxPort_ = port;
            port->receive(queue, *this);
        }
        flush();
    }
}

uint8_t *Worker::frameSlot() {
    if (ctx_.buf[4] == nullptr) allocPack(&ctx_.handle[4], &ctx_.buf[4], VANTL_BUFSIZE, &pool_);
    return ctx_.buf[4] == nullptr ? nullptr : ctx_.buf[4] + VANTL_HEADROOM;
}

void Worker::frame(const RxFrame &rx) {
    PortCounters &c = rxPort_->counters;
    if (rx.len < rx.wireLen) return bump(c.rxTruncated);
    if (rx.len + tagShift(rx.meta) > kMaxFrame) return bump(c.rxOversize);
    size_t l4 = rx.meta.csumStart + tagShift(rx.meta);
    if (rx.meta.gsoType != 0) {
        size_t n = rebuildFrame(scratch_.get(), kMaxFrame, rx.data, rx.len, rx.meta);
        if (segmentFrame(scratch_.get(), n, l4, rx.meta, *this) < 0) return bump(c.rxBadOffload);
        return bump(c.rxSegmented);
    }
    uint8_t *dst = frameSlot();
    if (dst == nullptr) return bump(c.rxNoBuffer);
    size_t n = rebuildFrame(dst, kMaxFrame, rx.data, rx.len, rx.meta);
    if (n == 0 && rx.len != 0) return bump(c.rxBadOffload);
    if (rx.meta.needsCsum) {
        if (!completeChecksum(dst, n, l4, rx.meta.csumOffset)) return bump(c.rxBadOffload);
        bump(c.rxCsumFixed);
    }
    deliver(n);
}

uint8_t *Worker::buffer(size_t &cap) {
    cap = kMaxFrame;
    return frameSlot();
}

void Worker::emit(size_t len) { deliver(len); }

void Worker::deliver(size_t len) {
    int32_t port = rxPort_->number;
    ctx_.stat = ifaceStat[port];
    processDataPacket(&ctx_, int32_t(len), port);
    if (ctx_.buf[4] == nullptr) allocPack(&ctx_.handle[4], &ctx_.buf[4], VANTL_BUFSIZE, &pool_);
    refillContext(&ctx_);
}

void Worker::queue(Buffer *b, const uint8_t *data, int32_t length, int32_t port) {
    Batch &q = batches_[size_t(port)];
    q.bufs[q.n] = b;
    q.frames[q.n] = {data, uint32_t(length)};
    if (++q.n == kBatch) flushPort(port);
}

void Worker::flushPort(int32_t port) {
    Batch &q = batches_[size_t(port)];
    portAt(port)->transmit(q.frames, q.n);
    for (int i = 0; i < q.n; i++)
        pool_.put(q.bufs[i]);
    q.n = 0;
}

void Worker::flush() {
    for (size_t p = 0; p < batches_.size(); p++)
        if (batches_[p].n) flushPort(int32_t(p));
}

} // namespace host
