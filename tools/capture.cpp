// vantl-capture: records the frames the dataplane punts toward the control
// plane. It listens on the interface that receives the CPU port's frames (the
// CPU port's TAP, or the far end of its veth pair) and writes a pcap file.
//
// CPU frames are a 4-byte port number followed by an Ethernet frame. By
// default the pcap keeps them whole with link type DLT_USER0 (147); with
// --ethernet the port word is cut off and the file is plain Ethernet
// (DLT_EN10MB), the port then shown only in the summary lines.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kUsage[] = R"(Usage: vantl-capture --iface IFNAME --pcap FILE [OPTIONS]

Captures the frames arriving on IFNAME (the CPU port's TAP, or the peer of
the CPU port's veth) and writes them to FILE, one summary line per frame on
standard output ("port 3: 46 bytes, ethertype 0x0806").

  -i, --iface IFNAME   interface to capture on
  -w, --pcap FILE      pcap file to write (flushed after every frame)
  -e, --ethernet       drop the 4-byte port word: plain Ethernet pcap
                       (default: whole CPU frames, link type DLT_USER0 = 147)
  -c, --count N        stop after N frames
  -t, --time SECONDS   stop after SECONDS
  -q, --quiet          no summary lines
  -h, --help           this text
)";

constexpr uint32_t kDltEthernet = 1, kDltUser0 = 147;
constexpr uint32_t kSnapLen = 262144;

volatile sig_atomic_t stopRequested = 0;

struct Options {
    std::string iface, pcap;
    bool ethernet = false, quiet = false;
    long count = 0, seconds = 0;
};

int parse(int argc, char **argv, Options &o) {
    const option longOpts[] = {
        {"iface", required_argument, nullptr, 'i'}, {"pcap", required_argument, nullptr, 'w'},
        {"ethernet", no_argument, nullptr, 'e'},    {"count", required_argument, nullptr, 'c'},
        {"time", required_argument, nullptr, 't'},  {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "i:w:ec:t:qh", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'i':
            o.iface = optarg;
            break;
        case 'w':
            o.pcap = optarg;
            break;
        case 'e':
            o.ethernet = true;
            break;
        case 'c':
            o.count = std::atol(optarg);
            break;
        case 't':
            o.seconds = std::atol(optarg);
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fprintf(stderr, "Try 'vantl-capture --help'.\n");
            return 2;
        }
    }
    if (o.iface.empty() || o.pcap.empty()) {
        std::fprintf(stderr, "vantl-capture: --iface and --pcap are required\n");
        return 2;
    }
    return -1;
}

void put32le(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

bool writeHeader(FILE *f, uint32_t linkType) {
    unsigned char h[24] = {};
    put32le(h, 0xa1b2c3d4);
    h[4] = 2;
    h[6] = 4;
    put32le(h + 16, kSnapLen);
    put32le(h + 20, linkType);
    // Flushed at once: the file is a valid, empty capture as soon as the socket listens.
    return std::fwrite(h, sizeof(h), 1, f) == 1 && std::fflush(f) == 0;
}

bool writeRecord(FILE *f, const unsigned char *data, uint32_t len) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned char h[16];
    put32le(h, uint32_t(ts.tv_sec));
    put32le(h + 4, uint32_t(ts.tv_nsec / 1000));
    put32le(h + 8, len);
    put32le(h + 12, len);
    bool ok = std::fwrite(h, sizeof(h), 1, f) == 1 && std::fwrite(data, 1, len, f) == len;
    return ok && std::fflush(f) == 0;
}

int openCapture(const std::string &iface) {
    unsigned index = if_nametoindex(iface.c_str());
    if (index == 0) {
        std::fprintf(stderr, "vantl-capture: %s: no such interface\n", iface.c_str());
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int one = 1;
    // Only what arrives: frames the control plane sends out here are not punts.
    if (fd >= 0) setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(index);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        std::fprintf(stderr, "vantl-capture: %s: %s\n", iface.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void summary(const unsigned char *p, ssize_t n) {
    if (n < 18) {
        std::printf("short frame: %zd bytes\n", n);
    } else {
        uint32_t port = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        std::printf("port %u: %zd bytes, ethertype 0x%02x%02x\n", port, n - 4, p[16], p[17]);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    int rc = parse(argc, argv, opt);
    if (rc >= 0) return rc;
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopRequested = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    int fd = openCapture(opt.iface);
    if (fd < 0) return 1;
    FILE *out = std::fopen(opt.pcap.c_str(), "wb");
    if (out == nullptr || !writeHeader(out, opt.ethernet ? kDltEthernet : kDltUser0)) {
        std::fprintf(stderr, "vantl-capture: %s: %s\n", opt.pcap.c_str(), std::strerror(errno));
        return 1;
    }
    static unsigned char frame[kSnapLen];
    time_t end = opt.seconds > 0 ? time(nullptr) + opt.seconds : 0;
    for (long seen = 0; !stopRequested && (opt.count == 0 || seen < opt.count);) {
        if (end && time(nullptr) >= end) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, frame, sizeof(frame), MSG_DONTWAIT);
        if (n <= 0) continue;
        if (!opt.quiet) summary(frame, n);
        size_t skip = opt.ethernet && n >= 4 ? 4 : 0;
        if (!writeRecord(out, frame + skip, uint32_t(size_t(n) - skip))) {
            std::fprintf(stderr, "vantl-capture: %s: %s\n", opt.pcap.c_str(), std::strerror(errno));
            return 1;
        }
        seen++;
    }
    std::fclose(out);
    return 0;
}
