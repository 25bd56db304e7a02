// vantl-ctl: a small control plane. Waits for the dataplane's connection,
// shows its announcement, sends command lines (files, -e lines, standard
// input) and shows the counter reports, with drop sites named; optionally as
// JSON lines and as a Prometheus textfile. In service mode it serves one
// dataplane after another, sending each the startup lines again.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "common.h"
#include "jsonlines.h"
#include "lines.h"
#include "metrics.h"
#include "report.h"

#ifndef VANTL_VERSION
// Used when the build does not define the version.
#define VANTL_VERSION "0"
#endif

namespace {

const char kUsage[] = R"usage(Usage: vantl-ctl [OPTIONS]

Listens for a vantl dataplane connection, prints its announcement, sends
command lines once the announcement is complete, and shows every report line.

  -l, --listen ADDR:PORT  where to listen (default 127.0.0.1:9080; IPv6 as
                          [ADDR]:PORT, e.g. [::1]:9080)
  -f, --file FILE         send the command lines of FILE ('#' comments and
                          blank lines skipped); repeatable, '-' reads stdin
  -e, --exec LINE         send LINE; repeatable, sent after the files
  -i, --stdin             keep forwarding lines typed on standard input
  -s, --service           serve dataplane after dataplane: when the
                          connection closes, wait for the next one and send
                          it the files (read again) and -e lines
  -r, --raw               print report lines exactly as received
  -j, --json              print every line as one JSON object
  -P, --prometheus FILE   keep FILE in the Prometheus text format with the
                          counters of the latest reports (replaced whole
                          after every report)
  -A, --announcement FILE write the dataplane's announcement to FILE (the
                          port names for vantl-capture --names)
  -q, --quiet             print nothing but errors
  -t, --time SECONDS      exit SECONDS after the first connection
  -u, --until TEXT        exit after the first line containing TEXT, as
                          received or as shown
  -n, --count N           with --until: after the N-th such line
  -a, --accept-timeout S  give up when no dataplane connects within S seconds
  -c, --check FILE        check the command lines of FILE as the dataplane
                          would, offline: one line per refusal with its line
                          number; exit status 1 when there is one
      --reference         print the command reference (docs/COMMANDS.md)
  -V, --version           print the version
  -h, --help              this text

Readable form: "port 0 (eth0): rx 5 pkts 490 B, tx ..., drop ...",
"port 0 (eth0) state up", "drop site ipv4_ttl_expired (113): 5",
"port 0 (eth0) ethertype 0x0800: 5 pkts 490 B" (non-zero only); traced
frames ("trace add 5" arms the next five) as "trace 0: received on port 1
(eth1), 98 bytes", "trace 0 step 3: route4 vrf 1 ..." and "trace 0: sent on
port 2 (eth2)" or "trace 1: dropped at ipv4_no_neighbour (109)"; other lines
as received. SIGUSR1 prints the drop sites' totals since the connection,
largest first. Closing the connection ends the dataplane. Exit status: 0 on
--time/--until/a closed connection with no --until pending, 1 on errors or
when the connection closed before --until matched, 2 on bad options.
)usage";

// An empty string means that the option was not given, and 0 in `seconds` or `acceptTimeout` means
// no limit. `count` starts at 1, so --until alone ends at the first match.
struct Options {
    std::string listen = "127.0.0.1:9080";
    std::vector<std::string> files, lines;
    bool forwardStdin = false, raw = false, json = false, quiet = false, service = false;
    long seconds = 0, acceptTimeout = 0, count = 1;
    std::string until, prometheus, announcement, check;
    bool reference = false;
};

// Written by the signal handlers in main() and looked at by the loops; sig_atomic_t is a type that
// a handler may set without tearing.
volatile sig_atomic_t stopRequested = 0, totalsRequested = 0;

// Seconds and counts up to this fit the millisecond waits.
constexpr long kMaxNumber = INT_MAX / 1000;

// The upper limit is 2147483 seconds, or 2147483000 ms, which is still below INT_MAX (2147483647)
// when the waits are cast to int.
bool number(const char *opt, const char *text, long min, long &out) {
    return tools::optionNumber("vantl-ctl", opt, text, min, kMaxNumber, out);
}

