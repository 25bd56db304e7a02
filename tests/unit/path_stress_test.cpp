// The whole packet path against the command thread: packet threads route
// IPv4 frames, each through its own context, while the command thread adds
// and removes routes, neighbours, access-list rules, policers, translations,
// inspection sessions and policy rules, changes the options the path reads
// and arms frame tracing, and the reporter runs its cycles (policer refills,
// reports, traced frames) on a thread of its own. Labelled frames pop, swap
// and push through labels and labelled neighbours that change meanwhile;
// multicast flows, duplication and BIER labels, PolKA indexes, NSH hops and
// SRv6 routes change under their frames; one packet thread hands its frames
// over in bursts.
// Under the race checker, every shared field the path reads must be an
// atomic or a race the design accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bursts.h"
#include "frames.h"
#include "reporter.h"
#include "testhost.h"

using namespace frames;
using testhost::host;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kPorts = 8, kCpu = 7;
constexpr int kPacketThreads = 3;

// Ports 0-2 receive, port 4 is the stable next hop, port 5 the churned one.
void configure(testhost::Context &c) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    for (int p = 0; p < 3; p++)
        run("portvrf add " + std::to_string(p) + " 1");
    run("portvrf add 4 1");
    run("portvrf add 5 1");
    run("neigh4 add 100 10.4.0.2 02:00:00:00:04:02 1 02:00:00:00:04:01 4");
    run("route4 add 10.1.0.0/16 100 10.4.0.2 1");
    // Port 2's list permits everything at its end; rules before it come and go.
    run("inacl4 add 2 1000 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    run("inqos add 7 1000000 100");
    for (int p = 0; p < 3; p++)
        run("mplspack add " + std::to_string(p) + " 1");
    run("mylabel4 add 16 1");
    // Port 3 bridged in bridge 7: A behind it, B behind port 4, C comes and goes.
    run("portbridge add 3 7");
    run("bridgemac add 7 02:00:00:00:00:0a 3");
    run("bridgemac add 7 02:00:00:00:00:0b 4");
    // Replication and source routing: a flow of 232.1.1.1, duplication label
    // 503, BIER label 502, PolKA and NSH on ports 0-2, an SRv6 head end.
    run("myaddr4 add 232.0.0.0/8 0 1");
    run("mroute4 add 1 x 232.1.1.1 10.0.0.1 0 x 4 02:00:00:00:0a:01 01:00:5e:01:01:01");
    run("duplabel4 add 1 x 503 x x 100 40");
    run("bierlabel4 add 1 x 502 x x 100 41 15 0 0 0 0 0 0 0");
    for (int p = 0; p < 3; p++) {
        run("polkapoly add " + std::to_string(p) + " 4129");
        run("mpolkapoly add " + std::to_string(p) + " 4129");
        run("nshpack add " + std::to_string(p) + " 1");
    }
    run("polkaidx add 1 1 100");
    run("mpolkaidx add 1 1 100");
    run("nshnei add 100 255 100 100 254");
    run("srvroute4 add 10.7.0.0/16 100 x 1 2001:db8::7");
    // NAT selects the source port 1 flows; their translation comes and goes.
    run("natcfg4 add 1 10 permit 17 255 10.0.0.1 255.255.255.255 0.0.0.0 0.0.0.0 1 65535 0 0 0 0 "
        "0 0 0 0");
}

