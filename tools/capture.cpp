// vantl-capture: records the frames the dataplane punts toward the control
// plane. It listens on the interface that receives the CPU port's frames (the
// CPU port's TAP, or the far end of its veth pair) and writes a pcapng file.
//
// CPU frames are a 4-byte port number followed by an Ethernet frame. The file
// has one interface per vantl port, named as the dataplane's announcement
// names the port, with link type Ethernet: a frame is recorded without the
// port word, on the interface of its port, so any pcapng reader shows the
// port as the frame's interface.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <linux/if_packet.h>
#include <map>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "report.h"

#ifndef VANTL_VERSION
// Has to be a string literal, because header() joins it to "vantl-capture " at compile time.
#define VANTL_VERSION "0"
#endif

namespace {

const char kUsage[] = R"usage(Usage: vantl-capture --iface IFNAME --write FILE [OPTIONS]
       vantl-capture --traces FILE --write FILE [OPTIONS]

Captures the frames arriving on IFNAME (the CPU port's TAP, or the peer of
the CPU port's veth) and writes them to FILE in pcapng format, one interface
per vantl port, one summary line per frame on standard output
("port 3 (eth3): 46 bytes, ethertype 0x0806").

With --traces it records the traced frames of the dataplane's trace lines
("trace_frame", "trace_step", "trace_exit", as vantl-ctl --raw prints them)
read from FILE ('-': standard input, read as lines arrive): each frame as it
was received, on the interface of its port, with its exit and its steps as
the packet's comment ("sent on port 2; steps: ...").

  -i, --iface IFNAME   interface to capture on
  -T, --traces FILE    record the traced frames of the trace lines in FILE
  -w, --write FILE     pcapng file to write (flushed after every frame)
  -N, --names FILE     port names: the "portname N NAME" lines of FILE, as
                       vantl-ctl --announcement writes it; ports without a
                       name are called "portN"
  -c, --count N        stop after N frames
  -t, --time SECONDS   stop after SECONDS
  -q, --quiet          no summary lines
  -V, --version        print the version
  -h, --help           this text
)usage";

constexpr uint32_t kLinkEthernet = 1;
// Declared as the limit of each interface and also used as the size of the receive buffer in
// main(), so a frame captured live can't exceed what the file declares.
constexpr uint32_t kSnapLen = 262144;
constexpr size_t kPortWord = 4;

// Written by the signal handler and read by the loop in main(); volatile sig_atomic_t is the type
// a handler may portably set.
volatile sig_atomic_t stopRequested = 0;

// An empty string means the option was not given; 0 for count or seconds means no limit.
struct Options {
    std::string iface, output, names, traces;
    bool quiet = false;
    long count = 0, seconds = 0;
};

bool number(const char *opt, const char *text, long &out) {
    return tools::optionNumber("vantl-capture", opt, text, 0, INT_MAX, out);
}

// Returns the exit status when the program should end here (0 after --version or --help, 2 for a
// usage error) and -1 when it should go on, which is why main() tests for rc >= 0.
int parse(int argc, char **argv, Options &o) {
    const option longOpts[] = {
        {"iface", required_argument, nullptr, 'i'}, {"traces", required_argument, nullptr, 'T'},
        {"write", required_argument, nullptr, 'w'}, {"names", required_argument, nullptr, 'N'},
        {"count", required_argument, nullptr, 'c'}, {"time", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},       {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "i:T:w:N:c:t:qVh", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'i':
            o.iface = optarg;
            break;
        case 'T':
            o.traces = optarg;
            break;
        case 'w':
            o.output = optarg;
            break;
        case 'N':
            o.names = optarg;
            break;
        case 'c':
            if (!number("--count", optarg, o.count)) return 2;
            break;
        case 't':
            if (!number("--time", optarg, o.seconds)) return 2;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'V':
            std::printf("vantl-capture %s\n", VANTL_VERSION);
            return 0;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fprintf(stderr, "Try 'vantl-capture --help'.\n");
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vantl-capture: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    // The two sources don't exclude each other: with both given, main() polls the socket and the
    // trace stream in one loop and writes both to the same file.
    if ((o.iface.empty() && o.traces.empty()) || o.output.empty()) {
        std::fprintf(stderr, "vantl-capture: --write and --iface or --traces are required\n");
        return 2;
    }
    return -1;
}

// pcapng blocks, in the byte order of this machine (the section header's
// byte-order magic tells readers which).
class Block {
  public:
    // The second word is a placeholder for the block's total length, which finish() fills in at
    // offset 4.
    explicit Block(uint32_t type) { u32(type), u32(0); }
    Block &u16(uint16_t v) { return raw(&v, 2); }
    Block &u32(uint32_t v) { return raw(&v, 4); }
    Block &u64(uint64_t v) { return raw(&v, 8); }
    // Appends without padding, so data whose size is not a multiple of 4 needs a pad() before the
    // next field.
    Block &raw(const void *p, size_t n) {
        bytes_.append(static_cast<const char *>(p), n);
        return *this;
    }
    // The outer remainder makes an aligned block gain nothing: 46 bytes get 2 more, 48 get (4 - 0)
    // % 4 = 0.
    Block &pad() {
        bytes_.append((4 - bytes_.size() % 4) % 4, '\0');
        return *this;
    }
    // An option: code, length, value padded to 32 bits.
    Block &option(uint16_t code, const std::string &value) {
        // The length field holds the size before padding and is 16 bits wide, so a value must stay
        // below 65536 bytes.
        return u16(code).u16(uint16_t(value.size())).raw(value.data(), value.size()).pad();
    }
    Block &endOptions() { return u16(0).u16(0); }
    // pcapng repeats the total length at the end of a block, and the total counts that copy too,
    // hence the + 4. With version "0" the section header has 24 bytes of fixed fields, 20 for the
    // 15-character option and 4 for the end of options; 48 + 4 gives 52. Call it once per block,
    // since it appends; the reference it returns lives as long as the block.
    const std::string &finish() {
        uint32_t total = uint32_t(bytes_.size() + 4);
        std::memcpy(&bytes_[4], &total, 4);
        return u32(total).bytes_;
    }

  private:
    std::string bytes_;
};

// Except for the comment, an option code has its meaning only within one block type: 4 belongs to
// the section header, 2, 3 and 9 to the interface description.
constexpr uint16_t kComment = 1, kIfName = 2, kIfDescription = 3, kIfTsResol = 9, kShbUserAppl = 4;

// Call header() first, and interfaceOf() before a packet() that uses its id, since readers need
// the description earlier in the file. The methods return false when writing fails. The FILE stays
// the caller's to close.
class PcapngWriter {
  public:
    explicit PcapngWriter(FILE *f) : f_(f) {}

    bool header() {
        Block shb(0x0A0D0D0A);
        // The section length of all ones means "not specified": the file grows as frames arrive
        // and the header is never rewritten.
        shb.u32(0x1A2B3C4D).u16(1).u16(0).u64(~uint64_t(0));
        shb.option(kShbUserAppl, "vantl-capture " VANTL_VERSION).endOptions();
        return put(shb.finish());
    }

    // The interface of `port`, described on first use.
    bool interfaceOf(uint32_t port, const std::string &name, uint32_t &id) {
        // A known port writes nothing and ignores `name`, so a name learned after the port's first
        // use does not change its interface in the file.
        auto it = ids_.find(port);
        if (it != ids_.end()) {
            id = it->second;
            return true;
        }
        Block idb(1);
        idb.u16(uint16_t(kLinkEthernet)).u16(0).u32(kSnapLen);
        idb.option(kIfName, name).option(kIfDescription, "vantl port " + std::to_string(port));
        // Without this option readers would take the timestamps as microseconds.
        idb.option(kIfTsResol, std::string(1, '\x09')).endOptions(); // nanoseconds
        // Readers number interfaces by the order of their description blocks, from 0, so the count
        // before insertion is the new id. No description may be written past this map.
        id = uint32_t(ids_.size());
        ids_[port] = id;
        return put(idb.finish());
    }

    // `original` the frame's length when `len` bytes of it were kept; a
    // non-empty `comment` goes into the packet's comment option.
    bool packet(uint32_t id, const unsigned char *data, uint32_t len, uint32_t original = 0,
                const std::string &comment = "") {
        // The time is that of writing, not of arrival; for a traced frame it is when its exit line
        // was handled.
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t ns = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
        Block epb(6);
        // The format wants the timestamp's upper 32 bits first, whatever the byte order. The
        // maximum keeps the original length from falling below the kept one: with the default 0
        // and 60 bytes kept it is 60, with 1500 and 128 kept it is 1500.
        epb.u32(id).u32(uint32_t(ns >> 32)).u32(uint32_t(ns)).u32(len).u32(std::max(len, original));
        epb.raw(data, len).pad();
        // The cut keeps the text within the option's 16-bit length field.
        if (!comment.empty()) epb.option(kComment, comment.substr(0, 65000));
        epb.endOptions();
        return put(epb.finish());
    }

  private:
    // Flushed at once: the file is a valid capture after every block.
    bool put(const std::string &block) {
        return std::fwrite(block.data(), 1, block.size(), f_) == block.size() &&
               std::fflush(f_) == 0;
    }
    FILE *f_;
    std::map<uint32_t, uint32_t> ids_;
};

// Port names from the "portname" lines of an announcement.
bool readNames(const std::string &file, tools::ReportNames &names) {
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "vantl-capture: %s: %s\n", file.c_str(), std::strerror(errno));
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), f)) {
        // Without a line ending strcspn() stops at the terminating zero, which is then just
        // overwritten with itself.
        line[std::strcspn(line, "\r\n")] = 0;
        names.learn(line);
    }
    std::fclose(f);
    return true;
}