// Returns -1 to go on, otherwise the exit status. --version and --help return at once, so options
// after them are not looked at.
int parse(int argc, char **argv, Options &o) {
    const option longOpts[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"file", required_argument, nullptr, 'f'},
        {"exec", required_argument, nullptr, 'e'},
        {"stdin", no_argument, nullptr, 'i'},
        {"service", no_argument, nullptr, 's'},
        {"raw", no_argument, nullptr, 'r'},
        {"json", no_argument, nullptr, 'j'},
        {"prometheus", required_argument, nullptr, 'P'},
        {"announcement", required_argument, nullptr, 'A'},
        {"quiet", no_argument, nullptr, 'q'},
        {"time", required_argument, nullptr, 't'},
        {"until", required_argument, nullptr, 'u'},
        {"count", required_argument, nullptr, 'n'},
        {"accept-timeout", required_argument, nullptr, 'a'},
        {"check", required_argument, nullptr, 'c'},
        {"reference", no_argument, nullptr, 'R'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "l:f:e:isrjP:A:qt:u:n:a:c:Vh", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'l':
            o.listen = optarg;
            break;
        case 'f':
            o.files.emplace_back(optarg);
            break;
        case 'e':
            o.lines.emplace_back(optarg);
            break;
        case 'i':
            o.forwardStdin = true;
            break;
        case 's':
            o.service = true;
            break;
        case 'r':
            o.raw = true;
            break;
        case 'j':
            o.json = true;
            break;
        case 'P':
            o.prometheus = optarg;
            break;
        case 'A':
            o.announcement = optarg;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 't':
            if (!number("--time", optarg, 0, o.seconds)) return 2;
            break;
        case 'u':
            o.until = optarg;
            break;
        case 'n':
            if (!number("--count", optarg, 1, o.count)) return 2;
            break;
        case 'a':
            if (!number("--accept-timeout", optarg, 0, o.acceptTimeout)) return 2;
            break;
        case 'c':
            o.check = optarg;
            break;
        // 'R' is missing from the short option string, so only the long form --reference leads
        // here.
        case 'R':
            o.reference = true;
            break;
        case 'V':
            std::printf("vantl-ctl %s\n", VANTL_VERSION);
            return 0;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        // getopt_long has already printed what is wrong with the option.
        default:
            std::fprintf(stderr, "Try 'vantl-ctl --help'.\n");
            return 2;
        }
    }
    // getopt_long moves arguments that are no options to the end, so a stray one is found here
    // wherever it stood.
    if (optind < argc) {
        std::fprintf(stderr, "vantl-ctl: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    // Checked after the loop so that the order of the two options does not matter.
    if (o.raw && o.json) {
        std::fprintf(stderr, "vantl-ctl: --raw and --json exclude each other\n");
        return 2;
    }
    return -1;
}

using CommandLine = tools::FileLine;

// --check: every refusal as "FILE:LINE: ..."; 1 when there was one.
int checkFile(const std::string &name) {
    std::vector<CommandLine> lines;
    // An unreadable file also gives 1, with the message printed by readCommandLines.
    if (!tools::readCommandLines(name, lines)) return 1;
    int refused = 0;
    for (const CommandLine &l : lines) {
        std::string why = tools::refusalOf(l.text);
        if (why.empty()) continue;
        std::printf("%s:%d: %s\n", l.file.c_str(), l.number, why.c_str());
        refused++;
    }
    return refused > 0 ? 1 : 0;
}

// The startup lines: the files in order, then the -e lines. Standard input
// ("-") is read once; the later rounds of service mode reuse its lines.
class Startup {
  public:
    // Keeps a reference: the Options must outlive this object.
    explicit Startup(const Options &o) : opt_(o) {}

    // Reads every file; false (and a message) when one cannot be read.
    bool load() {
        // The new list is built aside and replaces lines_ only when every file was read. After a
        // failure lines() still gives the previous list, which main() counts on when it sends the
        // lines read before.
        std::vector<CommandLine> lines;
        for (const auto &f : opt_.files) {
            // Standard input was used up by the first load, so its lines are picked from the
            // previous list by their file name "-". The -e lines carry "-e" and are not caught by
            // this.
            if (f == "-" && loadedOnce_) {
                for (const auto &l : lines_)
                    if (l.file == "-") lines.push_back(l);
                continue;
            }
            if (!tools::readCommandLines(f, lines)) return false;
        }
        for (const auto &l : opt_.lines)
            lines.push_back({"-e", 0, l});
        lines_ = std::move(lines);
        loadedOnce_ = true;
        return true;
    }
    const std::vector<CommandLine> &lines() const { return lines_; }

  private:
    const Options &opt_;
    std::vector<CommandLine> lines_;
    bool loadedOnce_ = false;
};

// Lines typed or piped on standard input, read with read(2) so that no line
// waits in a stdio buffer that poll(2) cannot see.
class InputLines {
  public:
    bool open() const { return open_; }
    void stop() { open_ = false; }
    // Reads what is there; complete lines (and, at end of input, the last
    // unterminated one) go to `out`.
    void read(std::vector<std::string> &out) {
        char chunk[65536];
        ssize_t n = ::read(0, chunk, sizeof(chunk));
        // Nothing was read, but the input has not ended either; the next poll tells when to try
        // again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            std::string last = pending_.rest();
            if (!last.empty()) out.push_back(std::move(last));
            open_ = false;
            return;
        }
        // A line may be split over two reads: "po" stays in pending_ until "rt 1\n" arrives, and
        // then "port 1" comes out.
        pending_.append(chunk, size_t(n));
        for (std::string line; pending_.next(line);)
            out.push_back(line);
    }

  private:
    tools::LineBuffer pending_;
    bool open_ = true;
};

