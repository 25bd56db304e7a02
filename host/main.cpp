// vantl-host: opens the ports, starts the library in the order it requires,
// connects the control plane and runs the library's loops and the packet
// threads. The process ends through the library (closed control connection,
// "quit") or a fatal error.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "buffers.h"
#include "dpdk.h"
#include "link.h"
#include "options.h"
#include "placement.h"
#include "registry.h"
#include "worker.h"

using namespace host;

namespace {

[[noreturn]] void die(const std::string &message) {
    std::fprintf(stderr, "vantl-host: %s\n", message.c_str());
    std::exit(1);
}

// Packet threads the options ask for before the queues are known: what
// DPDK ports size their queues by.
int plannedThreads(const Options &opt) {
    if (opt.threads > 0) return opt.threads;
    return opt.cpus.empty() ? 1 : int(opt.cpus.size());
}

void openPorts(const Options &opt) {
    PortSetup setup;
    setup.queues = opt.queues;
    setup.busyPoll = opt.busyPoll;
    setup.fanout = opt.fanout;
    if (!opt.dpdk.empty()) {
        std::string error;
        if (!startDpdk(opt.dpdk, plannedThreads(opt), error)) die("DPDK: " + error);
    }
    for (size_t i = 0; i < opt.ports.size(); i++) {
        std::string error;
        std::unique_ptr<Port> p = openPort(opt.ports[i], int(i), setup, error);
        if (!p) die("port " + std::to_string(i) + " (" + opt.ports[i] + "): " + error);
        std::fprintf(stderr, "vantl-host: port %zu: %s (%s, %d queue%s)%s\n", i, p->name.c_str(),
                     p->kind(), p->queueCount(), p->queueCount() > 1 ? "s" : "",
                     int(i) == opt.cpuPort ? ", cpu port" : "");
        registerPort(p.release());
    }
    std::string error;
    if (!openLinkControl(error)) die(error);
}

int tryConnect(const std::string &host, const std::string &port, std::string &error) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

int connectControl(const Options &opt) {
    std::string host, port, error;
    splitHostPort(opt.control, host, port);
    for (int waited = 0;; waited++) {
        int fd = tryConnect(host, port, error);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        if (waited >= opt.waitSeconds)
            die("cannot connect to the control plane at " + opt.control + ": " + error);
        sleep(1);
    }
}

// Leaves CAP_NET_ADMIN, and with real-time packet threads CAP_SYS_NICE, and
// nothing else, to the process once it runs as uid 1.
void keepNetAdmin(bool realtime) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[CAP_NET_ADMIN / 32].effective = data[CAP_NET_ADMIN / 32].permitted =
        1u << (CAP_NET_ADMIN % 32);
    if (realtime) {
        data[CAP_SYS_NICE / 32].effective |= 1u << (CAP_SYS_NICE % 32);
        data[CAP_SYS_NICE / 32].permitted |= 1u << (CAP_SYS_NICE % 32);
    }
    if (syscall(SYS_capset, &hdr, data) != 0)
        std::fprintf(stderr,
                     "vantl-host: cannot keep CAP_NET_ADMIN (%s): the state and mtu "
                     "commands will fail\n",
                     std::strerror(errno));
    prctl(PR_SET_KEEPCAPS, 0);
}

// Warns when the kernel's receive work for a queue runs on the core of the
// thread that reads it: the two then take turns on one core.
void warnSharedCore(int thread, int cpu, const std::vector<Worker::Slot> &mine) {
    for (auto [port, queue] : mine) {
        std::vector<int> cpus = softirqCpus(port->name, port->deviceQueue(queue));
        bool everywhere = int(cpus.size()) >= int(std::thread::hardware_concurrency());
        if (everywhere || std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
        std::fprintf(stderr,
                     "vantl-host: packet thread %d on CPU %d shares it with the kernel's "
                     "receive work for port %d (%s) queue %d\n",
                     thread, cpu, port->number, port->name.c_str(), queue);
    }
}

// Every receive queue of every port goes to one packet thread, in turn.
void startPacketThreads(const Options &opt) {
    std::vector<Worker::Slot> slots;
    for (int32_t p = 0; p < portCount(); p++)
        for (int q = 0; q < portAt(p)->queueCount(); q++)
            slots.emplace_back(portAt(p), q);
    size_t threads = opt.threads == 0 ? slots.size() : std::min(size_t(opt.threads), slots.size());
    if (!opt.cpus.empty()) threads = std::min(threads, opt.cpus.size());
    if (size_t(opt.threads) > slots.size())
        std::fprintf(stderr, "vantl-host: %d threads asked, %zu receive queues: %zu threads\n",
                     opt.threads, slots.size(), threads);
    std::vector<std::vector<Worker::Slot>> share(threads);
    for (size_t i = 0; i < slots.size(); i++)
        share[i % threads].push_back(slots[i]);
    for (size_t t = 0; t < threads; t++) {
        WorkerSetup ws;
        ws.id = int(t);
        ws.cpu = opt.cpus.empty() ? -1 : opt.cpus[t];
        ws.realtime = opt.realtime;
        ws.spinMicros = opt.spinMicros;
        ws.busyPoll = opt.busyPoll;
        if (ws.cpu >= 0) warnSharedCore(ws.id, ws.cpu, share[t]);
        std::unique_ptr<BufferSource> source = dpdkBufferSource(share[t]);
        if (!source) source = std::make_unique<Pool>(poolLimit(portCount()));
        auto *w = new Worker(share[t], portCount(), ws,
                             std::move(source)); // lives as long as the process
        std::thread([w] { w->run(); }).detach();
    }
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    int rc = parseOptions(argc, argv, opt);
    if (rc >= 0) return rc;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A closed control connection must end the process through the command thread.
    signal(SIGPIPE, SIG_IGN);
    if (!opt.echo) setenv("vantlNOCMDS", "1", 1);
    if (!opt.console) setenv("vantlNOCONS", "1", 1);

    openPorts(opt);
    dataPorts = portCount();
    cpuPort = opt.cpuPort;
    if (initTables() != 0) die("the cryptographic library did not start (provider missing)");
    for (int32_t p = 0; p < dataPorts; p++)
        initIface(p, portAt(p)->name.c_str());

    commandSock = connectControl(opt);
    commandScar = static_cast<BufferSource *>(new Pool(64));
    if (opt.keepNetAdmin) prctl(PR_SET_KEEPCAPS, 1);
    if (doNegotiate("linux-" VANTL_VERSION) != 0) die("cannot send the announcement");
    if (opt.keepNetAdmin) keepNetAdmin(opt.realtime);

    std::thread([] { doSockLoop(); }).detach();
    std::thread([] { doStatLoop(); }).detach();
    startPacketThreads(opt);
    doMainLoop();
}
