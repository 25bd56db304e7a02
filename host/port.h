// The host's ports: Linux interfaces reached through AF_XDP or an AF_PACKET
// ring, TAP devices the host creates, and (when built with it) DPDK devices.
// Each receive queue is read by one packet thread; any thread may transmit,
// each through the transmit queue its thread number picks.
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
    std::atomic<uint64_t> txErrors{0};    // refused by the kernel (MTU, link down)
    std::atomic<uint64_t> rxRingDrops{0}; // lost before the host saw them: a receive ring was full
    std::atomic<uint64_t> txBusy{0};      // dropped because the transmit queue was full
};

struct RxFrame {
    const uint8_t *data;
    size_t len;     // bytes present
    size_t wireLen; // bytes the frame had on the wire
    RxMeta meta;
};

// One frame to send. `handle` is the buffer's handle when the port may keep
// the buffer itself (a DPDK mbuf): the port then sets `taken`.
struct TxFrame {
    const uint8_t *data;
    uint32_t len;
    void *handle = nullptr;
    bool taken = false;
};

class RxSink {
  public:
    // A frame in the port's own memory: the sink copies it into a buffer.
    virtual void frame(const RxFrame &rx) = 0;
    // A frame already in a buffer of the sink's source, at VANTL_HEADROOM.
    virtual void adopt(void *handle, unsigned char *buf, size_t len) = 0;
    // The end of a receive batch: what was gathered goes to the library.
    virtual void flush() = 0;

  protected:
    ~RxSink() = default;
};

class Port {
  public:
    virtual ~Port() = default;
    // Receive queues; a packet thread reads one or more (port, queue) pairs.
    virtual int queueCount() const = 0;
    // The descriptor a sleeping thread polls for `queue`; -1: never sleep on it.
    virtual int pollFd(int queue) const = 0;
    // Hands frames waiting on `queue` to `sink` and returns how many; never blocks.
    virtual int receive(int queue, RxSink &sink) = 0;
    // Called while a thread spins on an empty queue: lets the kernel refill
    // it (busy polling) or wakes it when it asked to be woken.
    virtual void kick(int queue) { (void)queue; }
    // Sends the frames in order through transmit queue `txq` (the caller's
    // thread number, folded onto the port's queues); failures are counted.
    virtual void transmit(TxFrame *frames, int n, int txq) = 0;
    // Clears a pending socket error after poll() flagged one.
    virtual void clearError(int queue) { (void)queue; }
    // Adds the receive losses seen since the last call to rxRingDrops.
    virtual void collectDrops() {}
    virtual const char *kind() const = 0;
    // Which receive queue of the Linux interface `queue` stands for (-1: none).
    virtual int deviceQueue(int queue) const { return queue; }

    // Link control and information: the interface's, through the kernel,
    // unless the back-end drives the device itself.
    virtual int linkState();                             // 1 up and running, 0 not
    virtual int setLinkUp(bool up, std::string &error);  // 0 done
    virtual int setLinkMtu(int mtu, std::string &error); // 0 done
    virtual void appendStats(char *buf, const char *prefix, int32_t *len, int32_t limit);
    virtual void appendXcvrs(char *buf, const char *prefix, int32_t *len, int32_t limit);

    std::string name; // interface name
    int number = -1;  // port number in the library
    PortCounters counters;

  protected:
    void reportTxError(int err, uint32_t len);
    // Counts `n` frames dropped on a full transmit queue, reported once.
    void countTxBusy(uint64_t n);

  private:
    std::atomic<int> lastTxErrno{0};
    std::atomic<bool> busyReported{false};
};

// How ports open: which back-end a plain interface name gets and how the
// AF_XDP and AF_PACKET queues behave.
struct PortSetup {
    int queues = 0;        // AF_PACKET receive queues; 0: as many as packet threads serve
    bool busyPoll = false; // preferred busy polling on AF_XDP sockets
    int fanout = -1;       // PACKET_FANOUT_* mode for several AF_PACKET queues; -1: pick
};

// Opens "IFNAME" (AF_XDP where the driver runs XDP natively and the link
// hands over complete frames, AF_PACKET otherwise), "xdp:IFNAME",
// "packet:IFNAME", "tap:NAME" (a TAP device, created when missing) or
// "dpdk:N" (DPDK port N). On failure returns null and sets `error`.
std::unique_ptr<Port> openPort(const std::string &text, int number, const PortSetup &setup,
                               std::string &error);

// The largest frame the library can hold behind its head room.
constexpr size_t kMaxFrame = 69632 - 512;

} // namespace host