// Seconds on the monotonic clock, so that setting the system time does not move a deadline. Only
// differences between two values mean anything.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What lives across the connections of service mode.
struct Shared {
    // 0 stands for no deadline. main() sets it once, after the first accept, so in service mode
    // the time runs on across connections.
    double deadline = 0; // --time, counted from the first connection
    long matches = 0;    // --until lines seen
    // Kept here and not in Session, so that a half-typed line and the end of input outlast a
    // connection.
    InputLines input;
};

// A report is complete when no line follows for this long; the Prometheus
// file is written then.
constexpr int kReportQuietMs = 20;

// Serves one connection in two phases divided by sent_. Until the line "nomore", lines are
// collected as the announcement; then the startup lines go out, and from there on standard input
// is forwarded and metrics are gathered. Names, drop totals and metrics start afresh with each
// Session. It does not own fd_, which main() closes after the destructor has run, and the objects
// it refers to must outlive it.
class Session {
  public:
    enum Outcome { Closed, Finished };

    Session(const Options &o, int fd, const Startup &startup, Shared &shared)
        : opt_(o), fd_(fd), startup_(startup), shared_(shared) {}

    // Finished: the program ends with `status`; Closed: the dataplane went.
    Outcome run(int &status) {
        // main() passes an uninitialized status, so it is set before any return. Returns that do
        // not change it, for the deadline or a stop signal, mean success.
        status = 0;
        if (!opt_.prometheus.empty()) writeMetrics();
        while (!stopRequested) {
            if (totalsRequested) showTotals();
            // Typed lines are left unread until the startup lines are out, so they cannot overtake
            // them.
            bool readStdin = opt_.forwardStdin && shared_.input.open() && sent_;
            // poll skips an entry whose descriptor is -1 and sets its revents to 0, so the array
            // can keep two entries.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {readStdin ? 0 : -1, POLLIN, 0}};
            if (shared_.deadline > 0 && now() >= shared_.deadline) return Finished;
            // The + 1 rounds up: with 0.4 ms left the wait is 1 ms, not a 0 that would make the
            // loop spin. Without a deadline the loop wakes every second, which also catches a
            // signal that came just before poll.
            int wait = shared_.deadline > 0 ? int((shared_.deadline - now()) * 1000) + 1 : 1000;
            if (metricsDirty_ && wait > kReportQuietMs) wait = kReportQuietMs;
            // The clock may pass the deadline between the check and the subtraction; a negative
            // wait would make poll block forever, so it becomes 0.
            int ready = poll(fds, 2, wait < 0 ? 0 : wait);
            if (ready < 0 && errno != EINTR) {
                status = fail("poll");
                return Finished;
            }
            // Lines that keep coming put the write off, so a report of many lines causes one file
            // write and not one per line.
            if (ready == 0 && metricsDirty_) writeMetrics();
            // Covers a timeout and an interrupted poll; the top of the loop then looks at the stop
            // flag, the totals request and the deadline.
            if (ready <= 0) continue;
            // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP and has to
            // be read to notice its end.
            if (fds[1].revents) forwardStdin();
            if (fds[0].revents == 0) continue;
            int r = readSocket();
            if (r == kClosed) return Closed;
            if (r >= 0) {
                status = r;
                return Finished;
            }
        }
        return Finished;
    }

