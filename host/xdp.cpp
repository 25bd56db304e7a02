// AF_XDP back-end ("xdp:IFNAME"): an XDP program on the interface redirects
// every frame of receive queue 0 into an XDP socket, whose ring the packet
// thread reads; transmission writes the socket's TX ring. Copy mode, one
// queue. The kernel hands frames over as they are: no checksum or
// segmentation metadata, so peers should send complete frames (offloads off),
// and a frame must fit one 4 KiB chunk.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/bpf.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_xdp.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "backends.h"

#ifndef AF_XDP
#define AF_XDP 44
#endif
#ifndef SOL_XDP
#define SOL_XDP 283
#endif

namespace host {
namespace {

constexpr uint32_t kChunk = 4096, kChunks = 4096, kRingSize = 2048;
constexpr uint32_t kBurst = 64;

long bpf(int cmd, bpf_attr &attr) { return syscall(SYS_bpf, cmd, &attr, sizeof(attr)); }

// A single-producer, single-consumer ring shared with the kernel.
struct Ring {
    uint32_t *producer = nullptr, *consumer = nullptr;
    void *desc = nullptr;
    void *map = MAP_FAILED;
    size_t mapLen = 0;

    uint32_t prod() const { return __atomic_load_n(producer, __ATOMIC_ACQUIRE); }
    uint32_t cons() const { return __atomic_load_n(consumer, __ATOMIC_ACQUIRE); }
    void setProd(uint32_t v) { __atomic_store_n(producer, v, __ATOMIC_RELEASE); }
    void setCons(uint32_t v) { __atomic_store_n(consumer, v, __ATOMIC_RELEASE); }
    uint64_t &addr(uint32_t i) { return static_cast<uint64_t *>(desc)[i & (kRingSize - 1)]; }
    xdp_desc &frame(uint32_t i) { return static_cast<xdp_desc *>(desc)[i & (kRingSize - 1)]; }
};

// The program: return bpf_redirect_map(&xsks, ctx->rx_queue_index, XDP_PASS).
std::vector<bpf_insn> redirectProgram(int mapFd) {
    return {
        {BPF_LDX | BPF_MEM | BPF_W, 2, 1, 16, 0}, // r2 = ctx->rx_queue_index
        {BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, mapFd},
        {0, 0, 0, 0, 0},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, XDP_PASS}, // frames of other queues go on
        {BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_redirect_map},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
}

class XdpPort final : public Port {
  public:
    ~XdpPort() override {
        for (Ring *r : {&rx_, &tx_, &fill_, &comp_})
            if (r->map != MAP_FAILED) munmap(r->map, r->mapLen);
        for (int fd : {link_, prog_, map_, xsk_})
            if (fd >= 0) close(fd);
        if (umem_ != MAP_FAILED) munmap(umem_, size_t(kChunk) * kChunks);
    }

    bool open(const std::string &ifname, std::string &error) {
        name = ifname;
        ifindex_ = if_nametoindex(ifname.c_str());
        if (ifindex_ == 0) return openFailure(error, "no such interface", 0);
        warnOnQueues();
        return makeSocket(error) && mapRings(error) && fillUp() && bindSocket(error) &&
               attachProgram(error);
    }

    int queueCount() const override { return 1; }
    int pollFd(int) const override { return xsk_; }
    const char *kind() const override { return "af_xdp"; }
    void clearError(int) override {}

    int receive(int, RxSink &sink) override {
        uint32_t avail = rx_.prod() - rxCons_;
        uint32_t n = avail < kBurst ? avail : kBurst;
        for (uint32_t i = 0; i < n; i++) {
            const xdp_desc &d = rx_.frame(rxCons_ + i);
            auto *data = static_cast<const uint8_t *>(umem_) + d.addr;
            sink.frame(RxFrame{data, d.len, d.len, RxMeta{}});
        }
        // Copied out: the chunks go back to the kernel's fill ring.
        uint32_t fp = fill_.prod();
        for (uint32_t i = 0; i < n; i++)
            fill_.addr(fp + i) = rx_.frame(rxCons_ + i).addr & ~uint64_t(kChunk - 1);
        fill_.setProd(fp + n);
        rxCons_ += n;
        rx_.setCons(rxCons_);
        sink.flush();
        return int(n);
    }