// Returns a packet socket bound to the interface, or -1 after printing the reason. The caller owns
// the descriptor.
int openCapture(const std::string &iface) {
    unsigned index = if_nametoindex(iface.c_str());
    if (index == 0) {
        std::fprintf(stderr, "vantl-capture: %s: no such interface\n", iface.c_str());
        return -1;
    }
    // SOCK_RAW delivers the bytes from the start of the link-level frame, which is where main()
    // expects the port word.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int one = 1;
    // Only what arrives: frames the control plane sends out here are not punts.
    if (fd >= 0) setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(index);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        // Printed before close(), which could change errno.
        std::fprintf(stderr, "vantl-capture: %s: %s\n", iface.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string portName(const tools::ReportNames &names, uint32_t port) {
    const std::string *name = names.name(long(port));
    return name ? *name : "port" + std::to_string(port);
}

} // namespace

// Traced frames from the dataplane's trace lines, each written once its
// exit line arrives.
class Traces {
  public:
    Traces(PcapngWriter &writer, tools::ReportNames &names, bool quiet)
        : writer_(writer), names_(names), quiet_(quiet) {}

    // False when writing failed; `done` counts the frames written.
    bool line(const std::string &text, long &done) {
        char *rest = nullptr;
        // The announcement in the same stream names the ports.
        names_.learn(text);
        if (text.rfind("trace_frame ", 0) == 0) {
            // Each conversion leaves `rest` behind the number it read and the next one starts
            // there: "trace_frame 7 3 1500 ffff" gives id 7, port 3, length 1500, then the frame's
            // hex digits.
            long id = std::strtol(text.c_str() + 12, &rest, 10);
            Trace &t = open_[id];
            t.port = std::strtoul(rest, &rest, 10);
            t.length = std::strtoul(rest, &rest, 10);
            t.bytes = frameBytes(rest);
        } else if (text.rfind("trace_step ", 0) == 0) {
            long id = std::strtol(text.c_str() + 11, &rest, 10);
            std::strtol(rest, &rest, 10); // the step's number
            auto it = open_.find(id);
            // Steps whose frame line was not seen, as when reading starts in the middle of a
            // trace, are dropped.
            if (it != open_.end()) it->second.steps.push_back(rest + std::strspn(rest, " "));
        } else if (text.rfind("trace_exit ", 0) == 0) {
            long id = std::strtol(text.c_str() + 11, &rest, 10);
            auto it = open_.find(id);
            // Without the frame line there are no bytes to record; this is no failure, and the
            // frame is not counted.
            if (it == open_.end()) return true;
            bool ok = write(it->second, exitText(rest));
            open_.erase(it);
            done++;
            return ok;
        }
        return true;
    }

  private:
    struct Trace {
        // The length the trace line states; it can exceed the number of bytes the line carries,
        // and write() passes on both.
        uint32_t port = 0, length = 0;
        std::string bytes;
        std::vector<std::string> steps;
    };

    // Stops at the first pair that isn't two hex digits, so "0a1b2" gives two bytes. Checking both
    // digits first also keeps stoi() from throwing.
    static std::string frameBytes(const char *hex) {
        std::string out;
        hex += std::strspn(hex, " ");
        for (; std::isxdigit(uint8_t(hex[0])) && std::isxdigit(uint8_t(hex[1])); hex += 2)
            out += char(std::stoi(std::string(hex, 2), nullptr, 16));
        return out;
    }

    // "sent 2 -", "punted 112 ipv4_no_route", "dropped 109 ipv4_no_neighbour".
    std::string exitText(const char *exit) const {
        std::string text;
        return names_.traceExit(exit, text) ? text : exit;
    }

    // Joins exit and steps into one comment: "sent on port 2" with steps a and b becomes "sent on
    // port 2; steps: a | b".
    bool write(const Trace &t, const std::string &exit) {
        std::string comment = exit + "; steps:";
        for (size_t i = 0; i < t.steps.size(); i++)
            comment += (i ? " | " : " ") + t.steps[i];
        uint32_t id;
        std::string name = portName(names_, t.port);
        if (!quiet_) {
            std::printf("traced frame on port %u (%s): %u bytes, %s\n", t.port, name.c_str(),
                        t.length, exit.c_str());
            std::fflush(stdout);
        }
        // The order matters: interfaceOf() sets `id` and writes the description the packet refers
        // to.
        return writer_.interfaceOf(t.port, name, id) &&
               writer_.packet(id, reinterpret_cast<const unsigned char *>(t.bytes.data()),
                              uint32_t(t.bytes.size()), t.length, comment);
    }

    PcapngWriter &writer_;
    // Shared with main(), so a name learned from the trace stream also serves frames captured
    // live.
    tools::ReportNames &names_;
    bool quiet_;
    // Frames waiting for their exit line, by trace id. One whose exit never arrives is not
    // written.
    std::map<long, Trace> open_;
};

int openTraces(const std::string &file) {
    if (file == "-") return 0;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::fprintf(stderr, "vantl-capture: %s: %s\n", file.c_str(), std::strerror(errno));
    return fd;
}

int main(int argc, char **argv) {
    Options opt;
    int rc = parse(argc, argv, opt);
    if (rc >= 0) return rc;
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopRequested = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    tools::ReportNames names;
    if (!opt.names.empty() && !readNames(opt.names, names)) return 1;
    int fd = -1, traceFd = -1;
    if (!opt.iface.empty() && (fd = openCapture(opt.iface)) < 0) return 1;
    if (!opt.traces.empty() && (traceFd = openTraces(opt.traces)) < 0) return 1;
    // Opened after the inputs, so a mistyped interface or trace file does not truncate an existing
    // capture.
    FILE *out = std::fopen(opt.output.c_str(), "wb");
    PcapngWriter writer(out);
    // Reports errno, so it has to be called directly after the write or open that failed.
    auto failed = [&opt] {
        std::fprintf(stderr, "vantl-capture: %s: %s\n", opt.output.c_str(), std::strerror(errno));
        return 1;
    };
    if (out == nullptr || !writer.header()) return failed();
    // The named ports come first, in port order (with the usual ports 0 to
    // N-1, the interface id is the port number); others when first seen.
    for (const auto &[port, name] : names.ports()) {
        uint32_t id;
        if (port >= 0 && port <= long(UINT32_MAX) && !writer.interfaceOf(uint32_t(port), name, id))
            return failed();
    }
    Traces traces(writer, names, opt.quiet);
    tools::LineBuffer traceLines;
    // Static because 256 KiB is a lot to put on the stack.
    static unsigned char frame[kSnapLen];
    time_t end = opt.seconds > 0 ? time(nullptr) + opt.seconds : 0;
    for (long seen = 0; !stopRequested && (opt.count == 0 || seen < opt.count);) {
        if (end && time(nullptr) >= end) break;
        if (fd < 0 && traceFd < 0) break; // the trace lines ended
        // poll() ignores a negative descriptor and reports no events for it, so a source that is
        // unused or has ended needs no case of its own.
        pollfd p[2] = {{fd, POLLIN, 0}, {traceFd, POLLIN, 0}};
        // The 200 ms limit lets the loop notice the end time while nothing arrives. A signal
        // interrupts the wait with -1, and the loop condition then sees the stop request.
        if (poll(p, 2, 200) <= 0) continue;
        // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and the
        // read below then returns 0 and ends this source.
        if (p[1].revents != 0) {
            char chunk[65536];
            ssize_t got = read(traceFd, chunk, sizeof(chunk));
            if (got <= 0) {
                // Descriptor 0 is standard input, which was not opened here and is left open.
                if (traceFd > 0) close(traceFd);
                traceFd = -1;
            } else {
                // A chunk may end in the middle of a line, so the bytes go through the buffer,
                // which outlives this turn of the loop.
                traceLines.append(chunk, size_t(got));
                for (std::string l; traceLines.next(l);)
                    if (!traces.line(l, seen)) return failed();
            }
        }
        if (p[0].revents == 0) continue;
        // The event may be an error with no frame behind it; MSG_DONTWAIT then makes recv() return
        // instead of blocking the loop.
        ssize_t n = recv(fd, frame, sizeof(frame), MSG_DONTWAIT);
        if (n <= 0) continue;
        if (size_t(n) < kPortWord) {
            // No port word: not a frame of the CPU port.
            if (!opt.quiet) std::printf("short frame: %zd bytes, not recorded\n", n);
            std::fflush(stdout);
            continue;
        }
        // The port word has its most significant byte first: 00 00 00 03 is port 3. Building it
        // from bytes works on any machine.
        uint32_t port = uint32_t(frame[0]) << 24 | uint32_t(frame[1]) << 16 |
                        uint32_t(frame[2]) << 8 | frame[3];
        // Can't wrap, as frames shorter than the port word were turned away above.
        uint32_t len = uint32_t(size_t(n) - kPortWord), id;
        std::string name = portName(names, port);
        if (!opt.quiet) {
            // The ethertype is at offsets 12 and 13 of the Ethernet frame, so 16 and 17 here
            // behind the port word; below 14 bytes those positions would hold nothing from this
            // frame.
            if (len >= 14)
                std::printf("port %u (%s): %u bytes, ethertype 0x%02x%02x\n", port, name.c_str(),
                            len, frame[16], frame[17]);
            else
                std::printf("port %u (%s): %u bytes, short\n", port, name.c_str(), len);
            std::fflush(stdout);
        }
        if (!writer.interfaceOf(port, name, id) || !writer.packet(id, frame + kPortWord, len))
            return failed();
        // Frames from both sources count toward --count; short ones that were not recorded don't.
        seen++;
    }
    std::fclose(out);
    return 0;
}
