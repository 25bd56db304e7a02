// AF_XDP back-end: an XDP program on the interface redirects every receive
// queue's frames to an XDP socket of that queue (libxdp sets up the sockets
// and rings, libbpf loads the program and attaches it through a link that
// goes away with the process). One packet thread reads each queue; any
// thread transmits through the socket its thread number picks. Zero-copy
// where the driver offers it, copy mode otherwise; need_wakeup always, and
// preferred busy polling when asked for. The kernel hands frames over as they
// are: no checksum or segmentation metadata, and a frame must fit a chunk.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <mutex>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <vector>
#include <xdp/xsk.h>

#include "backends.h"
#include "link.h"

extern "C" const unsigned char vantlXdpObject[], vantlXdpObjectEnd[];

#ifndef SO_PREFER_BUSY_POLL
#define SO_PREFER_BUSY_POLL 69
#endif
#ifndef SO_BUSY_POLL_BUDGET
#define SO_BUSY_POLL_BUDGET 70
#endif

namespace host {
namespace {

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kRingSize = 2048;
constexpr uint32_t kChunks = 2 * kRingSize; // half receive, half transmit
constexpr uint32_t kBurst = 64;
constexpr int kBusyPollMicros = 20;

// One socket on one receive queue with its own frame area.
struct Queue {
    void *area = MAP_FAILED;
    xsk_umem *umem = nullptr;
    xsk_socket *xsk = nullptr;
    xsk_ring_prod fill{}, tx{};
    xsk_ring_cons comp{}, rx{};
    int fd = -1;
    std::vector<uint64_t> freeTx; // transmit chunks not in flight
    std::mutex txLock;            // threads that share this queue take turns
    xdp_statistics seen{};        // drop counts already added to the port
};

class XdpPort final : public Port {
  public:
    ~XdpPort() override {
        for (auto &q : queues_) {
            if (q->xsk) xsk_socket__delete(q->xsk);
            if (q->umem) xsk_umem__delete(q->umem);
            if (q->area != MAP_FAILED) munmap(q->area, size_t(kChunk) * kChunks);
        }
        if (link_ >= 0) close(link_);
        if (obj_) bpf_object__close(obj_);
    }

    // `nativeOnly`: fail unless the driver runs the program itself.
    bool open(const std::string &ifname, const PortSetup &setup, bool nativeOnly,
              std::string &error) {
        name = ifname;
        ifindex_ = int(if_nametoindex(ifname.c_str()));
        if (ifindex_ == 0) return openFailure(error, "no such interface", 0);
        busyPoll_ = setup.busyPoll;
        if (!loadProgram(error) || !attach(nativeOnly, error)) return false;
        int n = rxQueueCount(ifname);
        for (int i = 0; i < n; i++) {
            queues_.push_back(std::make_unique<Queue>());
            if (!openQueue(*queues_.back(), i, error)) return false;
        }
        std::snprintf(kind_, sizeof(kind_), "af_xdp, %s XDP, %s%s", native_ ? "native" : "generic",
                      zeroCopy_ ? "zero-copy" : "copy mode", busyPoll_ ? ", busy polling" : "");
        return true;
    }

    int queueCount() const override { return int(queues_.size()); }
    int pollFd(int queue) const override { return queues_[size_t(queue)]->fd; }
    const char *kind() const override { return kind_; }

    int receive(int queue, RxSink &sink) override {
        Queue &q = *queues_[size_t(queue)];
        uint32_t idx = 0;
        uint32_t n = xsk_ring_cons__peek(&q.rx, kBurst, &idx);
        if (n == 0) return 0;
        uint32_t fidx = 0;
        // The fill ring holds every receive chunk, so it always has room.
        xsk_ring_prod__reserve(&q.fill, n, &fidx);
        for (uint32_t i = 0; i < n; i++) {
            const xdp_desc *d = xsk_ring_cons__rx_desc(&q.rx, idx + i);
            uint64_t addr = xsk_umem__add_offset_to_addr(d->addr);
            auto *data = static_cast<const uint8_t *>(xsk_umem__get_data(q.area, addr));
            sink.frame(RxFrame{data, d->len, d->len, RxMeta{}});
            // Copied out: the chunk goes back to the kernel.
            *xsk_ring_prod__fill_addr(&q.fill, fidx + i) = xsk_umem__extract_addr(d->addr);
        }
        xsk_ring_prod__submit(&q.fill, n);
        xsk_ring_cons__release(&q.rx, n);
        sink.flush();
        return int(n);
    }

