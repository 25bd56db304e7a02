// PPPoE sessions and a UDP tunnel against the command thread: packet
// threads send session frames (of sessions that stay, of one that comes and
// goes, on the wrong port), packets into the sessions and G-PDUs to the
// router, while the command thread adds, removes and overwrites the sessions,
// their neighbours and the tunnel. Under the race checker every field the
// path reads must be an atomic or a race the design accepts, and no reader
// may see a session table (or its port index) freed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace frames;
using testhost::host;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kPorts = 8, kCpu = 7;
constexpr int kPacketThreads = 3;

// Ports 0-2 receive, each with session 5 (interface 20 + port, VRF 1);
// neighbour 100 on port 4 carries 10.1.0.0/16; 10.5.0.0/16 is routed into
// the session of port 0, 10.6.0.0/16 into the churned session 6 of port 0,
// 10.7.0.0/16 into the GTP-U tunnel from 198.51.100.1 to 192.0.2.1.
void configure(testhost::Context &c) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    run("neigh4 add 100 10.4.0.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4");
    run("route4 add 10.1.0.0/16 100 10.4.0.2 1");
    run("myaddr4 add 192.0.2.1/32 0 1");
    run("portvrf add 4 1");
    run("portvrf add 30 1");
    for (int p = 0; p < 3; p++) {
        std::string port = std::to_string(p), iface = std::to_string(20 + p);
        run("portvrf add " + port + " 1");
        run("portvrf add " + iface + " 1");
        run("pppoe add " + iface + " " + port + " 60" + iface + " 1 5 02:00:00:00:00:02 " +
            "02:00:00:00:00:01");
    }
    run("route4 add 10.5.0.0/16 6020 x 1");
    run("route4 add 10.6.0.0/16 6030 x 1");
    run("route4 add 10.7.0.0/16 6031 x 1");
}

// One command-thread round: every change is undone by the next round's other half.
void churn(testhost::Context &c, int round) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    std::string verb = round % 2 == 0 ? "add" : "del";
    std::string mac = "02:00:00:00:00:" + std::to_string(10 + round % 80);
    // Session 6 of port 0 comes and goes; session 5 of port 0 is overwritten in place.
    run("pppoe " + verb + " 30 0 6030 1 6 " + mac + " 02:00:00:00:00:01");
    run("pppoe add 20 0 6020 1 5 " + mac + " 02:00:00:00:00:01");
    run("gtp4 " + verb + " 6031 31 4 192.0.2.1 198.51.100.1 " + mac +
        " 1 02:00:00:00:00:01 2152 2152 " + std::to_string(round));
    run("portvrf add 31 1");
}

Bytes ip4(const std::string &src, const std::string &dst) {
    return ipv4({.src = src, .dst = dst}, udp(9, 53, pattern(24)));
}

Bytes sessionFrame(uint16_t id, const Bytes &ip) {
    Bytes pppoe = cat({{0x11, 0x00}, be16(id), be16(uint16_t(2 + ip.size())), be16(0x0021), ip});
    return ether(0x8864, pppoe);
}

Bytes gpdu(const Bytes &ip) {
    Bytes g = cat({{0x30, 0xff}, be16(uint16_t(ip.size())), be32(1), ip});
    return ether(0x0800, ipv4({.src = "198.51.100.1", .dst = "192.0.2.1", .fillL4 = false},
                              udp(2152, 2152, g)));
}

} // namespace

TEST(PppoeStress, PacketThreadsUseSessionsWhileTheCommandThreadChangesThem) {
    testhost::reset();
    testhost::startLibrary(kPorts, kCpu);
    host().capture = false;
    testhost::Context commands;
    configure(commands);
    // Contexts are built before the threads start: allocPack records every call.
    std::vector<testhost::Context> contexts(kPacketThreads);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    auto packets = [&](int t) {
        const Bytes frames[] = {sessionFrame(5, ip4("10.0.0.1", "10.1.0.9")),
                                sessionFrame(6, ip4("10.0.0.1", "10.1.0.9")),
                                sessionFrame(7, ip4("10.0.0.1", "10.1.0.9")),
                                ether(0x0800, ip4("10.1.0.1", "10.5.0.9")),
                                ether(0x0800, ip4("10.1.0.1", "10.6.0.9")),
                                ether(0x0800, ip4("10.1.0.1", "10.7.0.9")),
                                gpdu(ip4("10.7.0.1", "10.1.0.9"))};
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            contexts[size_t(t)].receive(t, frames[n % std::size(frames)]);
            n++;
        }
        received.fetch_add(n);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kPacketThreads; t++)
        threads.emplace_back(packets, t);
    // The reporter's session lines, on its own thread as in the host.
    FILE *saved = commandTx;
    commandTx = std::fopen("/dev/null", "w");
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            int entered = beginTableRead(); // as the reporter's cycle is
            table_walk(&pppoe_table, doStatRound_pppoe, 0);
            endTableRead(entered);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto until = Clock::now() + testhost::stressRunTime();
    for (int round = 0; Clock::now() < until; round++)
        churn(commands, round);
    stop = true;
    for (auto &th : threads)
        th.join();
    std::fclose(commandTx);
    commandTx = saved;

    EXPECT_GT(received.load(), 0u);
    // Session 5 of every receiving port carried its packets out of port 4.
    EXPECT_GT(ifaceStat[4]->packTx, 0u);
    for (int p = 0; p < kPacketThreads; p++) {
        EXPECT_GT(ifaceStat[p]->packPppoe, 0u) << p;
        EXPECT_GT(ifaceStat[p]->packIpv4, 0u) << p;
    }
    // Packets routed into the sessions of port 0 left there.
    EXPECT_GT(ifaceStat[0]->packTx, 0u);
}
