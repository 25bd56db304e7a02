// AF_PACKET back-end: a TPACKET_V3 receive ring per port, sendmmsg() for
// transmission straight to the driver (no qdisc), promiscuous reception, and
// virtio_net_hdr metadata so offloaded checksums and segments can be repaired.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "backends.h"

namespace host {
namespace {

// 64 blocks of 256 KiB: a 64 KiB super-frame fits in one block, and a block
// is handed over at the latest 1 ms after its first frame.
constexpr unsigned kBlockSize = 1u << 18;
constexpr unsigned kBlockCount = 64;
constexpr unsigned kFrameSize = 2048;
constexpr unsigned kBlockTimeoutMs = 1;
constexpr int kBlocksPerBurst = 4;
constexpr int kSendBatch = 64;

int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

// One receive socket with its ring. Several of a port share its frames
// through a fanout group, by flow hash so that a flow stays in order.
struct Queue {
    int fd = -1;
    void *ring = MAP_FAILED;
    unsigned current = 0;
};

class PacketPort final : public Port {
  public:
    ~PacketPort() override {
        for (Queue &q : queues_) {
            if (q.ring != MAP_FAILED) munmap(q.ring, size_t(kBlockSize) * kBlockCount);
            if (q.fd >= 0) close(q.fd);
        }
    }

    bool open(const std::string &ifname, int queues, std::string &error) {
        name = ifname;
        ifindex_ = int(if_nametoindex(ifname.c_str()));
        if (ifindex_ == 0) return openFailure(error, "no such interface", 0);
        queues_.resize(size_t(queues));
        for (Queue &q : queues_)
            if (!openQueue(q, queues > 1, error)) return false;
        return true;
    }

    int queueCount() const override { return int(queues_.size()); }
    int pollFd(int queue) const override { return queues_[size_t(queue)].fd; }
    const char *kind() const override { return vnet_ ? "af_packet+vnet" : "af_packet"; }

    int receive(int queue, RxSink &sink) override {
        Queue &q = queues_[size_t(queue)];
        int frames = 0;
        for (int b = 0; b < kBlocksPerBurst; b++) {
            auto *bd = reinterpret_cast<tpacket_block_desc *>(block(q, q.current));
            if ((__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) ==
                0)
                break;
            frames += walkBlock(bd, sink);
            sink.flush();
            // Hands the block back only after every frame in it was copied out.
            __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            q.current = (q.current + 1) % kBlockCount;
        }
        return frames;
    }

    void transmit(const TxFrame *frames, int n) override {
        while (n > 0) {
            int batch = n < kSendBatch ? n : kSendBatch;
            int sent = sendBatch(frames, batch);
            if (sent <= 0) {
                // The first frame was refused: count it and go on with the rest.
                counters.txErrors.fetch_add(1, std::memory_order_relaxed);
                reportTxError(errno, frames[0].len);
                sent = 1;
            }
            frames += sent;
            n -= sent;
        }
    }