// One command-thread round: every change is undone by the next round's other half.
void churn(testhost::Context &c, int round) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    std::string verb = round % 2 == 0 ? "add" : "del";
    std::string seq = std::to_string(10 + round % 50);
    run("neigh4 " + verb + " 200 10.5.0.2 02:00:00:00:05:02 1 02:00:00:00:05:01 5");
    run("route4 " + verb + " 10.2." + std::to_string(round % 200) + ".0/24 200 10.5.0.2 1");
    run("route4 " + verb + " 10.3.0.0/16 200 10.5.0.2 1");
    run("inacl4 " + verb + " 2 " + seq + " permit 17 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 " +
        "0 0 0 0 0 0 0 0 0 0");
    run("inqos4 " + verb + " 2 7 " + seq + " permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 " +
        "0 0 0 0 0 0 0 0 0 0");
    run("ratein " + verb + " 1 100000 10");
    run("rateout " + verb + " 4 100000 10");
    run("ttlset4out add 4 " + std::to_string(round % 2 * 64));
    run("tcpmss4in add 0 " + std::to_string(round % 2 * 1200));
    run("sgtset " + verb + " 0 " + std::to_string(round % 100));
    // Labels and a labelled neighbour: removed and added, or overwritten in place.
    std::string n = std::to_string(round % 11);
    run("label4 " + verb + " 500 200 x 600");
    run("vpnlabel4 add 501 300 x 700 " + n);
    run("labsnei add 300 02:00:00:00:04:03 1 02:00:00:00:04:01 4 4 " + n + " 1 2 3 4 5 6 7 8 9 10");
    run("labroute4 " + verb + " 10.6.0.0/16 300 x 1 " + n);
    run("monitor " + verb + " 1 6 0 0 " + std::to_string(1 + round % 3) + " 64");
    // B overwritten in place, C behind a port or a pseudowire or gone, the bridged port rewritten.
    run("bridgemac add 7 02:00:00:00:00:0b 4");
    if (round % 3 == 2)
        run("bridgemac del 7 02:00:00:00:00:0c 0");
    else if (round % 3 == 1)
        run("bridgevpls add 7 02:00:00:00:00:0c 0 100 16 17");
    else
        run("bridgemac add 7 02:00:00:00:00:0c 5");
    run("portbridge add 3 7");
    // The flow's ingress moves between the receiving ports, its copies and
    // local flag come and go, other flows grow the VRF's table; labels lose
    // and regain copies and their local bits, BIER label 502 goes whole now
    // and then; indexes, hops and head-end routes change their neighbour.
    std::string flow = " 1 x 232.1.1.1 10.0.0.1 " + std::to_string(round % 3) + " x ";
    run("mroute4 " + verb + flow + "5 02:00:00:00:0a:02 01:00:5e:01:01:01");
    run("mneiroute4 " + verb + flow + "200");
    run("mlabroute4 " + verb + flow + "300 42");
    run("mlocal4 " + verb + flow.substr(0, flow.size() - 3)); // without the "x" behind the port
    run("mroute4 add 1 x 232.1." + std::to_string(round % 50) + ".2 10.0.0.1 0 x 4 " +
        "02:00:00:00:0a:01 01:00:5e:01:01:02");
    run("duplabel4 " + verb + " 1 x 503 x x 200 43");
    run("duplabloc4 " + verb + " 1 x 503");
    run("bierlabel4 " + verb + " 1 x 502 x x 200 44 240 0 0 0 0 0 0 0");
    run("bierlabloc4 " + std::string(round % 4 == 3 ? "del" : "add") +
        " 1 x 502 2147483648 0 0 0 0 0 0 0");
    run("bierlabel4 add 1 x 502 x x 100 41 15 0 0 0 0 0 0 0");
    run("polkaidx add 1 1 " + std::string(round % 2 ? "200" : "100"));
    run("mpolkaidx " + verb + " 2 1 200");
    run("nshnei add 100 255 " + std::string(round % 2 ? "200" : "100") + " 100 254");
    run("srvroute4 add 10.7.0.0/16 " + std::string(round % 2 ? "200" : "100") + " x 1 2001:db8::7");
    // Translations, sessions and policy rules: one hit by the frames, many
    // more that grow and shrink their tables under the packet threads.
    run("nattrns4 " + verb + " 1 17 10.0.0.1 1 10.1.0.9 53 192.0.2.1 1001 10.1.0.9 53");
    run("inspect4 " + verb + " 2 17 10.0.0.1 2 10.3.1.1 53");
    for (int k = 0; k < 8; k++) {
        std::string port = std::to_string((round * 8 + k) % 4000);
        run("nattrns4 " + verb + " 1 6 10.9." + std::to_string(k) + ".1 " + port + " 10.1.0.9 80 " +
            "192.0.2.2 " + port + " 10.1.0.9 80");
        run("inspect4 " + verb + " 2 6 10.9." + std::to_string(k) + ".1 " + port + " 10.0.0.1 80");
    }
    run("pbr4hop " + verb + " 1 0 100 " + seq + " permit 17 255 0.0.0.0 0.0.0.0 10.3.0.0 " +
        "255.255.0.0 0 0 0 0 0 0 0 0 0 0");
    run("flowspec4 " + verb + " 1 0 1000000 100 " + seq + " permit 17 255 0.0.0.0 0.0.0.0 " +
        "10.2.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0");
    // MACsec on the stable next hop's port, its keys rewritten in place every round.
    std::string key = std::string(32, "0123456789abcdef"[round % 16]);
    run("macsec add 4 35045 16 16 0 0 aes128cbc sha256 " + key + " " + key + " " +
        key.substr(0, 16) + " " + key.substr(0, 16) + " " + key + " " + key);
    // Tracing armed for all frames, for those a rule matches, and off.
    if (round % 3 == 0) run("trace add 64");
    if (round % 3 == 1)
        run("trace4 add 64 0 any 17 255 0.0.0.0 0.0.0.0 10.2.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0");
    if (round % 7 == 6) run("trace del");
}

