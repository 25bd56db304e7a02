// AF_PACKET back-end: a TPACKET_V2 receive ring per queue, whose frames a
// spinning reader sees one by one as the kernel fills them (no block timer
// stands between a frame and the reader); frames longer than a ring slot are
// taken from the socket's queue instead (PACKET_COPY_THRESH). sendmmsg()
// transmits straight to the driver (no qdisc); reception is promiscuous, and
// virtio_net_hdr metadata lets the host repair offloaded checksums and segments.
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
#include "link.h"

namespace host {
namespace {

// 2048 slots of 2 KiB: every frame of a 1500-byte MTU fits a slot.
constexpr unsigned kFrameSize = 2048;
constexpr unsigned kBlockSize = 1u << 16;
constexpr unsigned kBlockCount = 64;
constexpr unsigned kFrameCount = kBlockSize / kFrameSize * kBlockCount;
constexpr int kBurst = 64;
constexpr int kSendBatch = 64;
constexpr int kCopyQueueBytes = 8 << 20; // longer frames wait here for the reader

// One receive socket with its ring. Several of a port share its frames
// through a fanout group.
struct Queue {
    int fd = -1;
    void *ring = MAP_FAILED;
    unsigned current = 0;
    std::unique_ptr<uint8_t[]> big; // frames that did not fit a slot
};

void readVnet(const uint8_t *p, RxMeta &m) {
    VnetHeader v;
    std::memcpy(&v, p, sizeof(v));
    m.needsCsum = v.flags & kVnetNeedsCsum;
    m.csumStart = v.csumStart;
    m.csumOffset = v.csumOffset;
    m.gsoType = v.gsoType;
    m.gsoSize = v.gsoSize;
}

void readVlan(uint32_t status, uint16_t tci, uint16_t tpid, RxMeta &m) {
    if (!(status & TP_STATUS_VLAN_VALID)) return;
    m.vlanValid = true;
    m.vlanTci = tci;
    if (status & TP_STATUS_VLAN_TPID_VALID) m.vlanTpid = tpid;
}

class PacketPort final : public Port {
  public:
    ~PacketPort() override {
        for (Queue &q : queues_) {
            if (q.ring != MAP_FAILED) munmap(q.ring, size_t(kBlockSize) * kBlockCount);
            if (q.fd >= 0) close(q.fd);
        }
    }

    bool open(const std::string &ifname, const PortSetup &setup, std::string &error) {
        name = ifname;
        ifindex_ = int(if_nametoindex(ifname.c_str()));
        if (ifindex_ == 0) return openFailure(error, "no such interface", 0);
        int queues = setup.queues > 0 ? setup.queues : 1;
        fanout_ = setup.fanout;
        if (fanout_ < 0)
            // By receive queue where the NIC has as many, else by receiving
            // CPU: a flow that arrives on one CPU stays on one socket, in order.
            fanout_ = (isDevice(ifname) ? rxQueueCount(ifname) : 1) == queues ? PACKET_FANOUT_QM
                                                                              : PACKET_FANOUT_CPU;
        queues_.resize(size_t(queues));
        for (Queue &q : queues_)
            if (!openQueue(q, queues > 1, error)) return false;
        return true;
    }

    int queueCount() const override { return int(queues_.size()); }
    int pollFd(int queue) const override { return queues_[size_t(queue)].fd; }
    const char *kind() const override {
        if (queues_.size() == 1) return vnet_ ? "af_packet+vnet" : "af_packet";
        return fanout_ == PACKET_FANOUT_QM    ? "af_packet+vnet, fanout by queue"
               : fanout_ == PACKET_FANOUT_CPU ? "af_packet+vnet, fanout by cpu"
                                              : "af_packet+vnet, fanout by hash";
    }
    int deviceQueue(int queue) const override {
        return fanout_ == PACKET_FANOUT_QM || queues_.size() == 1 ? queue : -1;
    }

    int receive(int queue, RxSink &sink) override {
        Queue &q = queues_[size_t(queue)];
        int frames = 0;
        while (frames < kBurst) {
            auto *h = reinterpret_cast<tpacket2_hdr *>(slot(q, q.current));
            uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
            if (!(status & TP_STATUS_USER)) break;
            if (status & TP_STATUS_LOSING) collectDrops();
            if (status & TP_STATUS_COPY)
                receiveCopy(q, sink);
            else
                deliver(h, status, sink);
            // The frame was copied out: the slot goes back to the kernel.
            __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            q.current = (q.current + 1) % kFrameCount;
            frames++;
        }
        if (frames) sink.flush();
        return frames;
    }