    // The TX ring has one producer: senders on several threads take turns.
    void transmit(const TxFrame *frames, int n) override {
        std::lock_guard<std::mutex> g(txLock_);
        reclaim();
        uint32_t tp = tx_.prod(), queued = 0;
        for (int i = 0; i < n; i++) {
            if (frames[i].len > kChunk || freeTx_.empty()) {
                counters.txErrors.fetch_add(1, std::memory_order_relaxed);
                reportTxError(frames[i].len > kChunk ? EMSGSIZE : ENOBUFS, frames[i].len);
                continue;
            }
            uint64_t addr = freeTx_.back();
            freeTx_.pop_back();
            std::memcpy(static_cast<uint8_t *>(umem_) + addr, frames[i].data, frames[i].len);
            tx_.frame(tp + queued++) = xdp_desc{addr, frames[i].len, 0};
        }
        tx_.setProd(tp + queued);
        // Copy mode sends only when asked.
        if (queued) sendto(xsk_, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
    }

  private:
    // Only receive queue 0 has a socket: frames the device puts on other
    // queues go to the kernel's stack instead.
    void warnOnQueues() {
        ethtool_channels ch{};
        ch.cmd = ETHTOOL_GCHANNELS;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        ifr.ifr_data = reinterpret_cast<char *>(&ch);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ioctl(s, SIOCETHTOOL, &ifr) == 0 && ch.rx_count + ch.combined_count > 1)
            std::fprintf(stderr,
                         "vantl-host: %s has %u receive queues; only queue 0 reaches the host "
                         "(ethtool -L %s rx 1 or combined 1)\n",
                         name.c_str(), ch.rx_count + ch.combined_count, name.c_str());
        if (s >= 0) close(s);
    }