    void collectDrops() override {
        for (const Queue &q : queues_) {
            tpacket_stats_v3 st{};
            socklen_t len = sizeof(st);
            // Reading the statistics resets them in the kernel.
            if (getsockopt(q.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
                counters.rxRingDrops.fetch_add(st.tp_drops, std::memory_order_relaxed);
        }
    }

    void clearError(int queue) override {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(queues_[size_t(queue)].fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }

  private:
    bool openQueue(Queue &q, bool fanout, std::string &error) {
        q.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (q.fd < 0) return openFailure(error, "cannot open a packet socket", errno);
        if (setInt(q.fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) != 0)
            return openFailure(error, "TPACKET_V3 not supported", errno);
        vnet_ = setInt(q.fd, SOL_PACKET, PACKET_VNET_HDR, 1) == 0;
        // Older kernels lack these two; the receive path checks the packet type too.
        setInt(q.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);
        setInt(q.fd, SOL_PACKET, PACKET_QDISC_BYPASS, 1);
        if (!mapRing(q, error)) return false;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifindex_;
        if (bind(q.fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0)
            return openFailure(error, "cannot bind to the interface", errno);
        packet_mreq mr{};
        mr.mr_ifindex = ifindex_;
        mr.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(q.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
            return openFailure(error, "cannot enable promiscuous mode", errno);
        // The group id only has to be unique among this process's ports.
        int group = (ifindex_ ^ getpid()) & 0xffff;
        if (fanout &&
            setInt(q.fd, SOL_PACKET, PACKET_FANOUT, group | PACKET_FANOUT_HASH << 16) != 0)
            return openFailure(error, "cannot join the receive fanout group", errno);
        return true;
    }

    bool mapRing(Queue &q, std::string &error) {
        tpacket_req3 req{};
        req.tp_block_size = kBlockSize;
        req.tp_block_nr = kBlockCount;
        req.tp_frame_size = kFrameSize;
        req.tp_frame_nr = kBlockSize / kFrameSize * kBlockCount;
        req.tp_retire_blk_tov = kBlockTimeoutMs;
        if (setsockopt(q.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
            return openFailure(error, "cannot set up the receive ring", errno);
        size_t size = size_t(kBlockSize) * kBlockCount;
        q.ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, q.fd, 0);
        if (q.ring == MAP_FAILED)
            q.ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, q.fd, 0);
        if (q.ring == MAP_FAILED) return openFailure(error, "cannot map the receive ring", errno);
        return true;
    }

    static uint8_t *block(const Queue &q, unsigned i) {
        return static_cast<uint8_t *>(q.ring) + size_t(i) * kBlockSize;
    }

    int walkBlock(tpacket_block_desc *bd, RxSink &sink) {
        uint32_t count = bd->hdr.bh1.num_pkts;
        auto *hdr = reinterpret_cast<uint8_t *>(bd) + bd->hdr.bh1.offset_to_first_pkt;
        int frames = 0;
        for (uint32_t i = 0; i < count; i++) {
            auto *h = reinterpret_cast<tpacket3_hdr *>(hdr);
            frames += deliver(h, sink);
            hdr += h->tp_next_offset;
        }
        return frames;
    }

    int deliver(const tpacket3_hdr *h, RxSink &sink) {
        auto *base = reinterpret_cast<const uint8_t *>(h);
        auto *sll = reinterpret_cast<const sockaddr_ll *>(base + TPACKET_ALIGN(sizeof(*h)));
        if (sll->sll_pkttype == PACKET_OUTGOING) return 0;
        RxFrame rx{base + h->tp_mac, h->tp_snaplen, h->tp_len, RxMeta{}};
        if (h->tp_status & TP_STATUS_VLAN_VALID) {
            rx.meta.vlanValid = true;
            rx.meta.vlanTci = uint16_t(h->hv1.tp_vlan_tci);
            if (h->tp_status & TP_STATUS_VLAN_TPID_VALID)
                rx.meta.vlanTpid = uint16_t(h->hv1.tp_vlan_tpid);
        }
        if (vnet_) readVnet(base + h->tp_mac - sizeof(VnetHeader), rx.meta);
        sink.frame(rx);
        return 1;
    }

    static void readVnet(const uint8_t *p, RxMeta &m) {
        VnetHeader v;
        std::memcpy(&v, p, sizeof(v));
        m.needsCsum = v.flags & kVnetNeedsCsum;
        m.csumStart = v.csumStart;
        m.csumOffset = v.csumOffset;
        m.gsoType = v.gsoType;
        m.gsoSize = v.gsoSize;
    }

    // Sends up to kSendBatch frames in one call; with vnet headers each frame
    // carries a zero header (no offload asked of the kernel).
    int sendBatch(const TxFrame *frames, int n) {
        static const VnetHeader zero{};
        mmsghdr msgs[kSendBatch];
        iovec iov[kSendBatch][2];
        for (int i = 0; i < n; i++) {
            int k = 0;
            if (vnet_) iov[i][k++] = {const_cast<VnetHeader *>(&zero), sizeof(zero)};
            iov[i][k++] = {const_cast<uint8_t *>(frames[i].data), frames[i].len};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = iov[i];
            msgs[i].msg_hdr.msg_iovlen = size_t(k);
        }
        int sent;
        do
            sent = sendmmsg(queues_[0].fd, msgs, unsigned(n), MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    std::vector<Queue> queues_;
    int ifindex_ = 0;
    bool vnet_ = false;
};

} // namespace

std::unique_ptr<Port> openPacketPort(const std::string &ifname, int queues, std::string &error) {
    auto port = std::make_unique<PacketPort>();
    if (!port->open(ifname, queues, error)) return nullptr;
    return port;
}

} // namespace host
