// TAP back-end: the host creates (or attaches to) a TAP device and exchanges
// whole Ethernet frames with the kernel through its file descriptor. Handy
// for the CPU port toward a control plane on the same machine.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backends.h"

namespace host {
namespace {

constexpr int kReadsPerBurst = 64;

class TapPort final : public Port {
  public:
    ~TapPort() override {
        if (fd_ >= 0) close(fd_);
    }

    bool open(const std::string &ifname, std::string &error) {
        name = ifname;
        if (ifname.empty() || ifname.size() >= IFNAMSIZ)
            return openFailure(error, "bad TAP name", 0);
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return openFailure(error, "cannot open /dev/net/tun", errno);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &ifr) != 0)
            return openFailure(error, "cannot attach the TAP", errno);
        return bringUp(error);
    }

    int queueCount() const override { return 1; }
    int pollFd(int) const override { return fd_; }
    const char *kind() const override { return "tap"; }

    int receive(int, RxSink &sink) override {
        int frames = 0;
        for (; frames < kReadsPerBurst; frames++) {
            ssize_t n = read(fd_, buf_, sizeof(buf_));
            if (n <= 0) break;
            // A frame longer than the buffer arrives cut: mark it so it is dropped.
            size_t wire = size_t(n) == sizeof(buf_) ? sizeof(buf_) + 1 : size_t(n);
            sink.frame(RxFrame{buf_, size_t(n), wire, RxMeta{}});
        }
        sink.flush();
        return frames;
    }

    void transmit(TxFrame *frames, int n, int) override {
        for (int i = 0; i < n; i++) {
            ssize_t w;
            do
                w = write(fd_, frames[i].data, frames[i].len);
            while (w < 0 && errno == EINTR);
            if (w == ssize_t(frames[i].len)) continue;
            counters.txErrors.fetch_add(1, std::memory_order_relaxed);
            reportTxError(w < 0 ? errno : EMSGSIZE, frames[i].len);
        }
    }

  private:
    // The TAP is the host's own device: it comes up with the host.
    bool bringUp(std::string &error) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return openFailure(error, "cannot open a control socket", errno);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        int err = errno;
        close(s);
        return ok || openFailure(error, "cannot bring the TAP up", err);
    }

    int fd_ = -1;
    // One frame at a time; one byte more than the library holds shows overlong frames.
    uint8_t buf_[kMaxFrame + 1];
};

} // namespace

std::unique_ptr<Port> openTapPort(const std::string &ifname, std::string &error) {
    auto port = std::make_unique<TapPort>();
    if (!port->open(ifname, error)) return nullptr;
    return port;
}

} // namespace host
