// The CPU-port exchange as the control plane sees it: injected frames leave
// the named port without their port word, punted frames arrive with the
// ingress port in front, and the rate-limited punt keeps to its budget.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dataplane.h"

using frames::Bytes;
using testhost::host;

namespace {

struct Punt : testhost::Dataplane {
    static Bytes arp() { return frames::ether(0x0806, frames::pattern(28, 0x40)); }
    // Adds packets and bytes together, so the result only means something when compared with zero.
    static uint64_t txTotal() {
        uint64_t n = 0;
        for (int32_t p = 0; p < dataPorts; p++)
            n += ifaceStat[p]->packTx + ifaceStat[p]->byteTx;
        return n;
    }
    // Sums the whole of dropStat; compared with the counts a test expects, it shows that no other
    // reason was counted.
    static int32_t siteHits() {
        int32_t n = 0;
        for (int32_t v : dropStat)
            n += v;
        return n;
    }
};

// Frames from the CPU port by length: the port word and MAC pair and
// ethertype (18 bytes) are the least that can leave.
struct InjectCase {
    // Whole frame as received, port word included: 4 + 12 + 2 = 18 is the first length sent, 17 is
    // one byte short.
    size_t length;
    bool sent;
};

struct Injection : Punt, ::testing::WithParamInterface<InjectCase> {};

} // namespace

TEST_P(Injection, LeavesTheNamedPortWithoutItsPortWordOrIsDroppedWhenShort) {
    auto [length, sent] = GetParam();
    // The size is unsigned, so length - 4 would wrap to a huge value below 4; the resize then cuts
    // into the port word, down to nothing for length 0.
    Bytes frame = frames::cat({frames::be32(2), frames::pattern(length > 4 ? length - 4 : 0, 1)});
    frame.resize(length);
    c->receive(kCpu, frame);
    EXPECT_EQ(ifaceStat[kCpu]->packRx, 1u);
    // Reception counts the port word and also counts frames dropped later; a frame of 18 bytes
    // shows 18 here and 14 in byteTx.
    EXPECT_EQ(ifaceStat[kCpu]->byteRx, length);
    if (sent) {
        ASSERT_EQ(host().sent.size(), 1u);
        EXPECT_EQ(host().sent[0].port, 2);
        EXPECT_EQ(host().sent[0].bytes, Bytes(frame.begin() + 4, frame.end()));
        EXPECT_EQ(ifaceStat[2]->packTx, 1u);
        EXPECT_EQ(ifaceStat[2]->byteTx, length - 4);
        EXPECT_EQ(siteHits(), 0);
    } else {
        EXPECT_TRUE(host().sent.empty());
        EXPECT_EQ(txTotal(), 0u);
        EXPECT_EQ(hits(vantl::Drop::cpu_frame_short), 1);
        EXPECT_EQ(ifaceStat[kCpu]->packDr, 1u);
    }
}

// The lengths become the test names, so each may appear only once.
INSTANTIATE_TEST_SUITE_P(Lengths, Injection,
                         ::testing::Values(InjectCase{0, false}, InjectCase{4, false},
                                           InjectCase{17, false}, InjectCase{18, true},
                                           InjectCase{19, true}, InjectCase{1518, true}),
                         [](const auto &info) { return "L" + std::to_string(info.param.length); });

TEST_F(Punt, InjectionToAPortOutsideTheDataPortsSendsNothing) {
    // The first index past the ports, a larger one, and two values that turn negative when read as
    // int32_t.
    for (uint32_t port : {uint32_t(kPorts), 127u, 0xffffffffu, 0x80000000u}) {
        c->receive(kCpu, frames::cat({frames::be32(port), arp()}));
        EXPECT_TRUE(host().sent.empty()) << port;
    }
    EXPECT_EQ(txTotal(), 0u);
    // Unlike a short frame, a bad port number counts at no drop reason.
    EXPECT_EQ(siteHits(), 0);
}

