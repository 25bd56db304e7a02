// Policers and QoS: the rate conversion, the budget of a cycle as frames see
// it at each metering place, and the QoS lists' rule counters.
#include <gtest/gtest.h>

#include <thread>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using vantl::Drop;

namespace {

// Frames under test arrive on port 1 and are routed out of port 2. Port 4 receives the punts and
// can inject frames that carry their egress port in front.
constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

// A running total per drop site, so the tests below read it before the traffic and compare the
// difference.
int32_t sites(Drop d) { return dropStat[int32_t(d)]; }

// The reporter's refill at the start of every 100 ms cycle.
void refill() { table_walk(&policer_table, doStatRound_policer, 0); }

// The key order is 0, kind, meter, and the result is null while no such policer exists. The
// pointer is to the live entry, so tokens read through it follow the traffic.
policer_entry *policer(int32_t dir, int32_t meter) {
    const int32_t key[3] = {0, dir, meter};
    return static_cast<policer_entry *>(hasht_find(&policer_table, key));
}

// The rate is bytes times 100 divided by the interval in milliseconds, the budget of one 100 ms
// cycle: 1 byte per 3 ms gives 33.3, stored as 33. The order of the roundings shows in the
// results: 16777217 loses its last unit in the step to single precision, and 0.999999999 becomes 1
// there, where truncating the double would give 0.
TEST(RateConversion, DoubleThenSingleThenTruncated) {
    struct Case {
        const char *bytes, *interval;
        int64_t rate;
    } cases[] = {
        {"1000", "10", 10000},                                    // ten times B per 100 ms
        {"1000", "100", 1000},     {"1", "3", 33},                // truncated toward zero
        {"-1", "3", -33},          {"16777217", "100", 16777216}, // 2^24 + 1 is not a float
        {"0.999999999", "100", 1}, // the float rounds up to 1 before truncation
        {"1e30", "1", INT64_MAX},  // saturated: no 64-bit value
        {"-1e30", "1", INT64_MIN}, {"inf", "5", INT64_MAX},
        {"125000", "1e9", 0},
    };
    for (const auto &c : cases) {
        int64_t rate = -7;
        EXPECT_EQ(readRate(c.bytes, c.interval, &rate), 0) << c.bytes << "/" << c.interval;
        EXPECT_EQ(rate, c.rate) << c.bytes << "/" << c.interval;
    }
    // An interval that is zero, not a number or not parsable returns 1 and must leave the output
    // alone; the -7 put in beforehand would reveal a write.
    for (const char *interval : {"0", "", "ms", "nan", "-0"}) {
        int64_t rate = -7;
        EXPECT_EQ(readRate("1000", interval, &rate), 1) << interval;
        EXPECT_EQ(rate, -7) << interval;
    }
}

class Policing : public testhost::FivePorts {};

TEST_F(Policing, ZeroIntervalIsRefusedAndChangesNothing) {
    run("ratein add 2 1000 10");
    // Same key as the line before, so a refused command must keep the earlier rate: 1000 * 100 /
    // 10 = 10000.
    run("ratein add 2 5000 0");
    run("inqos add 7 1000 abc");
    run("rateout add 3 1000 0");
    ASSERT_NE(policer(POLICER_RATEIN, 2), nullptr);
    EXPECT_EQ(policer(POLICER_RATEIN, 2)->rate, 10000);
    EXPECT_EQ(policer(POLICER_INQOS, 7), nullptr);
    EXPECT_EQ(policer(POLICER_RATEOUT, 3), nullptr);
    // The refused rateout did not create the port record or turn metering on.
    const int32_t port = 3;
    EXPECT_EQ(hasht_find(&port2vrf_table, &port), nullptr);
}

// Inbound and outbound QoS both use meter 7 here and keep separate rates, because the kind is part
// of the key.
TEST_F(Policing, CommandsKeyPolicersByKindAndMeter) {
    run("inqos add 7 1500 100");
    run("outqos add 7 3000 100");
    run("rateout add 2 100 1");
    ASSERT_NE(policer(POLICER_INQOS, 7), nullptr);
    EXPECT_EQ(policer(POLICER_INQOS, 7)->rate, 1500);
    EXPECT_EQ(policer(POLICER_OUTQOS, 7)->rate, 3000);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->rate, 10000);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 0);
    auto *rec = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &kOut));
    ASSERT_NE(rec, nullptr);
    // The port record holds the number of its output meter, here the port's own number, and goes
    // back to 0 when the policer is deleted. The record itself outlives the policer.
    EXPECT_EQ(rec->rateout, 2);
    run("outqos del 7");
    run("rateout del 2");
    EXPECT_EQ(policer(POLICER_OUTQOS, 7), nullptr);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2), nullptr);
    EXPECT_EQ(rec->rateout, 0);
}

