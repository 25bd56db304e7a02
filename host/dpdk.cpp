// DPDK back-end ("dpdk:N" or "dpdk:NAME" with --dpdk "EAL ARGS"): one RX/TX
// queue pair per packet thread, polled without sleeping. Its mbufs are the
// library's packet buffers: each mempool element is laid out so that the
// 69632-byte library buffer starts right behind the rte_mbuf header and a
// received frame, which the driver puts RTE_PKTMBUF_HEADROOM into the data
// room, sits exactly VANTL_HEADROOM into the library buffer:
//
//   [rte_mbuf][private 384][headroom 128][data room ...          ]
//             ^ library buffer           ^ frame (library offset 512)
//
// So a frame goes from the driver to the library and back to the driver
// without a copy. The library may push up to 128 bytes of headers in place;
// a frame that starts further forward (deeper encapsulations) is moved to
// the start of the data room before it is sent.
#include "dpdk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_memory.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>

#include "backends.h"
#include "link.h"

namespace host {
namespace {

constexpr uint16_t kPriv = VANTL_HEADROOM - RTE_PKTMBUF_HEADROOM;
constexpr uint32_t kElement = sizeof(rte_mbuf) + VANTL_BUFSIZE;
constexpr uint16_t kDataRoom = 65535; // what the driver may fill (buf_len is 16 bits)
static_assert(kPriv % RTE_MBUF_PRIV_ALIGN == 0);
static_assert(sizeof(rte_mbuf) + kPriv + kDataRoom <= kElement);
constexpr uint16_t kRingSize = 512;
constexpr uint16_t kBurst = 64;

rte_mempool *pool = nullptr;
int plannedQueues = 1;

unsigned char *libraryBuffer(rte_mbuf *m) {
    return reinterpret_cast<unsigned char *>(m) + sizeof(rte_mbuf);
}

class MbufSource final : public BufferSource {
  public:
    bool get(void *&handle, unsigned char *&data) override {
        rte_mbuf *m = rte_pktmbuf_alloc(pool);
        if (m == nullptr) return false;
        handle = m;
        data = libraryBuffer(m);
        return true;
    }
    void put(void *handle) override { rte_pktmbuf_free(static_cast<rte_mbuf *>(handle)); }
    // A packet thread only ever sees handles of its own source: the mbufs it
    // received or allocated, all from the one pool.
    bool owns(const void *handle) const override {
        return handle != nullptr && static_cast<const rte_mbuf *>(handle)->pool == pool;
    }
    bool mbufs() const override { return true; }
    // An EAL thread number gives the thread its own mempool cache.
    void attachThread() override {
        if (rte_thread_register() != 0)
            std::fprintf(stderr, "vantl-host: no DPDK thread slot (%s): mbufs without a cache\n",
                         rte_strerror(rte_errno));
    }
};

std::vector<std::string> splitArgs(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool hasOption(const std::vector<std::string> &args, std::initializer_list<const char *> names) {
    for (const auto &a : args)
        for (const char *n : names)
            if (a == n || (a.rfind(n, 0) == 0 && a.size() > std::strlen(n) &&
                           (a[std::strlen(n)] == '=' || n[1] != '-')))
                return true;
    return false;
}

class DpdkPort final : public Port {
  public:
    bool open(const std::string &id, std::string &error) {
        uint16_t pid = 0;
        char *end = nullptr;
        unsigned long n = std::strtoul(id.c_str(), &end, 10);
        if (!id.empty() && *end == 0 && n < RTE_MAX_ETHPORTS && rte_eth_dev_is_valid_port(n))
            pid = uint16_t(n);
        else if (rte_eth_dev_get_port_by_name(id.c_str(), &pid) != 0)
            return openFailure(error, "no such DPDK port", 0);
        port_ = pid;
        char devName[RTE_ETH_NAME_MAX_LEN];
        rte_eth_dev_get_name_by_port(pid, devName);
        name = devName;
        rte_eth_dev_info info{};
        if (int rc = rte_eth_dev_info_get(pid, &info))
            return openFailure(error, "cannot read the device information", -rc);
        rxq_ = std::min<int>(plannedQueues, info.max_rx_queues);
        txq_ = std::min<int>(plannedQueues + 1, info.max_tx_queues);
        rte_eth_conf conf{};
        if (int rc = rte_eth_dev_configure(pid, uint16_t(rxq_), uint16_t(txq_), &conf))
            return openFailure(error, "cannot configure the device", -rc);
        int socket = rte_eth_dev_socket_id(pid);
        for (int q = 0; q < rxq_; q++)
            if (int rc = rte_eth_rx_queue_setup(pid, uint16_t(q), kRingSize, unsigned(socket),
                                                nullptr, pool))
                return openFailure(error, "cannot set up a receive queue", -rc);
        for (int q = 0; q < txq_; q++)
            if (int rc =
                    rte_eth_tx_queue_setup(pid, uint16_t(q), kRingSize, unsigned(socket), nullptr))
                return openFailure(error, "cannot set up a transmit queue", -rc);
        locks_.reset(new rte_spinlock_t[size_t(txq_)]);
        for (int q = 0; q < txq_; q++)
            rte_spinlock_init(&locks_[size_t(q)]);
        if (int rc = rte_eth_dev_start(pid))
            return openFailure(error, "cannot start the device", -rc);
        rte_eth_promiscuous_enable(pid);
        std::snprintf(kind_, sizeof(kind_), "dpdk %s, %d tx queue%s", info.driver_name, txq_,
                      txq_ > 1 ? "s" : "");
        return true;
    }

    int queueCount() const override { return rxq_; }
    int pollFd(int) const override { return -1; }
    const char *kind() const override { return kind_; }
    int deviceQueue(int) const override { return -1; }

    int receive(int queue, RxSink &sink) override {
        rte_mbuf *m[kBurst];
        uint16_t n = rte_eth_rx_burst(port_, uint16_t(queue), m, kBurst);
        for (uint16_t i = 0; i < n; i++) {
            unsigned char *frame = rte_pktmbuf_mtod(m[i], unsigned char *);
            unsigned char *buf = frame - VANTL_HEADROOM;
            if (m[i]->nb_segs == 1 && buf == libraryBuffer(m[i])) {
                sink.adopt(m[i], buf, m[i]->data_len);
                continue;
            }
            // Not where the library expects it (chained or moved by the
            // driver): copied out like a frame from a kernel ring.
            scratch_.resize(rte_pktmbuf_pkt_len(m[i]));
            const void *p = rte_pktmbuf_read(m[i], 0, uint32_t(scratch_.size()), scratch_.data());
            if (p != nullptr)
                sink.frame(RxFrame{static_cast<const uint8_t *>(p), scratch_.size(),
                                   scratch_.size(), RxMeta{}});
            rte_pktmbuf_free(m[i]);
        }
        if (n) sink.flush();
        return n;
    }

    void transmit(TxFrame *frames, int n, int txq) override {
        int q = txq < 0 ? txq_ - 1 : txq % txq_;
        rte_mbuf *out[kBurst];
        while (n > 0) {
            int k = 0, batch = n < kBurst ? n : kBurst;
            for (int i = 0; i < batch; i++)
                if (rte_mbuf *m = wrap(frames[i])) out[k++] = m;
            rte_spinlock_lock(&locks_[size_t(q)]);
            uint16_t sent = rte_eth_tx_burst(port_, uint16_t(q), out, uint16_t(k));
            rte_spinlock_unlock(&locks_[size_t(q)]);
            // A full queue is never waited for.
            if (sent < k) {
                for (int i = sent; i < k; i++)
                    rte_pktmbuf_free(out[i]);
                countTxBusy(uint64_t(k - sent));
            }
            frames += batch;
            n -= batch;
        }
    }

    void collectDrops() override {
        rte_eth_stats st{};
        if (rte_eth_stats_get(port_, &st) != 0) return;
        uint64_t lost = st.imissed + st.rx_nombuf;
        counters.rxRingDrops.fetch_add(lost - seenLost_, std::memory_order_relaxed);
        seenLost_ = lost;
    }

    int linkState() override {
        rte_eth_link link{};
        return rte_eth_link_get_nowait(port_, &link) == 0 && link.link_status ? 1 : 0;
    }
    int setLinkUp(bool up, std::string &error) override {
        int rc = up ? rte_eth_dev_set_link_up(port_) : rte_eth_dev_set_link_down(port_);
        if (rc != 0) return openFailure(error, "cannot set the link", -rc), -1;
        return 0;
    }
    int setLinkMtu(int mtu, std::string &error) override {
        if (int rc = rte_eth_dev_set_mtu(port_, uint16_t(mtu)))
            return openFailure(error, "cannot set the MTU", -rc), -1;
        return 0;
    }
    void appendStats(char *buf, const char *prefix, int32_t *len, int32_t limit) override {
        rte_eth_stats st{};
        if (rte_eth_stats_get(port_, &st) != 0) return;
        const struct {
            const char *name;
            uint64_t value;
        } rows[] = {{"rx_packets", st.ipackets}, {"rx_bytes", st.ibytes},
                    {"tx_packets", st.opackets}, {"tx_bytes", st.obytes},
                    {"rx_missed", st.imissed},   {"rx_errors", st.ierrors},
                    {"tx_errors", st.oerrors},   {"rx_nombuf", st.rx_nombuf}};
        for (const auto &r : rows)
            appendLine(buf, len, limit, "%s%s %llu\r\n", prefix, r.name,
                       static_cast<unsigned long long>(r.value));
    }
    void appendXcvrs(char *buf, const char *prefix, int32_t *len, int32_t limit) override {
        rte_eth_dev_info info{};
        if (rte_eth_dev_info_get(port_, &info) == 0)
            appendLine(buf, len, limit, "%sdriver %s\r\n", prefix, info.driver_name);
    }

  private:
    // The mbuf that carries `f`: its own buffer when it is one, else a new
    // one with a copy. Null (counted) when it cannot be sent.
    rte_mbuf *wrap(TxFrame &f) {
        rte_mbuf *m = static_cast<rte_mbuf *>(f.handle);
        if (m != nullptr) {
            f.taken = true;
            auto *room = static_cast<unsigned char *>(m->buf_addr);
            if (f.data < room) {
                std::memmove(room, f.data, f.len);
                f.data = room;
            }
            size_t off = size_t(f.data - room);
            if (off + f.len > m->buf_len) return refuse(m, f.len);
            // One segment, as received or allocated; what the driver set on
            // receive does not ask anything of the transmit side.
            m->data_off = uint16_t(off);
            m->ol_flags = 0;
        } else {
            m = rte_pktmbuf_alloc(pool);
            if (m == nullptr) return countTxBusy(1), nullptr;
            if (f.len > uint32_t(m->buf_len - m->data_off)) return refuse(m, f.len);
            std::memcpy(rte_pktmbuf_mtod(m, void *), f.data, f.len);
        }
        m->data_len = uint16_t(f.len);
        m->pkt_len = f.len;
        return m;
    }

    rte_mbuf *refuse(rte_mbuf *m, uint32_t len) {
        rte_pktmbuf_free(m);
        counters.txErrors.fetch_add(1, std::memory_order_relaxed);
        reportTxError(EMSGSIZE, len);
        return nullptr;
    }

    uint16_t port_ = 0;
    int rxq_ = 1, txq_ = 1;
    std::unique_ptr<rte_spinlock_t[]> locks_;
    std::vector<uint8_t> scratch_;
    uint64_t seenLost_ = 0;
    char kind_[96] = "dpdk";
};

} // namespace

// Without hugetlbfs (--no-huge) the EAL's memory is plain anonymous memory:
// asking for transparent huge pages before the pool touches it keeps the
// packet buffers, 68 KiB apart, from costing a TLB miss each.
int adviseHugePages(const rte_memseg_list *msl, void *) {
    if (msl->page_sz < (2u << 20)) madvise(msl->base_va, msl->len, MADV_HUGEPAGE);
    return 0;
}

bool startDpdk(const std::string &text, int threads, std::string &error) {
    std::vector<std::string> args = splitArgs(text);
    // Only the devices named: no PCI scan unless an allow-list is given.
    if (!hasOption(args, {"-a", "--allow"})) args.insert(args.begin(), "--no-pci");
    // No run-time files that another DPDK process on the machine would share.
    if (!hasOption(args, {"--file-prefix", "--in-memory", "--no-shconf"}))
        args.insert(args.begin(), hasOption(args, {"--no-huge"}) ? "--no-shconf" : "--in-memory");
    // One EAL thread (this one); the packet threads are the host's.
    if (!hasOption(args, {"-l", "-c", "--lcores"})) args.insert(args.begin(), "--lcores=0");
    args.insert(args.begin(), "vantl-host");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    cpu_set_t mine;
    sched_getaffinity(0, sizeof(mine), &mine);
    if (rte_eal_init(int(argv.size() - 1), argv.data()) < 0)
        return openFailure(error, "the EAL did not start", rte_errno);
    // The EAL pinned this thread to its lcore; the threads started from it
    // must not inherit that.
    sched_setaffinity(0, sizeof(mine), &mine);
    plannedQueues = threads > 0 ? threads : 1;
    rte_memseg_list_walk(adviseHugePages, nullptr);
    // Receive rings and transmit rings of every port, every thread's burst,
    // batches and cache, with room to spare.
    unsigned ports = rte_eth_dev_count_avail();
    unsigned count = ports * unsigned(2 * plannedQueues + 1) * kRingSize +
                     unsigned(plannedQueues) * (unsigned(poolLimit(int32_t(ports) + 8)) + 256) +
                     1024;
    rte_pktmbuf_pool_private priv{};
    priv.mbuf_data_room_size = kDataRoom;
    priv.mbuf_priv_size = kPriv;
    pool = rte_mempool_create("vantl", count, kElement, 256, sizeof(priv), rte_pktmbuf_pool_init,
                              &priv, rte_pktmbuf_init, nullptr, SOCKET_ID_ANY, 0);
    if (pool == nullptr) return openFailure(error, "cannot create the mbuf pool", rte_errno);
    return true;
}

std::unique_ptr<BufferSource> dpdkBufferSource(const std::vector<Worker::Slot> &slots) {
    for (auto [port, queue] : slots)
        if (dynamic_cast<DpdkPort *>(port) != nullptr) return std::make_unique<MbufSource>();
    return nullptr;
}

std::unique_ptr<Port> openDpdkPort(const std::string &id, std::string &error) {
    if (pool == nullptr) return openFailure(error, "dpdk ports need --dpdk", 0), nullptr;
    auto port = std::make_unique<DpdkPort>();
    if (!port->open(id, error)) return nullptr;
    return port;
}

} // namespace host
