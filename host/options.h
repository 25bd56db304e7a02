// Command-line options of vantl-host.
#pragma once

#include <string>
#include <vector>

namespace host {

struct Options {
    std::vector<std::string> ports; // "IFNAME" or "tap:NAME", port numbers in order
    int cpuPort = -1;               // -1: the last port
    std::string control = "127.0.0.1:9080";
    int threads = 0;       // 0: one packet thread per receive queue
    int queues = 1;        // receive queues per AF_PACKET port
    std::vector<int> cpus; // cores for the packet threads, one each
    bool realtime = false;
    bool busyPoll = false;
    int spinMicros = 50;
    int fanout = -1;  // PACKET_FANOUT_* for several AF_PACKET queues, -1: pick
    std::string dpdk; // EAL arguments; empty: no DPDK
    int waitSeconds = 0;
    bool console = false;
    bool echo = true;
    bool keepNetAdmin = true;
};

// Parses argv. Returns -1 to go on, or the exit status (after --help,
// --version or an error, whose message it has printed).
int parseOptions(int argc, char **argv, Options &opt);

// "HOST:PORT", "[V6ADDR]:PORT", "HOST" (default port). False on bad syntax.
bool splitHostPort(const std::string &text, std::string &host, std::string &port);

constexpr const char *kDefaultControlPort = "9080";

} // namespace host