TEST_F(Policing, CpuInjectedFramesAreNeverMetered) {
    run("rateout add 2 1 100");
    const int32_t before = sites(Drop::rateout_exceeded);
    // On the CPU port a frame starts with its egress port as four big-endian bytes, then the
    // Ethernet frame. No refill has run, so a metered frame would be dropped here.
    Bytes frame = frames::cat({frames::be32(kOut), frames::ether(0x0800, Bytes(46))});
    for (int i = 0; i < 3; i++)
        c.receive(kCpu, frame);
    EXPECT_EQ(testhost::host().sent.size(), 3u);
    EXPECT_EQ(sites(Drop::rateout_exceeded), before);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 0);
}

// ---- metering on the forwarding path ------------------------------------------

Bytes udp4(size_t data = 8, uint16_t dport = 53) {
    // The IP length is `data` + 28 (20 IP, 8 UDP). Input meters charge that length; output meters
    // add the 2 bytes of the ethertype, so 72 bytes of data cost 100 on input and 102 on output.
    return frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1000, dport, frames::pattern(data))));
}

// Ports 1 and 2 routed in VRF 1; neighbour 5000 behind port 2 carries 10.9.0.0/16.
class Metering : public Policing {
  protected:
    void SetUp() override {
        Policing::SetUp();
        run("portvrf add 1 1");
        run("portvrf add 2 1");
        run("neigh4 add 5000 10.2.0.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2");
        run("route4 add 10.9.0.0/16 5000 10.2.0.2 1");
    }
    // How many of `n` copies of `frame` received on port 1 left port 2.
    int passed(const Bytes &frame, int n = 1) {
        int out = 0;
        for (int i = 0; i < n; i++) {
            // Cleared for each copy, so after the call the list holds only what the last copy
            // caused. Punts to the CPU port do not count as passed.
            testhost::host().sent.clear();
            c.receive(kIn, frame);
            for (auto &s : testhost::host().sent)
                out += s.port == kOut;
        }
        return out;
    }
    // `list` selects the record's inbound or outbound QoS list. The port record and the rule must
    // already exist, since both lookups are dereferenced directly.
    const acl4_entry &qosRule(int32_t port, sorted_table port2vrf_entry::*list, int32_t seq) {
        auto *rec = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &port));
        return *static_cast<acl4_entry *>(hasht_find(&(rec->*list), &seq));
    }
};

TEST_F(Metering, PortInputRateMetersEveryFrameFromItsEthertypeOn) {
    Bytes frame = udp4(72);     // 100 bytes after the ethertype field
    run("ratein add 1 100 10"); // 1000 bytes per 100 ms
    EXPECT_EQ(passed(frame), 0) << "nothing before the first refill";
    refill();
    // Read after the frame that found an empty budget, as that one is a drop too. Of the next 12,
    // ten use up 1000 bytes and two are dropped.
    int32_t before = sites(Drop::ratein_exceeded);
    uint64_t dropped = ifaceStat[kIn]->packDr;
    EXPECT_EQ(passed(frame, 12), 10);
    EXPECT_EQ(sites(Drop::ratein_exceeded), before + 2);
    EXPECT_EQ(ifaceStat[kIn]->packDr, dropped + 2);
    // ARP is metered too: the budget is spent, so it is dropped, not punted.
    testhost::host().sent.clear();
    c.receive(kIn, frames::ether(0x0806, Bytes(28)));
    EXPECT_TRUE(testhost::host().sent.empty());
    // No refill follows, so the three frames pass because metering is off, not because the budget
    // is back.
    run("ratein del 1");
    EXPECT_EQ(passed(frame, 3), 3);
}

TEST_F(Metering, InboundQosMetersPermitRulesAndPassesTheRest) {
    // Port 1, meter 7, sequence 10: UDP to port 53 only. The next rule denies all other UDP and
    // names meter 8, which is never created, so a deny match cannot be consulting its meter.
    run("inqos4 add 1 7 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0");
    run("inqos4 add 1 8 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    Bytes dns = udp4(22), other = udp4(22, 54); // IP length 50
    int32_t before = sites(Drop::qos_in_no_meter);
    EXPECT_EQ(passed(dns), 0) << "meter 7 does not exist";
    EXPECT_EQ(sites(Drop::qos_in_no_meter), before + 1);
    run("inqos add 7 100 100");
    refill();
    EXPECT_EQ(passed(dns, 3), 2);
    EXPECT_EQ(passed(other, 5), 5) << "the deny rule passes unmetered";
    // A rule counts its matches whatever the meter decides: one packet without a meter, two passed
    // and one over the budget.
    EXPECT_EQ(qosRule(kIn, &port2vrf_entry::inqos4, 10).pack, 4u);
    EXPECT_EQ(qosRule(kIn, &port2vrf_entry::inqos4, 10).byte, 4u * 50);
    EXPECT_EQ(qosRule(kIn, &port2vrf_entry::inqos4, 20).pack, 5u);
    EXPECT_EQ(passed(dns), 0) << "the budget is spent";
    EXPECT_EQ(passed(frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1", .proto = 6},
                                                        frames::tcp(1, 2, 0x10, {})))),
              1)
        << "no matching rule: unmetered";
}