TEST_F(Punt, PuntedFrameCarriesIngressPortMacPairTypeAndPayload) {
    Bytes frame = arp();
    c->receive(3, frame);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, kCpu);
    // 40 hex digits are 20 bytes: port word, two MACs, ethertype and the first two payload bytes.
    // The literal pins the layout without relying on puntOf.
    EXPECT_EQ(testhost::toHex(host().sent[0].bytes).substr(0, 40), "00000003"
                                                                   "00000000000d"
                                                                   "000000000005"
                                                                   "0806"
                                                                   "4041");
    EXPECT_EQ(host().sent[0].bytes, puntOf(3, frame));
    EXPECT_EQ(ifaceStat[kCpu]->packTx, 1u);
    // 14 + 28 = 42 bytes came in, 46 leave.
    EXPECT_EQ(ifaceStat[kCpu]->byteTx, frame.size() + 4);
    // A punt counts at its reason but is no drop on the ingress port.
    EXPECT_EQ(ifaceStat[3]->packDr, 0u);
    EXPECT_EQ(hits(vantl::Drop::ingress_arp), 1);
}

TEST_F(Punt, CpuPortOutsideTheDataPortsMakesPuntsSendNothing) {
    for (int32_t cpu : {kPorts, kPorts + 1, -1}) {
        start(kPorts, cpu);
        c->receive(3, arp());
        // Budget must be left here, or the frame would end as a budget drop and raise packDr on
        // port 3.
        punts = 10;
        c->receive(3, frames::ether(0x9000, frames::pattern(46)));
        EXPECT_TRUE(host().sent.empty()) << cpu;
        EXPECT_EQ(txTotal(), 0u) << cpu;
        EXPECT_EQ(hits(vantl::Drop::ingress_arp), 1) << cpu; // the reason is still counted
        EXPECT_EQ(ifaceStat[3]->packDr, 0u) << cpu;
        // Each round expects a count of exactly 1, so it is cleared before the next.
        dropStat[int32_t(vantl::Drop::ingress_arp)] = 0;
    }
}

TEST_F(Punt, ElevenOfTwentyRateLimitedPuntsLeaveInOneBudgetPeriod) {
    Bytes frame = frames::ether(0x9000, frames::pattern(46, 3)); // no handler for 0x9000
    punts = 10;
    for (int i = 0; i < 20; i++)
        c->receive(2, frame);
    // A punt still passes at budget 0: the values 10 down to 0 give eleven, and the counter ends
    // at -1.
    ASSERT_EQ(host().sent.size(), 11u);
    for (const auto &s : host().sent) {
        EXPECT_EQ(s.port, kCpu);
        EXPECT_EQ(s.bytes, puntOf(2, frame));
    }
    EXPECT_EQ(ifaceStat[kCpu]->packTx, 11u);
    EXPECT_EQ(ifaceStat[2]->packDr, 9u);
    // 9 * 46 = 414 bytes.
    EXPECT_EQ(ifaceStat[2]->byteDr, 9 * (frame.size() - 14)); // from behind the ethertype
    // Each frame counts at its reason, the nine not sent also at the spent budget.
    EXPECT_EQ(hits(vantl::Drop::ingress_unknown_ethertype), 20);
    EXPECT_EQ(hits(vantl::Drop::punt_budget_exhausted), 9);
    EXPECT_EQ(siteHits(), 29);
    EXPECT_EQ(punts, -1);

    punts = 10; // the next period
    c->receive(2, frame);
    EXPECT_EQ(host().sent.size(), 12u);
}

TEST_F(Punt, BudgetIsSharedByAllPacketThreads) {
    Bytes frame = frames::ether(0x9000, frames::pattern(46, 3));
    punts = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // Each thread has its own context; the budget and the counters are shared.
            testhost::Context own;
            for (int i = 0; i < 50; i++)
                own.receive(2, frame);
        });
    // The threads hold frame by reference, and the totals are final only after all have ended.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(host().sentCount, 11u);
    // 4 * 50 = 200 frames less the 11 sent.
    EXPECT_EQ(ifaceStat[2]->packDr, 189u);
    EXPECT_EQ(ifaceStat[2]->packRx, 200u);
}
