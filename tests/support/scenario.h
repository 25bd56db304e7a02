// Behaviour scenarios as a table: a name, configuration lines, a frame
// arriving on a port, and what must come of it: every frame that left (port
// and bytes, in order), the drop sites hit (every other site stays at 0) and
// the port counters. One parameterised test per module runs its table:
//
//   const std::vector<Scenario> kCases = {
//       {.name = "arp_is_punted", .frame = arp,
//        .out = {{kCpu, puntOf(1, arp)}}, .sites = {{Drop::ingress_arp, 1}}},
//   };
//   struct Pipeline : testing::TestWithParam<Scenario> {};
//   TEST_P(Pipeline, Scenario) { runScenario(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Cases, Pipeline, testing::ValuesIn(kCases), scenarioName);
#pragma once

// Table rows are designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace testhost {

struct SiteHits {
    vantl::Drop site;
    int32_t hits;
};

struct PortCounter {
    int32_t port;
    uint64_t iface_stat::*field;
    uint64_t value;
};

struct Scenario {
    std::string name;                // the behaviour it pins, as the test's name
    std::vector<std::string> config; // command lines, after the table's common ones
    int32_t port = 1;                // where the frame arrives
    frames::Bytes frame;
    std::vector<SentFrame> out;        // every frame handed to the host, in order
    std::vector<SiteHits> sites;       // drop and punt sites hit; all others stay 0
    std::vector<PortCounter> counters; // port counters after the frame
};

// GoogleTest prints a row by its name.
inline void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Header-only: the test host library also serves benchmarks without GoogleTest.
namespace detail {

// The library keeps its name table to itself: the same lists give the test's own.
inline const char *siteName(int32_t number) {
    switch (number) {
#define VANTL_DROP(name, value)                                                                    \
    case value:                                                                                    \
        return #name;
#include "runtime/modules.inc"
    default:
        return "";
    }
}

} // namespace detail

// The library with five data ports, port 4 the CPU port and a punt budget of
// 100 that no reporter restores; `common` lines first, then the scenario's.
inline void runScenario(const Scenario &s, const std::vector<std::string> &common = {}) {
    reset();
    startLibrary(5, 4);
    punts = 100;
    std::memset(dropStat, 0, sizeof(dropStat));
    Context c;
    for (const std::vector<std::string> *lines : {&common, &s.config}) {
        for (const std::string &line : *lines)
            command(c, line);
    }
    host().sent.clear();
    c.receive(s.port, s.frame);

    const std::vector<SentFrame> &sent = host().sent;
    ASSERT_EQ(sent.size(), s.out.size()) << "frames that left";
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(sent[i].port, s.out[i].port);
        EXPECT_EQ(toHex(sent[i].bytes), toHex(s.out[i].bytes));
    }
    int32_t expected[VANTL_DROP_SITES] = {};
    for (const SiteHits &h : s.sites)
        expected[int32_t(h.site)] = h.hits;
    for (int32_t i = 0; i < VANTL_DROP_SITES; i++) {
        EXPECT_EQ(dropStat[i], expected[i]) << "site " << i << " " << detail::siteName(i);
    }
    for (const PortCounter &k : s.counters)
        EXPECT_EQ(ifaceStat[k.port]->*k.field, k.value) << "a counter of port " << k.port;
}

// The frames a row sends, from a child process: each row starts from empty
// tables, as in its own test, when a test runs several rows (to hand all
// their frames to one dissector run). The row's checks run in the child and
// count nowhere.
inline std::vector<SentFrame> framesSentBy(const Scenario &s,
                                           const std::vector<std::string> &common = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        runScenario(s, common);
        for (const SentFrame &f : host().sent) {
            uint32_t head[2] = {uint32_t(f.port), uint32_t(f.bytes.size())};
            if (write(fds[1], head, sizeof(head)) < 0 ||
                write(fds[1], f.bytes.data(), f.bytes.size()) < 0)
                _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<uint8_t> all;
    uint8_t chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;)
        all.insert(all.end(), chunk, chunk + n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::vector<SentFrame> out;
    for (size_t at = 0; at + 8 <= all.size();) {
        uint32_t head[2];
        std::memcpy(head, &all[at], sizeof(head));
        at += 8;
        if (at + head[1] > all.size()) break;
        out.push_back({int32_t(head[0]), std::vector<uint8_t>(all.begin() + long(at),
                                                              all.begin() + long(at + head[1]))});
        at += head[1];
    }
    return out;
}

// The test name of a table row.
inline std::string scenarioName(const ::testing::TestParamInfo<Scenario> &info) {
    return info.param.name;
}

// What the CPU port carries for a punt of `frame` received on `port`.
inline frames::Bytes puntFrame(int32_t port, const frames::Bytes &frame) {
    return frames::cat({frames::be32(uint32_t(port)), frame});
}

} // namespace testhost
