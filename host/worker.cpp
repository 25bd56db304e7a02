#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <err.h>
#include <poll.h>
#include <pthread.h>

#include "placement.h"
#include "registry.h"

// The library's burst entry, when the library has one: frame i at
// VANTL_HEADROOM of bufs[i], lens[i] bytes from ports[i]; on return bufs[i]
// and handles[i] are null for every buffer the library sent.
extern "C" void processDataBurst(packet_context *ctx, int32_t n, unsigned char **bufs,
                                 void **handles, const int32_t *lens, const int32_t *ports)
    __attribute__((weak));

namespace host {
namespace {

thread_local Worker *tlsWorker = nullptr;

constexpr int kPollMs = 100;

void bump(std::atomic<uint64_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }

long nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// Without the burst entry: one processDataPacket per frame, each frame's
// buffer in the context's frame slot for the call.
void processEach(packet_context &ctx, int n, unsigned char **bufs, void **handles,
                 const int32_t *lens, const int32_t *ports) {
    for (int i = 0; i < n; i++) {
        ctx.buf[4] = bufs[i];
        ctx.handle[4] = handles[i];
        ctx.stat = ifaceStat[ports[i]];
        processDataPacket(&ctx, lens[i], ports[i]);
        bufs[i] = ctx.buf[4];
        handles[i] = ctx.handle[4];
    }
    ctx.buf[4] = nullptr;
    ctx.handle[4] = nullptr;
}

} // namespace

Worker::Worker(std::vector<Slot> mine, int32_t portCount, const WorkerSetup &setup,
               std::unique_ptr<BufferSource> source)
    : mine_(std::move(mine)), setup_(setup), source_(std::move(source)),
      batches_(size_t(portCount)), scratch_(new uint8_t[kMaxFrame + 4]) {}

Worker *Worker::current() { return tlsWorker; }

void Worker::run() {
    char name[16];
    std::snprintf(name, sizeof(name), "vantl-pkt%d", setup_.id);
    pthread_setname_np(pthread_self(), name);
    placeThread(setup_.id, setup_.cpu, setup_.realtime);
    source_->attachThread();
    tlsWorker = this;
    ctx_.hostArg = source_.get();
    if (initContext(&ctx_) != 0) err(1, "error initializing context");
    // The context's frame buffer becomes the first slot of the burst.
    bufs_[0] = ctx_.buf[4];
    handles_[0] = ctx_.handle[4];
    ctx_.buf[4] = nullptr;
    ctx_.handle[4] = nullptr;

    std::vector<pollfd> fds;
    for (auto [port, queue] : mine_)
        fds.push_back({port->pollFd(queue), POLLIN, 0});
    long idleSince = -1;
    for (;;) {
        int got = 0;
        for (auto [port, queue] : mine_) {
            rxPort_ = port;
            got += port->receive(queue, *this);
        }
        if (got > 0)
            idleSince = -1;
        else
            idle(fds, idleSince);
    }
}

// Spins on the queues for a while after the last frame, then sleeps until a
// descriptor is readable; a queue without a descriptor keeps the thread spinning.
void Worker::idle(std::vector<pollfd> &fds, long &idleSince) {
    // One queue a round: a busy poll or a wake-up is a system call, and a
    // thread with many queues would spend its rounds in them.
    auto [port, queue] = mine_[kickNext_++ % mine_.size()];
    port->kick(queue);
    if (setup_.busyPoll) return;
    for (const pollfd &p : fds)
        if (p.fd < 0) return;
    long now = nowMicros();
    if (idleSince < 0) idleSince = now;
    if (now - idleSince < setup_.spinMicros) return;
    if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) err(1, "poll");
    for (size_t i = 0; i < fds.size(); i++)
        // A link that went down leaves an error on the socket: clear it, keep reading.
        if (fds[i].revents & POLLERR) mine_[i].first->clearError(mine_[i].second);
    idleSince = -1;
}

bool Worker::ready() { return bufs_[n_] != nullptr || source_->get(handles_[n_], bufs_[n_]); }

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
    if (!ready()) return bump(c.rxNoBuffer);
    uint8_t *dst = bufs_[n_] + VANTL_HEADROOM;
    size_t n = rebuildFrame(dst, kMaxFrame, rx.data, rx.len, rx.meta);
    if (n == 0 && rx.len != 0) return bump(c.rxBadOffload);
    if (rx.meta.needsCsum) {
        if (!completeChecksum(dst, n, l4, rx.meta.csumOffset)) return bump(c.rxBadOffload);
        bump(c.rxCsumFixed);
    }
    emit(n);
}

void Worker::adopt(void *handle, unsigned char *buf, size_t len) {
    if (bufs_[n_] != nullptr) source_->put(handles_[n_]);
    bufs_[n_] = buf;
    handles_[n_] = handle;
    emit(len);
}

uint8_t *Worker::buffer(size_t &cap) {
    cap = kMaxFrame;
    return ready() ? bufs_[n_] + VANTL_HEADROOM : nullptr;
}

void Worker::emit(size_t len) {
    lens_[n_] = int32_t(len);
    ports_[n_] = rxPort_->number;
    if (++n_ == kBurst) handBurst();
}

// The seam between the host and the library: one call per receive burst.
void Worker::handBurst() {
    if (n_ == 0) return;
    if (processDataBurst != nullptr)
        processDataBurst(&ctx_, n_, bufs_, handles_, lens_, ports_);
    else
        processEach(ctx_, n_, bufs_, handles_, lens_, ports_);
    n_ = 0;
    refillContext(&ctx_);
}

void Worker::flush() {
    handBurst();
    flushTx();
}

void Worker::queue(void *handle, const uint8_t *data, int32_t length, int32_t port) {
    Batch &q = batches_[size_t(port)];
    q.frames[q.n++] = {data, uint32_t(length), handle, false};
    if (q.n == kBurst) flushPort(port);
}

void Worker::flushPort(int32_t port) {
    Batch &q = batches_[size_t(port)];
    bool mbufs = source_->mbufs();
    void *handles[kBurst];
    for (int i = 0; i < q.n; i++) {
        handles[i] = q.frames[i].handle;
        if (!mbufs) q.frames[i].handle = nullptr;
    }
    portAt(port)->transmit(q.frames, q.n, setup_.id);
    for (int i = 0; i < q.n; i++)
        if (!q.frames[i].taken) source_->put(handles[i]);
    q.n = 0;
}

void Worker::flushTx() {
    for (size_t p = 0; p < batches_.size(); p++)
        if (batches_[p].n) flushPort(int32_t(p));
}

} // namespace host