    // Runs for both outcomes, so the file's last state shows the dataplane as disconnected.
    ~Session() {
        if (opt_.prometheus.empty()) return;
        metrics_.disconnected();
        writeMetrics();
    }

  private:
    // Must differ from -1 (go on) and from the exit statuses, which are 0 or more.
    static constexpr int kClosed = -2;

    // Call it right after the failing call, before anything else can change errno.
    int fail(const char *what) {
        std::fprintf(stderr, "vantl-ctl: %s: %s\n", what, std::strerror(errno));
        return 1;
    }

    // A failed send only stops the reading of standard input; the session itself ends through
    // readSocket().
    void forwardStdin() {
        std::vector<std::string> lines;
        shared_.input.read(lines);
        for (const auto &l : lines)
            if (!send(l)) shared_.input.stop();
    }

    // Text and line end are joined first so that they go out in one write, not as two small
    // packets. main() ignores SIGPIPE, so a closed connection shows as false here.
    bool send(const std::string &line) {
        std::string out = line + "\n";
        return tools::writeAll(fd_, out.data(), out.size());
    }

    // -1 to go on, kClosed when the dataplane closed, else the exit status.
    int readSocket() {
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) return -1;
        // A read error is treated like an orderly close, so in service mode the program goes on to
        // the next dataplane.
        if (n <= 0) {
            if (!opt_.quiet)
                std::fprintf(stderr, "vantl-ctl: the dataplane closed the connection\n");
            return kClosed;
        }
        pending_.append(chunk, size_t(n));
        // A met --until ends this at once; further lines of the same chunk are neither shown nor
        // counted.
        for (std::string line; pending_.next(line);)
            if (handleLine(line)) return 0;
        return -1;
    }

    // True when the --until condition is met.
    bool handleLine(const std::string &line) {
        tools::ParsedLine parsed = tools::parseLine(line);
        int64_t total = 0;
        // Shapes are told apart by address, so this holds only for the very object that
        // dropSiteShape() refers to. For other lines `total` stays 0.
        if (parsed.shape == &tools::dropSiteShape())
            total = drops_.add(parsed.values[0].number, parsed.values[1].number);
        // sent_ changes only further down, so "nomore" itself still belongs to the announcement.
        if (!sent_) announcementLine(line);
        // Comes before rendering, JSON and metrics, which all use names_, so that they see what
        // this line taught.
        names_.learn(line);
        // Built even with --quiet, because --until searches the shown form too.
        std::string shown = opt_.json  ? tools::jsonLine(parsed, line, names_, total)
                            : opt_.raw ? line
                                       : names_.render(line);
        if (!opt_.quiet && !shown.empty()) {
            std::printf("%s\n", shown.c_str());
            // Output to a pipe or file is block buffered; the flush lets a reader see each line as
            // it comes.
            std::fflush(stdout);
        }
        if (!opt_.prometheus.empty() && sent_ && parsed.shape && parsed.shape->metric) {
            metrics_.add(parsed, names_);
            metricsDirty_ = true;
        }
        if (!sent_ && line == "nomore") sendCommands();
        // An empty --until is found in every line, hence the test for empty below. The counter
        // comes last in that condition, so a line matching in both forms counts once: with --count
        // 3 the third such line returns true.
        bool hit = line.find(opt_.until) != std::string::npos ||
                   shown.find(opt_.until) != std::string::npos;
        return !opt_.until.empty() && hit && ++shared_.matches >= opt_.count;
    }

    void announcementLine(const std::string &line) {
        announcement_ += line + "\n";
        // rfind with position 0 tests for a prefix; "platform " is 9 characters long, so the rest
        // of the line is the value.
        if (line.rfind("platform ", 0) == 0) platform_ = line.substr(9);
        if (line != "nomore") return;
        std::string error;
        // A file that cannot be written is reported, but the session goes on.
        if (!opt_.announcement.empty() &&
            !tools::writeFileAtomic(opt_.announcement, announcement_, error))
            std::fprintf(stderr, "vantl-ctl: %s\n", error.c_str());
        if (!opt_.prometheus.empty()) {
            metrics_.connected(platform_);
            writeMetrics();
        }
    }

    void sendCommands() {
        // Set before sending and whatever the sends return: it closes the announcement, so a later
        // "nomore" does not send the lines again.
        sent_ = true;
        for (const auto &c : startup_.lines())
            if (!send(c.text)) fail("send");
    }

    void writeMetrics() {
        // Cleared even if the write fails, so an unwritable file gives one message per report and
        // not one every 20 ms.
        metricsDirty_ = false;
        std::string error;
        if (!tools::writeFileAtomic(opt_.prometheus, metrics_.text(drops_), error))
            std::fprintf(stderr, "vantl-ctl: %s\n", error.c_str());
    }

    void showTotals() {
        // Cleared before printing, so that a signal arriving meanwhile asks for another round.
        totalsRequested = 0;
        auto sorted = drops_.sorted();
        if (opt_.json) {
            std::printf("%s\n", tools::jsonTotals(sorted).c_str());
        } else {
            std::printf("drop totals since the connection: %zu sites\n", sorted.size());
            for (const auto &[number, total] : sorted) {
                const char *name = tools::dropSiteName(int(number));
                std::printf("drop total %s (%lld): %lld\n", name ? name : "unnamed",
                            (long long)number, (long long)total);
            }
        }
        std::fflush(stdout);
    }

    const Options &opt_;
    int fd_;
    const Startup &startup_;
    Shared &shared_;
    tools::LineBuffer pending_;
    std::string announcement_, platform_;
    tools::ReportNames names_;
    tools::DropTotals drops_;
    tools::Metrics metrics_;
    bool sent_ = false, metricsDirty_ = false;
};

} // namespace

