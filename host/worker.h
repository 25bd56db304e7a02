// A packet thread: reads its ports, repairs what the kernel's offloads left,
// hands every frame to the library in its own packet context, and batches
// the frames the library sends until the end of each receive burst.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers.h"
#include "port.h"

namespace host {

class Worker final : public RxSink, public SegmentSink {
  public:
    // The receive queues this thread reads: (port, queue number).
    using Slot = std::pair<Port *, int>;
    Worker(std::vector<Slot> mine, int32_t portCount);
    [[noreturn]] void run();

    // The worker of the calling thread, or null on other threads.
    static Worker *current();
    bool owns(const Buffer *b) const { return pool_.owns(b); }
    // Takes a buffer the library sends; it leaves at the next flush.
    void queue(Buffer *b, const uint8_t *data, int32_t length, int32_t port);

    void frame(const RxFrame &rx) override;
    void flush() override;
    uint8_t *buffer(size_t &cap) override;
    void emit(size_t len) override;

  private:
    static constexpr int kBatch = 32;
    struct Batch {
        int n = 0;
        Buffer *bufs[kBatch];
        TxFrame frames[kBatch];
    };

    uint8_t *frameSlot();
    void deliver(size_t len);
    void flushPort(int32_t port);

    std::vector<Slot> mine_;
    Pool pool_;
    packet_context ctx_{};
    std::vector<Batch> batches_;
    std::unique_ptr<uint8_t[]> scratch_;
    Port *rxPort_ = nullptr;
};

} // namespace host