Bytes frameTo(const std::string &dst, uint16_t sport) {
    return ether(0x0800, ipv4({.src = "10.0.0.1", .dst = dst}, udp(sport, 53, pattern(32))));
}

// IPv4 to `dst` under one label.
Bytes labelled(uint32_t label, const std::string &dst) {
    return ether(0x8847, mpls({{label}}, ipv4({.src = "10.0.0.1", .dst = dst}, udp(9, 53, {}))));
}

// IPv4 under a BIER label: the header's first word holds bit 0x80000000
// (the label's own, while it has them) and the low bits of its neighbours.
Bytes biered(uint32_t label, const std::string &dst) {
    Bytes bier = cat({{0x50, 0x30, 0, 0, 0, 4, 0, 1}, be32(0x800000ff), Bytes(28, 0)});
    return ether(0x8847, mpls({{label}},
                              cat({bier, ipv4({.src = "10.0.0.1", .dst = dst}, udp(9, 53, {}))})));
}

// The IP packet of `frame` under a PolKA header whose remainder is `r`
// (version 0 single path, else multipath).
Bytes polka(uint8_t version, uint8_t r, const Bytes &frame) {
    Bytes header = cat({{version, 64}, be16(0x0800), Bytes(15, 0), {r}});
    return ether(0x8842, cat({header, Bytes(frame.begin() + 14, frame.end())}));
}

// ... or under an NSH header of path `sp` and index `si` (MD type 2, no metadata).
Bytes nsh(uint32_t sp, uint8_t si, const Bytes &frame) {
    Bytes header = cat({{0x0F, 0xC2, 0x02, 0x01}, be32(sp << 8 | si)});
    return ether(0x894F, cat({header, Bytes(frame.begin() + 14, frame.end())}));
}

} // namespace

