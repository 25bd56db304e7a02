// What the keyed tunnels' tests share: a fixture on the topology of
// tunnels.h with a test's own lines, overlay packets of a given size, one
// frame sent from several packet threads at once, and a command line's echo
// and refusal as the control plane and the log see them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"
#include "frames.h"
#include "testhost.h"
#include "tunnels.h"

namespace keyed {

using frames::Bytes;

// The topology of tunnels.h with the lines `Config` adds to it.
template <std::vector<std::string> (*Config)()> class Fixture : public testhost::FivePorts {
  protected:
    void SetUp() override {
        FivePorts::SetUp();
        for (const std::string &line : Config())
            run(line);
    }
    // The frame that left toward the underlay for `inner` sent on the overlay LAN.
    Bytes sendOut(const Bytes &inner) {
        auto out = send(tunnels::fromLan(inner), tunnels::kOverlay);
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return {};
        EXPECT_EQ(out[0].port, tunnels::kUnderlay);
        return out[0].bytes;
    }
};

// The configuration of tunnels.h followed by `extra`.
inline std::vector<std::string> withTunnels(const std::vector<std::string> &extra) {
    std::vector<std::string> lines = tunnels::kConfig;
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// An IPv4 UDP packet (1000 -> 2000) of `size` bytes from 10.3.0.9 to `dst`.
inline Bytes inner4Of(const std::string &dst, size_t size) {
    return frames::ipv4({.src = "10.3.0.9", .dst = dst},
                        frames::udp(1000, 2000, frames::pattern(size - 28)));
}

// `frame` received `each` times on `port` by each of `threads` packet
// threads at once, every thread with a context of its own; meanwhile the
// calling thread (the command thread) runs `meanwhile(0)`, `meanwhile(1)`,
// ... until they are done.
inline void sendFromThreads(int threads, int each, int32_t port, const Bytes &frame,
                            const std::function<void(int)> &meanwhile = nullptr) {
    std::atomic<int> left{threads};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&] {
            testhost::Context c;
            for (int i = 0; i < each; i++)
                c.receive(port, frame);
            left--;
        });
    }
    for (int i = 0; meanwhile && left.load() > 0; i++)
        meanwhile(i);
    for (auto &t : running)
        t.join();
}

// What a command line shows: its echo (with the echo on) and what it wrote
// to standard error.
struct Said {
    std::string echo, refusal;
};
inline Said runCaptured(testhost::Context &c, const std::string &line) {
    printCmds = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    testhost::command(c, line);
    Said said{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    printCmds = 0;
    return said;
}

// `b` with the lowest bit of byte `at` changed.
inline Bytes flipped(Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
}

} // namespace keyed