    void kick(int queue) override {
        Queue &q = *queues_[size_t(queue)];
        // A busy poll runs the driver's receive in this thread.
        if (busyPoll_ || xsk_ring_prod__needs_wakeup(&q.fill))
            recvfrom(q.fd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
        // Frames the kernel left in the transmit ring go now, not at the next send.
        if (txPending(q) && q.txLock.try_lock()) {
            pushTx(q);
            q.txLock.unlock();
        }
    }

    void transmit(TxFrame *frames, int n, int txq) override {
        Queue &q = *queues_[size_t(txq < 0 ? 0 : txq) % queues_.size()];
        std::lock_guard<std::mutex> g(q.txLock);
        reclaim(q);
        uint32_t idx = 0;
        uint32_t room = xsk_ring_prod__reserve(&q.tx, uint32_t(n), &idx);
        uint32_t queued = 0;
        uint64_t busy = 0;
        for (int i = 0; i < n; i++) {
            if (frames[i].len > kChunk) {
                counters.txErrors.fetch_add(1, std::memory_order_relaxed);
                reportTxError(EMSGSIZE, frames[i].len);
                continue;
            }
            // A full ring is never waited for: the frame is dropped and counted.
            if (queued == room || q.freeTx.empty()) {
                busy++;
                continue;
            }
            uint64_t addr = q.freeTx.back();
            q.freeTx.pop_back();
            std::memcpy(xsk_umem__get_data(q.area, addr), frames[i].data, frames[i].len);
            xdp_desc *d = xsk_ring_prod__tx_desc(&q.tx, idx + queued++);
            d->addr = addr;
            d->len = frames[i].len;
            d->options = 0;
        }
        if (queued < room) cancelTx(q, room - queued);
        xsk_ring_prod__submit(&q.tx, queued);
        if (busy) countTxBusy(busy);
        if (queued) pushTx(q);
    }

    void collectDrops() override {
        for (auto &q : queues_) {
            xdp_statistics st{};
            socklen_t len = sizeof(st);
            if (getsockopt(q->fd, SOL_XDP, XDP_STATISTICS, &st, &len) != 0) continue;
            // rx_dropped: no free chunk (the fill ring ran dry, which
            // rx_fill_ring_empty_descs counts again) or too long a frame;
            // rx_ring_full: no room in the receive ring.
            uint64_t lost =
                (st.rx_dropped - q->seen.rx_dropped) + (st.rx_ring_full - q->seen.rx_ring_full);
            q->seen = st;
            counters.rxRingDrops.fetch_add(lost, std::memory_order_relaxed);
        }
    }

  private:
    bool loadProgram(std::string &error) {
        LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "vantl_xsk");
        obj_ =
            bpf_object__open_mem(vantlXdpObject, size_t(vantlXdpObjectEnd - vantlXdpObject), &opts);
        if (obj_ == nullptr) return openFailure(error, "cannot open the XDP program", errno);
        if (bpf_object__load(obj_) != 0)
            return openFailure(error, "cannot load the XDP program", errno);
        prog_ = bpf_program__fd(bpf_object__find_program_by_name(obj_, "redirect_to_host"));
        map_ = bpf_object__find_map_fd_by_name(obj_, "xsks");
        if (prog_ < 0 || map_ < 0) return openFailure(error, "broken XDP program", 0);
        return true;
    }

    // In the driver where it can, else (unless `nativeOnly`) in the generic path.
    bool attach(bool nativeOnly, std::string &error) {
        for (uint32_t flags : {uint32_t(XDP_FLAGS_DRV_MODE), uint32_t(XDP_FLAGS_SKB_MODE)}) {
            LIBBPF_OPTS(bpf_link_create_opts, lo, .flags = flags);
            link_ = bpf_link_create(prog_, ifindex_, BPF_XDP, &lo);
            if (link_ >= 0) {
                native_ = flags == XDP_FLAGS_DRV_MODE;
                return true;
            }
            if (nativeOnly) break;
        }
        return openFailure(error, "cannot attach the XDP program", errno);
    }

