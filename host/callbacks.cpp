// The seven callbacks the library calls, and the port registry they use.
//
// sendPack on a packet thread takes the buffer (returns 1): the frame joins
// the thread's batch for its port and leaves at the end of the receive burst,
// and the buffer goes back to the thread's buffer source. On any
// other thread (injections from the command thread) the frame is sent at once
// and the buffer stays with the library (returns 0).
#include <cstdio>
#include <vector>

#include "buffers.h"
#include "link.h"
#include "registry.h"
#include "worker.h"

namespace host {
namespace {

std::vector<Port *> &ports() {
    // Never destroyed: packet threads may still run while the process exits.
    static auto *list = new std::vector<Port *>;
    return *list;
}

void appendHostCounters(Port &p, char *buf, const char *prefix, int32_t *len, int32_t limit) {
    const PortCounters &c = p.counters;
    struct {
        const char *name;
        const std::atomic<uint64_t> &value;
    } rows[] = {
        {"host_rx_truncated", c.rxTruncated},
        {"host_rx_oversize", c.rxOversize},
        {"host_rx_no_buffer", c.rxNoBuffer},
        {"host_rx_csum_completed", c.rxCsumFixed},
        {"host_rx_bad_offload", c.rxBadOffload},
        {"host_rx_segmented", c.rxSegmented},
        {"host_tx_errors", c.txErrors},
        {"host_rx_ring_drops", c.rxRingDrops},
        {"host_tx_busy", c.txBusy},
    };
    for (const auto &r : rows)
        appendLine(buf, len, limit, "%s%s %llu\r\n", prefix, r.name,
                   static_cast<unsigned long long>(r.value.load(std::memory_order_relaxed)));
}

// The library appends its closing line of up to 128 characters behind ours.
constexpr int32_t kStatsLimit = VANTL_STATS_BUF - 128;

void reportLinkFailure(int32_t port, const std::string &error) {
    std::fprintf(stderr, "vantl-host: port %d (%s): %s\n", port, portAt(port)->name.c_str(),
                 error.c_str());
}

} // namespace

void registerPort(Port *port) { ports().push_back(port); }

Port *portAt(int32_t number) {
    if (number < 0 || number >= portCount()) return nullptr;
    return ports()[size_t(number)];
}

int32_t portCount() { return int32_t(ports().size()); }

} // namespace host

using namespace host;

extern "C" {

int allocPack(void **handleSlot, unsigned char **bufferSlot, int32_t size, void *hostArg) {
    auto *source = static_cast<BufferSource *>(hostArg);
    if (source == nullptr || size < 0 || size > VANTL_BUFSIZE) return 1;
    return source->get(*handleSlot, *bufferSlot) ? 0 : 1;
}

int sendPack(void *handle, unsigned char *data, int32_t length, int32_t port) {
    Port *p = portAt(port);
    if (p == nullptr || length <= 0) return 0;
    Worker *w = Worker::current();
    if (w != nullptr && w->owns(handle)) {
        w->queue(handle, data, length, port);
        return 1;
    }
    TxFrame f{data, uint32_t(length)};
    p->transmit(&f, 1, -1);
    return 0;
}

int getState(int32_t port) {
    Port *p = portAt(port);
    return p == nullptr ? 0 : p->linkState();
}

int setState(int32_t port, int32_t state) {
    Port *p = portAt(port);
    if (p == nullptr) return 1;
    std::string error;
    if (p->setLinkUp(state != 0, error) == 0) return 0;
    reportLinkFailure(port, error);
    return 1;
}

int setMtu(int32_t port, int32_t mtu) {
    Port *p = portAt(port);
    if (p == nullptr) return 1;
    std::string error;
    if (p->setLinkMtu(mtu, error) == 0) return 0;
    reportLinkFailure(port, error + " (" + std::to_string(mtu) + ")");
    return 1;
}

int getStats(int32_t port, char *buffer, const char *prefix, int32_t *length) {
    Port *p = portAt(port);
    if (p == nullptr) return 1;
    p->appendStats(buffer, prefix, length, kStatsLimit);
    p->collectDrops();
    appendHostCounters(*p, buffer, prefix, length, kStatsLimit);
    return 0;
}

int getXcvrs(int32_t port, char *buffer, const char *prefix, int32_t *length) {
    Port *p = portAt(port);
    if (p == nullptr) return 1;
    p->appendXcvrs(buffer, prefix, length, kStatsLimit);
    return 0;
}

} // extern "C"
