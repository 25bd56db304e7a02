// A GoogleTest fixture that starts the library with 8 data ports (port 7 is
// the CPU port) and drives it the way the host and the control plane do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace testhost {

struct Dataplane : ::testing::Test {
    static constexpr int32_t kPorts = 8;
    static constexpr int32_t kCpu = 7;

    Context *c = nullptr;

    void start(int32_t ports, int32_t cpu) {
        delete c;
        reset();
        startLibrary(ports, cpu);
        // The reporter is not running: no period restores the punt budget or clears the sites.
        punts = 0;
        std::fill(std::begin(dropStat), std::end(dropStat), 0);
        c = new Context;
    }
    void SetUp() override { start(kPorts, kCpu); }
    void TearDown() override { delete c; }

    void run(const std::string &line) { command(*c, line); }
    // Sends `frame` (from its destination MAC) through the port output of `port`.
    void packout(int32_t port, const frames::Bytes &frame, int32_t sgt = -1, uint32_t hash = 0,
                 int32_t count = 1) {
        run("packout add " + std::to_string(count) + " " + std::to_string(frame.size()) + " " +
            std::to_string(port) + " 0 " + std::to_string(sgt) + " " + std::to_string(hash) + " " +
            toHex(frame));
    }
    static int32_t hits(vantl::Drop site) { return dropStat[int32_t(site)]; }
    // The frame the CPU port carries for a punt from `port`.
    static frames::Bytes puntOf(int32_t port, const frames::Bytes &frame) {
        return frames::cat({frames::be32(uint32_t(port)), frame});
    }
};

// Five ports, port 4 the CPU port, a punt budget of 100 that no reporter
// restores, every drop site at 0; frames arrive on port 1 unless a case names
// another.
struct FivePorts : ::testing::Test {
    static constexpr int32_t kIn = 1, kCpu = 4;

    Context c;

    void SetUp() override {
        reset();
        startLibrary(5, kCpu);
        punts = 100;
        std::fill(std::begin(dropStat), std::end(dropStat), 0);
    }
    void run(const std::string &line) { command(c, line); }
    static int32_t hits(vantl::Drop site) { return dropStat[int32_t(site)]; }
    // Receives `frame` on `port` and returns what left, or an empty list.
    std::vector<SentFrame> send(const frames::Bytes &frame, int32_t port = kIn) {
        host().sent.clear();
        c.receive(port, frame);
        return host().sent;
    }
    // A header cut at every length below `whole` bytes, each put in a frame
    // by `frameOf`: nothing leaves, and `site` counts each frame once.
    template <class FrameOf>
    void expectEveryCutDropped(const frames::Bytes &header, size_t whole, FrameOf frameOf,
                               vantl::Drop site) {
        for (size_t n = 0; n < whole; n++) {
            SCOPED_TRACE("cut at " + std::to_string(n));
            std::fill(std::begin(dropStat), std::end(dropStat), 0);
            EXPECT_TRUE(
                send(frameOf(frames::Bytes(header.begin(), header.begin() + long(n)))).empty());
            EXPECT_EQ(dropStat[int32_t(site)], 1);
        }
    }

    // Sends `frame` (from its MAC pair on) through neighbour `id` as the
    // control plane injects it ("neighout"), and returns what left.
    std::vector<SentFrame> neighout(int32_t id, const frames::Bytes &frame) {
        host().sent.clear();
        run("neighout add 1 " + std::to_string(frame.size()) + " " + std::to_string(id) +
            " 0 0 0 " + toHex(frame));
        return host().sent;
    }
};

// Ports 1 and 2 routed in VRF 1; neighbour 5000 behind port 2 carries
// 10.9.0.0/16 and 2001:db8:9::/48.
inline const std::vector<std::string> kRoutedPortsConfig = {
    "portvrf add 1 1",
    "portvrf add 2 1",
    "neigh4 add 5000 10.2.0.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2",
    "neigh6 add 5000 2001:db8:2::2 02:00:00:00:02:02 1 02:00:00:00:02:01 2",
    "route4 add 10.9.0.0/16 5000 10.2.0.2 1",
    "route6 add 2001:db8:9::/48 5000 2001:db8:2::2 1"};

struct RoutedPorts : FivePorts {
    static constexpr int32_t kOut = 2;

    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : kRoutedPortsConfig)
            run(line);
    }
    // `in` as neighbour 5000 receives it: its MAC pair, then `in` from the
    // ethertype on (a TTL or hop limit still as it was).
    static frames::Bytes rewritten(const frames::Bytes &in) {
        return frames::cat(
            {hex("020000000202 020000000201"), frames::Bytes(in.begin() + 12, in.end())});
    }
};

} // namespace testhost