    bool openQueue(Queue &q, int queue, std::string &error) {
        q.area = mmap(nullptr, size_t(kChunk) * kChunks, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q.area == MAP_FAILED) return openFailure(error, "cannot map the frame area", errno);
        xsk_umem_config uc{kRingSize, kRingSize, kChunk, 0, 0};
        if (int rc = xsk_umem__create(&q.umem, q.area, uint64_t(kChunk) * kChunks, &q.fill, &q.comp,
                                      &uc))
            return openFailure(error, "cannot register the frame area", -rc);
        xsk_socket_config sc{};
        sc.rx_size = sc.tx_size = kRingSize;
        sc.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
        // Zero-copy first; drivers without it (veth) refuse the bind.
        int rc = -EOPNOTSUPP;
        if (queue == 0 || zeroCopy_) {
            sc.bind_flags = XDP_ZEROCOPY | XDP_USE_NEED_WAKEUP;
            rc = xsk_socket__create(&q.xsk, name.c_str(), uint32_t(queue), q.umem, &q.rx, &q.tx,
                                    &sc);
            zeroCopy_ = rc == 0;
        }
        if (rc != 0) {
            sc.bind_flags = XDP_COPY | XDP_USE_NEED_WAKEUP;
            rc = xsk_socket__create(&q.xsk, name.c_str(), uint32_t(queue), q.umem, &q.rx, &q.tx,
                                    &sc);
        }
        if (rc != 0)
            return openFailure(
                error, ("cannot bind an XDP socket to queue " + std::to_string(queue)).c_str(),
                -rc);
        q.fd = xsk_socket__fd(q.xsk);
        if (xsk_socket__update_xskmap(q.xsk, map_) != 0)
            return openFailure(error, "cannot enter the XDP socket in the map", errno);
        if (busyPoll_ && (setInt(q.fd, SOL_SOCKET, SO_PREFER_BUSY_POLL, 1) != 0 ||
                          setInt(q.fd, SOL_SOCKET, SO_BUSY_POLL, kBusyPollMicros) != 0 ||
                          setInt(q.fd, SOL_SOCKET, SO_BUSY_POLL_BUDGET, int(kBurst)) != 0))
            return openFailure(error, "cannot turn on busy polling", errno);
        uint32_t idx = 0;
        xsk_ring_prod__reserve(&q.fill, kRingSize, &idx);
        for (uint32_t i = 0; i < kRingSize; i++)
            *xsk_ring_prod__fill_addr(&q.fill, idx + i) = uint64_t(i) * kChunk;
        xsk_ring_prod__submit(&q.fill, kRingSize);
        for (uint32_t i = kRingSize; i < kChunks; i++)
            q.freeTx.push_back(uint64_t(i) * kChunk);
        return true;
    }

    // Chunks the kernel has sent are free again.
    static void reclaim(Queue &q) {
        uint32_t idx = 0;
        uint32_t n = xsk_ring_cons__peek(&q.comp, kRingSize, &idx);
        for (uint32_t i = 0; i < n; i++)
            q.freeTx.push_back(*xsk_ring_cons__comp_addr(&q.comp, idx + i));
        xsk_ring_cons__release(&q.comp, n);
    }

    static bool txPending(const Queue &q) {
        return __atomic_load_n(q.tx.consumer, __ATOMIC_ACQUIRE) != *q.tx.producer;
    }

    // Asks the kernel to send what the ring holds. In copy mode each call
    // sends a bounded batch and says EAGAIN while more is left; a device
    // that is busy keeps the rest for the next call.
    static void pushTx(Queue &q) {
        if (!xsk_ring_prod__needs_wakeup(&q.tx)) return;
        for (int i = 0; i < int(kRingSize / 32) && txPending(q); i++)
            if (sendto(q.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) == 0 || errno != EAGAIN) break;
    }

    // Gives back descriptors reserved but not filled.
    static void cancelTx(Queue &q, uint32_t n) { q.tx.cached_prod -= n; }

    std::vector<std::unique_ptr<Queue>> queues_;
    bpf_object *obj_ = nullptr;
    int prog_ = -1, map_ = -1, link_ = -1;
    int ifindex_ = 0;
    bool native_ = false, zeroCopy_ = false, busyPoll_ = false;
    char kind_[96] = "af_xdp";
};

} // namespace

std::unique_ptr<Port> openXdpPort(const std::string &ifname, const PortSetup &setup,
                                  bool nativeOnly, std::string &error) {
    auto port = std::make_unique<XdpPort>();
    if (!port->open(ifname, setup, nativeOnly, error)) return nullptr;
    return port;
}

} // namespace host
