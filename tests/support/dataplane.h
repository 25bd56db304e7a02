// A GoogleTest fixture that starts the library with 8 data ports (port 7 is
// the CPU port) and drives it the way the host and the control plane do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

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

} // namespace testhost