TEST(PathStress, PacketThreadsForwardWhileTheCommandThreadChangesEverything) {
    testhost::reset();
    testhost::startLibrary(kPorts, kCpu);
    host().capture = false;
    testhost::Context commands;
    configure(commands);
    // Contexts are built before the threads start: allocPack records every call.
    std::vector<testhost::Context> contexts(kPacketThreads);
    testhost::Context bridged;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    auto packets = [&](int t) {
        const Bytes frames[] = {frameTo("10.1.0.9", uint16_t(t)),
                                frameTo("10.2.7.9", 1),
                                frameTo("10.3.1.1", 2),
                                labelled(16, "10.6.0.1"),
                                labelled(500, "10.1.0.9"),
                                labelled(501, "10.1.0.9"),
                                frameTo("232.1.1.1", 3),
                                labelled(503, "10.1.0.9"),
                                biered(502, "10.1.0.9"),
                                polka(0, 1, frameTo("10.1.0.9", 4)),
                                polka(1, 3, frameTo("10.1.0.9", 5)),
                                nsh(100, 255, frameTo("10.1.0.9", 6)),
                                frameTo("10.7.0.1", 7)};
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            contexts[size_t(t)].receive(t, frames[n % std::size(frames)]);
            n++;
        }
        received.fetch_add(n);
    };
    // One more packet thread hands its frames over in bursts, from all receiving ports.
    constexpr int kBurst = 24;
    testhost::Context burstContext;
    testhost::Bursts burst(kBurst);
    std::atomic<uint64_t> burstFrames{0};
    auto bursts = [&] {
        const Bytes frames[] = {frameTo("10.1.0.9", 9), frameTo("10.2.7.9", 1),
                                frameTo("10.3.1.1", 2), frameTo("10.2.9.1", 3)};
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            burst.send(burstContext, frames, n, kPacketThreads);
            n += kBurst;
        }
        burstFrames.fetch_add(n);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kPacketThreads; t++)
        threads.emplace_back(packets, t);
    threads.emplace_back(bursts);
    // The bridged port: frames to the stable MAC and to the churned one.
    std::atomic<uint64_t> switched{0};
    threads.emplace_back([&] {
        const Bytes frames[] = {
            ether({.dst = mac("02:00:00:00:00:0b"), .src = mac("02:00:00:00:00:0a")}, 0x0800,
                  ipv4({}, udp(1, 2, pattern(16)))),
            ether({.dst = mac("02:00:00:00:00:0c"), .src = mac("02:00:00:00:00:0a")}, 0x0806,
                  pattern(28))};
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed))
            bridged.receive(3, frames[n++ % 2]);
        switched.fetch_add(n);
    });
    // The reporter on its own thread as in the host, its cycles without the 100 ms sleep.
    commandTx = std::fopen("/dev/null", "w");
    reporterThread = true;
    std::thread([] { doStatLoop(); }).detach();
    auto until = Clock::now() + testhost::stressRunTime();
    for (int round = 0; Clock::now() < until; round++)
        churn(commands, round);
    stop = true;
    for (auto &th : threads)
        th.join();
    stopReporter.store(true);
    while (!reporterParked.load())
        realSleep(1000);

    EXPECT_GT(received.load(), 0u);
    EXPECT_GT(burstFrames.load(), 0u);
    for (unsigned char *b : burst.bufs) {
        EXPECT_NE(b, nullptr) << "the host kept no buffer";
        std::free(b);
    }
    // Frames to the stable route left through port 4 on every receiving port.
    EXPECT_GT(ifaceStat[4]->packTx, 0u);
    for (int p = 0; p < kPacketThreads; p++) {
        EXPECT_GT(ifaceStat[p]->packIpv4, 0u) << p;
        EXPECT_GT(ifaceStat[p]->packMpls, 0u) << p;
    }
    // Bridged frames were counted from A, whose entry only moved with its table
    // (counts made in arrays still waiting to be freed are not folded in yet).
    EXPECT_GT(switched.load(), 0u);
    const int32_t macA[3] = {7, 0x0000000a, 0x0200};
    auto *a = static_cast<bridge_entry *>(hasht_find(&bridge_table, macA));
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->packRx, switched.load() / 2);
    // Port 1's frames were mirrored to port 6.
    EXPECT_GT(ifaceStat[6]->packTx, 0u);
    // The last MACsec configuration protects what leaves port 4 (each one restarts its counters).
    testhost::command(commands, "rateout del 4 0 0");
    host().capture = true;
    contexts[0].receive(0, frameTo("10.1.0.9", 0));
    ASSERT_FALSE(host().sent.empty());
    EXPECT_EQ(host().sent.back().port, 4);
    EXPECT_EQ(get16(host().sent.back().bytes, 12), 0x88E5);
}