int main(int argc, char **argv) {
    Options opt;
    int rc = parse(argc, argv, opt);
    if (rc >= 0) return rc;
    // --reference and --check finish here, before any file of startup lines is read or a socket
    // opened.
    if (opt.reference) {
        std::fputs(tools::commandReference().c_str(), stdout);
        return 0;
    }
    if (!opt.check.empty()) return checkFile(opt.check);
    // Otherwise writing to a connection the dataplane has closed would kill the program instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    // The flags are zero, so without SA_RESTART. The handlers only set a flag; the interrupted
    // poll is what makes the loops notice it soon.
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopRequested = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = [](int) { totalsRequested = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    Startup startup(opt);
    // Read before listening, so that a bad file ends the program before a dataplane can connect.
    if (!startup.load()) return 1;

    std::string error;
    int lfd = tools::listenOn(opt.listen, error);
    if (lfd < 0) {
        std::fprintf(stderr, "vantl-ctl: cannot listen on %s: %s\n", opt.listen.c_str(),
                     error.c_str());
        return 1;
    }
    Shared shared;
    for (bool first = true;; first = false) {
        if (!opt.quiet)
            std::fprintf(stderr, "vantl-ctl: waiting for the dataplane on %s\n",
                         opt.listen.c_str());
        // The wait ends with --accept-timeout, or with --time once it runs.
        double giveUp = opt.acceptTimeout > 0 ? now() + double(opt.acceptTimeout) : 0;
        // True when --time runs out before --accept-timeout. With the deadline at 12 and giveUp at
        // 30, `end` is 12; with neither set it is 0 and the wait has no limit.
        bool timeUp = shared.deadline > 0 && (giveUp == 0 || shared.deadline < giveUp);
        double end = timeUp ? shared.deadline : giveUp;
        // A moment already past gives 0, since acceptOne() takes a negative number as forever.
        int fd =
            tools::acceptOne(lfd, end > 0 ? std::max(0, int((end - now()) * 1000)) : -1, error);
        if (fd < 0) {
            // A stop signal or the end of --time while waiting is a normal end, with status 0 and
            // no message.
            bool quietEnd = stopRequested || (timeUp && now() >= shared.deadline);
            if (giveUp > 0 && now() >= giveUp)
                error = "no dataplane connected within " + std::to_string(opt.acceptTimeout) + " s";
            if (!quietEnd) std::fprintf(stderr, "vantl-ctl: %s\n", error.c_str());
            close(lfd);
            return quietEnd ? 0 : 1;
        }
        if (first && opt.seconds > 0) shared.deadline = now() + double(opt.seconds);
        // Read again for each dataplane: an edited file applies from the next one on.
        if (!first && !startup.load())
            std::fprintf(stderr, "vantl-ctl: sending the lines read before\n");
        int status;
        Session::Outcome outcome;
        {
            // The inner block destroys the Session, and so writes its last metrics, before fd is
            // closed.
            Session s(opt, fd, startup, shared);
            outcome = s.run(status);
        }
        close(fd);
        if (outcome == Session::Finished) return status;
        // Only a closed connection gets here, so a given --until was not met, and that counts as
        // an error.
        if (!opt.service) return opt.until.empty() ? 0 : 1;
    }
}
