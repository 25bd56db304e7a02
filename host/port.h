// The host's ports: Linux interfaces reached through an AF_PACKET ring, or
// TAP devices the host creates. Each port is read by one packet thread and
// written by any thread (the kernel serialises sends on one socket).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "offload.h"

namespace host {

// What the host itself counted on a port, beside the kernel's counters.
struct PortCounters {
    std::atomic<uint64_t> rxTruncated{0}; // longer than the receive ring's frame
    std::atomic<uint64_t> rxOversize{0};  // longer than the library's buffer
    std::atomic<uint64_t> rxNoBuffer{0};  // no packet buffer to hold it
    std::atomic<uint64_t> rxCsumFixed{0}; // partial checksum completed
    std::atomic<uint64_t> rxBadOffload{0};
    std::atomic<uint64_t> rxSegmented{0}; // super-frames cut into segments
    std::atomic<uint64_t> txErrors{0};    // refused by the kernel (MTU, link down, queue full)
    std::atomic<uint64_t> rxRingDrops{0}; // lost by the kernel: the receive ring was full
};

struct RxFrame {
    const uint8_t *data;
    size_t len;     // bytes present
    size_t wireLen; // bytes the frame had on the wire
    RxMeta meta;
};

struct TxFrame {
    const uint8_t *data;
    uint32_t len;
};

class RxSink {
  public:
    virtual void frame(const RxFrame &rx) = 0;
    // Called between receive bursts, so queued transmissions leave.
    virtual void flush() = 0;

  protected:
    ~RxSink() = default;
};

class Port {
  public:
    virtual ~Port() = default;
    // Receive queues; a packet thread reads one or more (port, queue) pairs.
    virtual int queueCount() const = 0;
    virtual int pollFd(int queue) const = 0;
    // Hands frames waiting on `queue` to `sink`; returns how many it handed over.
    virtual int receive(int queue, RxSink &sink) = 0;
    // Sends the frames in order; failures are counted and reported once.
    virtual void transmit(const TxFrame *frames, int n) = 0;
    // Clears a pending socket error after poll() flagged one.
    virtual void clearError(int queue) = 0;
    // Adds the kernel's receive losses since the last call to rxRingDrops.
    virtual void collectDrops() {}
    virtual const char *kind() const = 0;

    std::string name; // Linux interface name
    int number = -1;  // port number in the library
    PortCounters counters;

  protected:
    void reportTxError(int err, uint32_t len);

  private:
    std::atomic<int> lastTxErrno{0};
};

// Opens "IFNAME" (AF_PACKET on an existing interface, `queues` receive
// sockets that share its frames by flow hash) or "tap:NAME" (a TAP device,
// created when missing; one queue). On failure returns null and sets `error`.
std::unique_ptr<Port> openPort(const std::string &text, int number, int queues, std::string &error);

// The largest frame the library can hold behind its head room.
constexpr size_t kMaxFrame = 69632 - 512;

} // namespace host
