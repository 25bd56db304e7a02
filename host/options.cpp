/*
 * Turns the command line into an Options value and reports mistakes on standard error.
 * parseOptions walks the arguments once, checking each number against its own range, and then
 * calls validate for the rules that need the whole set, such as how many ports there are. A result
 * of -1 means carry on; a result of 0 or more is the exit status the process should end with.
 * splitHostPort serves both validate, which only wants to know whether the address parses, and the
 * code that later connects.
 */
#include "options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <linux/if_packet.h>
#include <set>

#include "placement.h"

#ifndef VANTL_VERSION
// Used when the build sets no version. A build that sets one must define a string literal, because
// it is printed with %s.
#define VANTL_VERSION "0"
#endif

namespace host {
namespace {

// Printed with fputs, so a percent sign here needs no doubling. The defaults and limits in the
// text are written by hand and have to be kept in step with parseOptions and validate.
const char kUsage[] = R"(Usage: vantl-host --port IFNAME [--port IFNAME ...] [OPTIONS]

Runs the vantl forwarding library on Linux interfaces. Port numbers follow
the order of the --port options, starting at 0. The host connects to the
control plane, announces the ports and then forwards frames as configured
over that connection. It ends when the connection closes ("command thread
exited", status 1).

Ports:
  -p, --port IFNAME       an existing interface: AF_XDP where the driver runs
                          XDP natively and the link is a NIC, AF_PACKET
                          otherwise (veth, bridges and TAPs hand over partially
                          checksummed frames that only AF_PACKET describes)
  -p, --port xdp:IFNAME   AF_XDP on every receive queue of the interface: one
                          XDP socket per queue, zero-copy where the driver
                          offers it, copy mode otherwise (said at start); no
                          offload metadata, so peers should send complete
                          frames; a frame must fit a 4096-byte chunk
  -p, --port packet:IFNAME
                          AF_PACKET: a TPACKET_V2 ring per receive queue
                          (promiscuous, offloads repaired in software)
  -p, --port tap:NAME     a TAP device, created when missing and brought up
  -p, --port dpdk:N       DPDK port N (see --dpdk; only in builds with DPDK)
  -c, --cpu-port N        port that carries punted and injected frames
                          (4-byte port number + Ethernet frame); default: the
                          last port

Control plane:
  -C, --control HOST:PORT address to connect to; IPv6 as [ADDR]:PORT
                          (default 127.0.0.1:9080)
  -w, --wait SECONDS      retry a refused connection for up to SECONDS
                          (default 0: fail at once)
      --no-echo           do not echo received command lines on standard
                          output (sets vantlNOCMDS)
      --console           run the library's table console on standard input
                          (otherwise vantlNOCONS is set and it stays idle)

Process:
  -t, --threads N         packet threads (default: one per receive queue, which
                          is one per port unless --queues says more; at most
                          one per queue); queues are shared out in turn
  -q, --queues N          receive queues per AF_PACKET port (default 1): N
                          sockets in a PACKET_FANOUT group; frames are shared
                          out by receive queue on a NIC with N queues, else by
                          the CPU that received them, so that a flow arriving
                          on one queue or CPU stays in order
      --fanout MODE       cpu, queue or hash: how --queues shares frames out
      --cpus LIST         pin packet threads to these cores, one thread per
                          core ("2-5,8"); at most one thread per listed core
      --realtime          packet threads run SCHED_FIFO (priority 10); the host
                          keeps CAP_SYS_NICE for it (not with --drop-all-caps)
      --spin MICROSECONDS an idle packet thread polls its queues this long
                          before it sleeps (default 50)
      --busy-poll         packet threads never sleep; AF_XDP sockets use
                          preferred busy polling (the driver's receive runs in
                          the packet thread)
      --dpdk "EAL ARGS"   start DPDK with these EAL arguments for dpdk:N
                          ports; without -a/--allow the host adds --no-pci,
                          so only the devices named (--vdev) are probed
      --drop-all-caps     after the announcement the library runs as uid/gid 1;
                          by default the host keeps CAP_NET_ADMIN only, so the
                          "state" and "mtu" commands still work; with this
                          option they fail and say so on standard error
  -h, --help              this text
  -V, --version           version

Diagnostics go to standard error, one line each. The "stats" command reports
the interface's kernel counters and the host's own: host_rx_truncated,
host_rx_oversize (frames beyond the library's 69120-byte limit, dropped),
host_rx_no_buffer, host_rx_csum_completed, host_rx_bad_offload,
host_rx_segmented (offloaded super-frames cut to the sender's segment size) and
host_tx_errors (frames the kernel refused: above the MTU, link down),
host_rx_ring_drops (frames lost because a receive ring was full or had no
free buffer) and host_tx_busy (frames dropped because the transmit queue was
full; the host never waits for it).

Exit status: 0 after --help/--version, 1 on a runtime failure (missing
interface, refused connection, closed connection), 2 on bad options.
)";

// Starting at 256 keeps these values apart from the single characters that getopt_long returns for
// short options.
enum LongOnly {
    kNoEcho = 256,
    kConsole,
    kDropCaps,
    kCpus,
    kRealtime,
    kSpin,
    kBusyPoll,
    kFanout,
    kDpdk
};

// With a null flag pointer, getopt_long returns the last column, which the switch in parseOptions
// then handles. A new entry needs a case there, and one with a short letter must also be added to
// the option string. The zero row marks the end of the table.
const option kLong[] = {
    {"port", required_argument, nullptr, 'p'},
    {"cpu-port", required_argument, nullptr, 'c'},
    {"control", required_argument, nullptr, 'C'},
    {"wait", required_argument, nullptr, 'w'},
    {"threads", required_argument, nullptr, 't'},
    {"queues", required_argument, nullptr, 'q'},
    {"no-echo", no_argument, nullptr, kNoEcho},
    {"console", no_argument, nullptr, kConsole},
    {"drop-all-caps", no_argument, nullptr, kDropCaps},
    {"cpus", required_argument, nullptr, kCpus},
    {"realtime", no_argument, nullptr, kRealtime},
    {"spin", required_argument, nullptr, kSpin},
    {"busy-poll", no_argument, nullptr, kBusyPoll},
    {"fanout", required_argument, nullptr, kFanout},
    {"dpdk", required_argument, nullptr, kDpdk},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The format must take exactly one string, so messages without an argument carry an empty %s. User
// text belongs in arg and not in fmt, where a percent sign would be read as a conversion. The
// returned 2 goes straight out as the exit status.
int usageError(const char *fmt, const char *arg) {
    std::fprintf(stderr, "vantl-host: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'vantl-host --help'.\n");
    return 2;
}

// Accepts a decimal number from lo to hi, both included, and leaves out untouched on failure.
// Empty text and trailing characters, as in "12x", are refused. A number too large for strtol
// comes back as the largest long, which lies above the limits used in this file.
bool number(const char *text, int lo, int hi, int &out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

// Holds the checks that cannot run while options are still being read, because they may come in
// any order. It returns -1 for success, since 0 would make the process end.
int validate(Options &opt) {
    if (opt.ports.empty()) return usageError("%sno --port given", "");
    if (opt.ports.size() > 128) return usageError("%sat most 128 ports", "");
    std::set<std::string> seen;
    // Compares the names as typed, prefix included; insert reports false for a text already in the
    // set.
    for (const auto &p : opt.ports)
        if (!seen.insert(p).second) return usageError("port %s given twice", p.c_str());
    int last = int(opt.ports.size()) - 1;
    // A negative value means the option was not given. With three ports the default becomes 2, the
    // last index.
    if (opt.cpuPort < 0) opt.cpuPort = last;
    if (opt.cpuPort > last) return usageError("--cpu-port must name one of the ports%s", "");
    // For example, --threads 6 with five listed cores is refused. Without --cpus this rule does
    // not apply.
    if (!opt.cpus.empty() && size_t(opt.threads) > opt.cpus.size())
        return usageError("--threads %s is more than --cpus lists: a core serves one thread",
                          std::to_string(opt.threads).c_str());
    // The two parts are thrown away; parsing here reports a bad address before the ports are
    // opened.
    std::string h, p;
    if (!splitHostPort(opt.control, h, p))
        return usageError("bad --control address '%s' (HOST:PORT or [ADDR]:PORT)",
                          opt.control.c_str());
    return -1;
}

} // namespace

// Accepts HOST, HOST:PORT, [ADDR], [ADDR]:PORT and a bare IPv6 address. The default port is stored
// first and replaced only when the text names one. After a false result the outputs may be partly
// filled and should not be used.
bool splitHostPort(const std::string &text, std::string &host, std::string &port) {
    port = kDefaultControlPort;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // The length leaves out both brackets: in "[::1]" the closing one is at 4, so three
        // characters from position 1 give "::1".
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            // Only a colon with something after it may follow the bracket: "[::1]:" and "[::1]x"
            // are both refused.
            if (text[close + 1] != ':' || close + 2 == text.size()) return false;
            port = text.substr(close + 2);
        }
        return !host.empty();
    }
    size_t colon = text.rfind(':');
    // The first and last colon differ, so there are at least two. "::1:9080" is therefore taken
    // whole as an address with the default port; brackets are needed to add a port.
    if (colon != std::string::npos && text.find(':') != colon) {
        host = text; // a bare IPv6 address
        return true;
    }
    // Without a colon, npos makes substr take the whole text.
    host = text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
    // Refuses ":80" for its empty host and "name:" for its empty port.
    return !host.empty() && !port.empty();
}

// Arguments take effect in order, so a bad option before --help still ends with 2. A repeated
// --port adds a port, while for most other options with a value the last one wins.
int parseOptions(int argc, char **argv, Options &opt) {
    int c;
    // Lets getopt_long print its own message for an unknown option or a missing argument; the
    // default case then adds only the hint.
    opterr = 1;
    while ((c = getopt_long(argc, argv, "p:c:C:w:t:q:hV", kLong, nullptr)) != -1) {
        switch (c) {
        case 'p':
            opt.ports.emplace_back(optarg);
            break;
        case 'c':
            // This range matches the limit of 128 ports; whether the port was really given is
            // checked in validate.
            if (!number(optarg, 0, 127, opt.cpuPort))
                return usageError("bad --cpu-port '%s'", optarg);
            break;
        case 'C':
            opt.control = optarg;
            break;
        case 'w':
            if (!number(optarg, 0, 3600, opt.waitSeconds))
                return usageError("bad --wait '%s'", optarg);
            break;
        case 't':
            // Zero is refused because main.cpp reads it as no thread count given.
            if (!number(optarg, 1, 128, opt.threads))
                return usageError("bad --threads '%s'", optarg);
            break;
        case 'q':
            if (!number(optarg, 1, 16, opt.queues)) return usageError("bad --queues '%s'", optarg);
            break;
        case kNoEcho:
            opt.echo = false;
            break;
        case kConsole:
            opt.console = true;
            break;
        case kDropCaps:
            opt.keepNetAdmin = false;
            break;
        case kCpus:
            if (!parseCpuList(optarg, opt.cpus)) return usageError("bad --cpus '%s'", optarg);
            break;
        case kRealtime:
            opt.realtime = true;
            break;
        case kSpin:
            // The upper limit of 1000000 microseconds is one second.
            if (!number(optarg, 0, 1000000, opt.spinMicros))
                return usageError("bad --spin '%s'", optarg);
            break;
        case kBusyPoll:
            opt.busyPoll = true;
            break;
        case kFanout:
            // Stores the kernel's own constant, which main.cpp copies into the port setup without
            // translating it.
            if (std::strcmp(optarg, "cpu") == 0)
                opt.fanout = PACKET_FANOUT_CPU;
            else if (std::strcmp(optarg, "queue") == 0)
                opt.fanout = PACKET_FANOUT_QM;
            else if (std::strcmp(optarg, "hash") == 0)
                opt.fanout = PACKET_FANOUT_HASH;
            else
                return usageError("bad --fanout '%s' (cpu, queue or hash)", optarg);
            break;
        case kDpdk:
            opt.dpdk = optarg;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case 'V':
            std::printf("vantl-host %s\n", VANTL_VERSION);
            return 0;
        default:
            std::fprintf(stderr, "Try 'vantl-host --help'.\n");
            return 2;
        }
    }
    // GNU getopt_long moves plain arguments behind the options, so optind points to the first one
    // left over. Without this test, an interface name typed without --port would be ignored
    // silently.
    if (optind < argc) return usageError("unexpected argument '%s'", argv[optind]);
    return validate(opt);
}

} // namespace host