    void transmit(TxFrame *frames, int n, int txq) override {
        int fd = queues_[size_t(txq < 0 ? 0 : txq) % queues_.size()].fd;
        while (n > 0) {
            int batch = n < kSendBatch ? n : kSendBatch;
            int sent = sendBatch(fd, frames, batch);
            if (sent <= 0) {
                // The first frame was refused: count it and go on with the rest.
                int e = errno;
                if (e == EAGAIN || e == ENOBUFS)
                    countTxBusy(1);
                else {
                    counters.txErrors.fetch_add(1, std::memory_order_relaxed);
                    reportTxError(e, frames[0].len);
                }
                sent = 1;
            }
            frames += sent;
            n -= sent;
        }
    }

    void collectDrops() override {
        for (const Queue &q : queues_) {
            tpacket_stats st{};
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
        if (setInt(q.fd, SOL_PACKET, PACKET_VERSION, TPACKET_V2) != 0)
            return openFailure(error, "TPACKET_V2 not supported", errno);
        vnet_ = setInt(q.fd, SOL_PACKET, PACKET_VNET_HDR, 1) == 0;
        // Older kernels lack these two; the receive path checks the packet type too.
        setInt(q.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);
        setInt(q.fd, SOL_PACKET, PACKET_QDISC_BYPASS, 1);
        if (setInt(q.fd, SOL_PACKET, PACKET_COPY_THRESH, 1) != 0 ||
            setInt(q.fd, SOL_PACKET, PACKET_AUXDATA, 1) != 0)
            return openFailure(error, "cannot receive long frames beside the ring", errno);
        if (setInt(q.fd, SOL_SOCKET, SO_RCVBUFFORCE, kCopyQueueBytes) != 0)
            setInt(q.fd, SOL_SOCKET, SO_RCVBUF, kCopyQueueBytes);
        q.big.reset(new uint8_t[sizeof(VnetHeader) + kMaxFrame + 1]);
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
        if (fanout && setInt(q.fd, SOL_PACKET, PACKET_FANOUT, group | fanout_ << 16) != 0)
            return openFailure(error, "cannot join the receive fanout group", errno);
        return true;
    }

    bool mapRing(Queue &q, std::string &error) {
        tpacket_req req{};
        req.tp_block_size = kBlockSize;
        req.tp_block_nr = kBlockCount;
        req.tp_frame_size = kFrameSize;
        req.tp_frame_nr = kFrameCount;
        if (setsockopt(q.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
            return openFailure(error, "cannot set up the receive ring", errno);
        size_t size = size_t(kBlockSize) * kBlockCount;
        q.ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, q.fd, 0);
        if (q.ring == MAP_FAILED)
            q.ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, q.fd, 0);
        if (q.ring == MAP_FAILED) return openFailure(error, "cannot map the receive ring", errno);
        return true;
    }

    static uint8_t *slot(const Queue &q, unsigned i) {
        return static_cast<uint8_t *>(q.ring) + size_t(i) * kFrameSize;
    }

    void deliver(const tpacket2_hdr *h, uint32_t status, RxSink &sink) {
        auto *base = reinterpret_cast<const uint8_t *>(h);
        auto *sll = reinterpret_cast<const sockaddr_ll *>(base + TPACKET_ALIGN(sizeof(*h)));
        if (sll->sll_pkttype == PACKET_OUTGOING) return;
        RxFrame rx{base + h->tp_mac, h->tp_snaplen, h->tp_len, RxMeta{}};
        readVlan(status, h->tp_vlan_tci, h->tp_vlan_tpid, rx.meta);
        if (vnet_) readVnet(base + h->tp_mac - sizeof(VnetHeader), rx.meta);
        sink.frame(rx);
    }

    // The slot holds the start of a longer frame whose whole copy waits on
    // the socket's queue, in slot order.
    void receiveCopy(Queue &q, RxSink &sink) {
        size_t head = vnet_ ? sizeof(VnetHeader) : 0;
        iovec iov{q.big.get(), head + kMaxFrame + 1};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(q.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (got < ssize_t(head)) return;
        size_t wire = size_t(got) - head, present = wire < kMaxFrame + 1 ? wire : kMaxFrame + 1;
        RxFrame rx{q.big.get() + head, present, wire, RxMeta{}};
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                tpacket_auxdata aux;
                std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
                readVlan(aux.tp_status, aux.tp_vlan_tci, aux.tp_vlan_tpid, rx.meta);
            }
        if (vnet_) readVnet(q.big.get(), rx.meta);
        sink.frame(rx);
    }

    // Sends up to kSendBatch frames in one call; with vnet headers each frame
    // carries a zero header (no offload asked of the kernel).
    int sendBatch(int fd, const TxFrame *frames, int n) {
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
            sent = sendmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    std::vector<Queue> queues_;
    int ifindex_ = 0;
    int fanout_ = PACKET_FANOUT_CPU;
    bool vnet_ = false;
};

} // namespace

std::unique_ptr<Port> openPacketPort(const std::string &ifname, const PortSetup &setup,
                                     std::string &error) {
    auto port = std::make_unique<PacketPort>();
    if (!port->open(ifname, setup, error)) return nullptr;
    return port;
}

} // namespace host