    bool makeSocket(std::string &error) {
        umem_ = mmap(nullptr, size_t(kChunk) * kChunks, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (umem_ == MAP_FAILED) return openFailure(error, "cannot map the frame area", errno);
        xsk_ = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (xsk_ < 0) return openFailure(error, "cannot open an XDP socket", errno);
        xdp_umem_reg reg{};
        reg.addr = reinterpret_cast<uint64_t>(umem_);
        reg.len = uint64_t(kChunk) * kChunks;
        reg.chunk_size = kChunk;
        if (setsockopt(xsk_, SOL_XDP, XDP_UMEM_REG, &reg, sizeof(reg)) != 0)
            return openFailure(error, "cannot register the frame area", errno);
        uint32_t size = kRingSize;
        for (int opt : {XDP_UMEM_FILL_RING, XDP_UMEM_COMPLETION_RING, XDP_RX_RING, XDP_TX_RING})
            if (setsockopt(xsk_, SOL_XDP, opt, &size, sizeof(size)) != 0)
                return openFailure(error, "cannot size the XDP rings", errno);
        return true;
    }

    bool mapRing(Ring &r, const xdp_ring_offset &off, size_t descSize, off_t pgoff) {
        r.mapLen = off.desc + kRingSize * descSize;
        r.map =
            mmap(nullptr, r.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, xsk_, pgoff);
        if (r.map == MAP_FAILED) return false;
        auto *base = static_cast<uint8_t *>(r.map);
        r.producer = reinterpret_cast<uint32_t *>(base + off.producer);
        r.consumer = reinterpret_cast<uint32_t *>(base + off.consumer);
        r.desc = base + off.desc;
        return true;
    }

    bool mapRings(std::string &error) {
        xdp_mmap_offsets off{};
        socklen_t len = sizeof(off);
        if (getsockopt(xsk_, SOL_XDP, XDP_MMAP_OFFSETS, &off, &len) != 0)
            return openFailure(error, "cannot read the XDP ring layout", errno);
        bool ok = mapRing(rx_, off.rx, sizeof(xdp_desc), XDP_PGOFF_RX_RING) &&
                  mapRing(tx_, off.tx, sizeof(xdp_desc), XDP_PGOFF_TX_RING) &&
                  mapRing(fill_, off.fr, sizeof(uint64_t), off_t(XDP_UMEM_PGOFF_FILL_RING)) &&
                  mapRing(comp_, off.cr, sizeof(uint64_t), off_t(XDP_UMEM_PGOFF_COMPLETION_RING));
        if (!ok) return openFailure(error, "cannot map the XDP rings", errno);
        rxCons_ = rx_.cons();
        return true;
    }

    // The first half of the chunks receive, the second half transmit.
    bool fillUp() {
        uint32_t fp = fill_.prod();
        for (uint32_t i = 0; i < kRingSize; i++)
            fill_.addr(fp + i) = uint64_t(i) * kChunk;
        fill_.setProd(fp + kRingSize);
        for (uint32_t i = kRingSize; i < kChunks; i++)
            freeTx_.push_back(uint64_t(i) * kChunk);
        return true;
    }

    bool bindSocket(std::string &error) {
        sockaddr_xdp sxdp{};
        sxdp.sxdp_family = AF_XDP;
        sxdp.sxdp_ifindex = ifindex_;
        sxdp.sxdp_queue_id = 0;
        sxdp.sxdp_flags = XDP_COPY;
        if (bind(xsk_, reinterpret_cast<sockaddr *>(&sxdp), sizeof(sxdp)) != 0)
            return openFailure(error, "cannot bind the XDP socket to queue 0", errno);
        return true;
    }

    bool attachProgram(std::string &error) {
        bpf_attr a{};
        a.map_type = BPF_MAP_TYPE_XSKMAP;
        a.key_size = a.value_size = 4;
        a.max_entries = 64;
        map_ = int(bpf(BPF_MAP_CREATE, a));
        if (map_ < 0) return openFailure(error, "cannot create the XDP socket map", errno);
        uint32_t key = 0, value = uint32_t(xsk_);
        a = {};
        a.map_fd = uint32_t(map_);
        a.key = reinterpret_cast<uint64_t>(&key);
        a.value = reinterpret_cast<uint64_t>(&value);
        if (bpf(BPF_MAP_UPDATE_ELEM, a) != 0)
            return openFailure(error, "cannot enter the XDP socket", errno);
        std::vector<bpf_insn> prog = redirectProgram(map_);
        static const char license[] = "GPL";
        a = {};
        a.prog_type = BPF_PROG_TYPE_XDP;
        a.insns = reinterpret_cast<uint64_t>(prog.data());
        a.insn_cnt = uint32_t(prog.size());
        a.license = reinterpret_cast<uint64_t>(license);
        prog_ = int(bpf(BPF_PROG_LOAD, a));
        if (prog_ < 0) return openFailure(error, "cannot load the XDP program", errno);
        a = {};
        a.link_create.prog_fd = uint32_t(prog_);
        a.link_create.target_ifindex = ifindex_;
        a.link_create.attach_type = BPF_XDP;
        // The link goes with the process: nothing stays attached after it ends.
        link_ = int(bpf(BPF_LINK_CREATE, a));
        if (link_ < 0) return openFailure(error, "cannot attach the XDP program", errno);
        return true;
    }

    void reclaim() {
        uint32_t cp = comp_.prod();
        for (; compCons_ != cp; compCons_++)
            freeTx_.push_back(comp_.addr(compCons_));
        comp_.setCons(compCons_);
    }

    unsigned ifindex_ = 0;
    int xsk_ = -1, map_ = -1, prog_ = -1, link_ = -1;
    void *umem_ = MAP_FAILED;
    Ring rx_, tx_, fill_, comp_;
    uint32_t rxCons_ = 0, compCons_ = 0;
    std::vector<uint64_t> freeTx_;
    std::mutex txLock_;
};

} // namespace

std::unique_ptr<Port> openXdpPort(const std::string &ifname, std::string &error) {
    auto port = std::make_unique<XdpPort>();
    if (!port->open(ifname, error)) return nullptr;
    return port;
}

} // namespace host
