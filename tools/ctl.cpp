// vantl-ctl: a small control plane. Waits for the dataplane's connection,
// shows its announcement, sends command lines (files, -e lines, standard
// input) and shows the counter reports, with drop sites named.
#include <cerrno>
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

#include "common.h"
#include "report.h"

namespace {

const char kUsage[] = R"(Usage: vantl-ctl [OPTIONS]

Listens for one vantl dataplane connection, prints its announcement, sends
command lines once the announcement is complete, and shows every report line.

  -l, --listen ADDR:PORT  where to listen (default 127.0.0.1:9080; IPv6 as
                          [ADDR]:PORT, e.g. [::1]:9080)
  -f, --file FILE         send the command lines of FILE ('#' comments and
                          blank lines skipped); repeatable, '-' reads stdin
  -e, --exec LINE         send LINE; repeatable, sent after the files
  -i, --stdin             keep forwarding lines typed on standard input
  -r, --raw               print report lines exactly as received
  -q, --quiet             print nothing but errors
  -t, --time SECONDS      exit after SECONDS once connected (closing the
                          connection ends the dataplane)
  -u, --until TEXT        exit after the first line containing TEXT, as
                          received or as shown
  -n, --count N           with --until: after the N-th such line
  -a, --accept-timeout S  give up when no dataplane connects within S seconds
  -h, --help              this text

Readable form: "port 0 (eth0): rx 5 pkts 490 B, tx ..., drop ...",
"port 0 (eth0) state up", "drop site ipv4_ttl_expired (104): 5",
"port 0 (eth0) ethertype 0x0800: 5 pkts 490 B" (non-zero only); other lines
as received. Exit status: 0 on --time/--until/a closed connection with no
--until pending, 1 on errors or when the connection closed before --until
matched, 2 on bad options.
)";

struct Options {
    std::string listen = "127.0.0.1:9080";
    std::vector<std::string> files, lines;
    bool forwardStdin = false, raw = false, quiet = false;
    int seconds = 0, acceptTimeout = 0, count = 1;
    std::string until;
};

volatile sig_atomic_t stopRequested = 0;

int parse(int argc, char **argv, Options &o) {
    const option longOpts[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"file", required_argument, nullptr, 'f'},
        {"exec", required_argument, nullptr, 'e'},
        {"stdin", no_argument, nullptr, 'i'},
        {"raw", no_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},
        {"time", required_argument, nullptr, 't'},
        {"until", required_argument, nullptr, 'u'},
        {"count", required_argument, nullptr, 'n'},
        {"accept-timeout", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "l:f:e:irqt:u:n:a:h", longOpts, nullptr)) != -1) {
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
        case 'r':
            o.raw = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 't':
            o.seconds = std::atoi(optarg);
            break;
        case 'u':
            o.until = optarg;
            break;
        case 'n':
            o.count = std::atoi(optarg);
            break;
        case 'a':
            o.acceptTimeout = std::atoi(optarg);
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fprintf(stderr, "Try 'vantl-ctl --help'.\n");
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vantl-ctl: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    return -1;
}

bool readCommandFile(const std::string &name, std::vector<std::string> &out) {
    FILE *f = name == "-" ? stdin : std::fopen(name.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "vantl-ctl: %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    char line[16384];
    while (std::fgets(line, sizeof(line), f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        const char *p = line + std::strspn(line, " \t");
        if (*p != 0 && *p != '#') out.emplace_back(p);
    }
    if (f != stdin) std::fclose(f);
    return true;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Session {
  public:
    Session(const Options &o, int fd, std::vector<std::string> commands)
        : opt_(o), fd_(fd), commands_(std::move(commands)) {}

    int run() {
        double deadline = opt_.seconds > 0 ? now() + opt_.seconds : 0;
        bool stdinOpen = opt_.forwardStdin;
        while (!stopRequested) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stdinOpen && sent_ ? 0 : -1, POLLIN, 0}};
            int wait = deadline > 0 ? int((deadline - now()) * 1000) + 1 : 1000;
            if (deadline > 0 && now() >= deadline) return 0;
            if (poll(fds, 2, wait < 0 ? 0 : wait) < 0 && errno != EINTR) return fail("poll");
            if (fds[1].revents) stdinOpen = forwardStdinLine();
            if (fds[0].revents == 0) continue;
            int r = readSocket();
            if (r >= 0) return r;
        }
        return 0;
    }

  private:
    int fail(const char *what) {
        std::fprintf(stderr, "vantl-ctl: %s: %s\n", what, std::strerror(errno));
        return 1;
    }

    bool forwardStdinLine() {
        char line[16384];
        if (!std::fgets(line, sizeof(line), stdin)) return false;
        line[std::strcspn(line, "\r\n")] = 0;
        return send(line);
    }

    bool send(const std::string &line) {
        std::string out = line + "\n";
        return tools::writeAll(fd_, out.data(), out.size());
    }

    // Returns -1 to go on, else the exit status.
    int readSocket() {
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) return -1;
        if (n <= 0) {
            if (!opt_.quiet)
                std::fprintf(stderr, "vantl-ctl: the dataplane closed the connection\n");
            return opt_.until.empty() ? 0 : 1;
        }
        pending_.append(chunk, size_t(n));
        size_t pos;
        while ((pos = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, pos);
            pending_.erase(0, pos + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (handleLine(line)) return 0;
        }
        return -1;
    }

    // True when the --until condition is met.
    // --until matches the line as received or as shown.
    bool handleLine(const std::string &line) {
        names_.learn(line);
        std::string shown = opt_.raw ? line : names_.render(line);
        if (!opt_.quiet && !shown.empty()) {
            std::printf("%s\n", shown.c_str());
            std::fflush(stdout);
        }
        if (!sent_ && line == "nomore") sendCommands();
        bool hit = line.find(opt_.until) != std::string::npos ||
                   shown.find(opt_.until) != std::string::npos;
        return !opt_.until.empty() && hit && ++matches_ >= opt_.count;
    }

    void sendCommands() {
        sent_ = true;
        for (const auto &c : commands_)
            if (!send(c)) fail("send");
    }

    const Options &opt_;
    int fd_;
    std::vector<std::string> commands_;
    std::string pending_;
    tools::ReportNames names_;
    bool sent_ = false;
    int matches_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    Options opt;
    int rc = parse(argc, argv, opt);
    if (rc >= 0) return rc;
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopRequested = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::vector<std::string> commands;
    for (const auto &f : opt.files)
        if (!readCommandFile(f, commands)) return 1;
    commands.insert(commands.end(), opt.lines.begin(), opt.lines.end());

    std::string error;
    int lfd = tools::listenOn(opt.listen, error);
    if (lfd < 0) {
        std::fprintf(stderr, "vantl-ctl: cannot listen on %s: %s\n", opt.listen.c_str(),
                     error.c_str());
        return 1;
    }
    if (!opt.quiet)
        std::fprintf(stderr, "vantl-ctl: waiting for the dataplane on %s\n", opt.listen.c_str());
    int fd = tools::acceptOne(lfd, opt.acceptTimeout, error);
    close(lfd);
    if (fd < 0) {
        if (!stopRequested) std::fprintf(stderr, "vantl-ctl: %s\n", error.c_str());
        return 1;
    }
    Session s(opt, fd, std::move(commands));
    rc = s.run();
    close(fd);
    return rc;
}
