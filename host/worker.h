// A packet thread: reads its receive queues, repairs what the kernel's
// offloads left, hands each receive batch to the library in its own packet
// context, and batches the frames the library sends until the end of the
// batch. An idle thread spins a little on its queues before it sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <poll.h>
#include <vector>

#include "buffers.h"
#include "port.h"

namespace host {

struct WorkerSetup {
    int id = 0;   // thread number: picks the transmit queue of every port
    int cpu = -1; // core to pin to, -1: none
    bool realtime = false;
    int spinMicros = 50;   // idle time spent spinning before sleeping in poll()
    bool busyPoll = false; // never sleep
};

// Buffers a packet thread has in flight at most: the context's six, a
// receive burst, a full transmit batch per port, and spares.
inline size_t poolLimit(int32_t ports) { return 6 + 64 + size_t(ports) * 64 + 64; }

class Worker final : public RxSink, public SegmentSink {
  public:
    // The receive queues this thread reads: (port, queue number).
    using Slot = std::pair<Port *, int>;
    Worker(std::vector<Slot> mine, int32_t portCount, const WorkerSetup &setup,
           std::unique_ptr<BufferSource> source);
    [[noreturn]] void run();

    // The worker of the calling thread, or null on other threads.
    static Worker *current();
    bool owns(const void *handle) const { return source_->owns(handle); }
    // Takes a buffer the library sends; it leaves at the end of the batch.
    void queue(void *handle, const uint8_t *data, int32_t length, int32_t port);

    void frame(const RxFrame &rx) override;
    void adopt(void *handle, unsigned char *buf, size_t len) override;
    void flush() override;
    uint8_t *buffer(size_t &cap) override;
    void emit(size_t len) override;

    static constexpr int kBurst = 64;

  private:
    struct Batch {
        int n = 0;
        TxFrame frames[kBurst];
    };

    bool ready();
    void idle(std::vector<::pollfd> &fds, long &idleSince);
    void handBurst();
    void flushPort(int32_t port);
    void flushTx();

    std::vector<Slot> mine_;
    WorkerSetup setup_;
    std::unique_ptr<BufferSource> source_;
    packet_context ctx_{};
    std::vector<Batch> batches_;
    std::unique_ptr<uint8_t[]> scratch_;
    Port *rxPort_ = nullptr;
    size_t kickNext_ = 0;

    // The receive burst: frame i in bufs[i] at VANTL_HEADROOM. Slots keep
    // their buffers from one burst to the next unless the library sent them.
    int n_ = 0;
    unsigned char *bufs_[kBurst] = {};
    void *handles_[kBurst] = {};
    int32_t lens_[kBurst] = {};
    int32_t ports_[kBurst] = {};
};

} // namespace host