TEST_F(Metering, OutboundQosCountsTheEthertype) {
    run("outqos4 add 2 9 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    run("outqos add 9 1 100");
    refill();
    EXPECT_EQ(passed(udp4(22)), 1);
    // One remaining byte is enough to let a packet through, which is then charged in full: 50 of
    // IP plus 2 of ethertype leave -51.
    EXPECT_EQ(policer(POLICER_OUTQOS, 9)->tokens, 1 - (50 + 2));
    EXPECT_EQ(qosRule(kOut, &port2vrf_entry::outqos4, 10).byte, 52u);
    int32_t before = sites(Drop::qos_out_exceeded);
    EXPECT_EQ(passed(udp4(22)), 0);
    EXPECT_EQ(sites(Drop::qos_out_exceeded), before + 1);
}

TEST_F(Metering, QosListsPuntFragmentsWithinTheBudget) {
    run("inqos4 add 1 7 10 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    Bytes fragment = frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1", .fragment = 0x2000}, frames::udp(1, 2, {})));
    // A value of 0 still allows one rate-limited punt. The first fragment takes it, and the second
    // is not forwarded either.
    punts = 0;
    testhost::host().sent.clear();
    c.receive(kIn, fragment);
    ASSERT_EQ(testhost::host().sent.size(), 1u);
    EXPECT_EQ(testhost::host().sent[0].port, kCpu);
    EXPECT_EQ(passed(fragment), 0);
    // Fragments leave before the rules are walked, so even this match-all rule counts nothing.
    EXPECT_EQ(qosRule(kIn, &port2vrf_entry::inqos4, 10).pack, 0u);
}

TEST_F(Metering, OutputRatePassesUntilTheBudgetIsSpent) {
    run("rateout add 2 3000 100");
    Bytes frame = udp4(70); // 100 bytes from the ethertype on
    EXPECT_EQ(passed(frame), 0) << "a new policer passes nothing before its first refill";
    refill();
    EXPECT_EQ(passed(frame, 31), 30);
    // Thirty frames of 100 bytes use exactly 3000. The 31st is dropped without being charged, or
    // the balance would be negative.
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 0);
    refill();
    EXPECT_EQ(passed(frame), 1);
}

TEST_F(Metering, OneLargePacketOvershootsTheLastByte) {
    run("rateout add 2 1 100");
    refill();
    EXPECT_EQ(passed(udp4(1472)), 1); // 1500-byte IP packet, 1502 bytes metered
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 1 - 1502);
    int32_t before = sites(Drop::rateout_exceeded);
    EXPECT_EQ(passed(udp4(1)), 0);
    EXPECT_EQ(sites(Drop::rateout_exceeded), before + 1);
    // The refill sets the balance to the rate; adding 1 to -1501 would leave the port blocked.
    refill(); // the debt is forgiven
    EXPECT_EQ(passed(udp4(1)), 1);
}

// Packet threads spend one budget together: no decrement is lost, and at
// most one frame per other thread passes on the last budget.
TEST_F(Metering, ThreadsShareOneBudget) {
    run("ratein add 1 10000 100");
    Bytes frame = udp4(72); // 100 bytes from the ethertype on
    constexpr int kThreads = 4;
    for (int cycle = 0; cycle < 3; cycle++) {
        // Runs before the threads start, so each cycle spends exactly one budget of 100 frames
        // while 800 are offered.
        refill();
        std::vector<std::thread> threads;
        size_t sentBefore = testhost::host().sentCount;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                // Each thread receives through its own context; the policer is what they share.
                testhost::Context mine;
                for (int i = 0; i < 200; i++)
                    mine.receive(kIn, frame);
            });
        for (auto &t : threads)
            t.join();
        size_t passed = testhost::host().sentCount - sentBefore;
        // Fewer than 100 would mean budget charged without a frame passing. Each of the three
        // other threads may have seen a positive balance just before the last charge, hence at
        // most 103; lost decrements would let more through.
        EXPECT_GE(passed, 100u) << cycle;
        EXPECT_LE(passed, 100u + kThreads - 1) << cycle;
    }
}

} // namespace
