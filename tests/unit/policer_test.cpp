// Policers and QoS: the rate conversion, the budget of a cycle as frames see
// it at each metering place, and the QoS lists' rule counters.
#include <gtest/gtest.h>

#include <cmath>

#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using vantl::Drop;

namespace {

constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

int32_t sites(Drop d) { return dropStat[int32_t(d)]; }

// What the reporter does at the start of every 100 ms cycle.
void refill() {
    table_walk(
        &policer_table,
        [](void *e, int32_t) {
            auto *p = static_cast<policer_entry *>(e);
            p->tokens = p->rate;
        },
        0);
}

policer_entry *policer(int32_t dir, int32_t meter) {
    const int32_t key[3] = {0, dir, meter};
    return static_cast<policer_entry *>(hasht_find(&policer_table, key));
}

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
    for (const char *interval : {"0", "", "ms", "nan", "-0"}) {
        int64_t rate = -7;
        EXPECT_EQ(readRate("1000", interval, &rate), 1) << interval;
        EXPECT_EQ(rate, -7) << interval;
    }
}

class Policing : public ::testing::Test {
  protected:
    testhost::Context c;
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(5, kCpu);
        punts = 100;
    }
    void run(const std::string &line) { testhost::command(c, line); }
};

TEST_F(Policing, ZeroIntervalIsRefusedAndChangesNothing) {
    run("ratein add 2 1000 10");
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
    EXPECT_EQ(rec->rateout, 2);
    run("outqos del 7");
    run("rateout del 2");
    EXPECT_EQ(policer(POLICER_OUTQOS, 7), nullptr);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2), nullptr);
    EXPECT_EQ(rec->rateout, 0);
}

// The output stage of a port with "rateout", as send2subif runs it.
int outputStage(testhost::Context &c, int32_t port, int32_t payload) {
    int32_t start = VANTL_HEADROOM + 12, end = 14 + payload, type = 0x0800;
    c.ctx.sgt = 0;
    return macsec_apply(&c.ctx, port, &start, &end, &type);
}

TEST_F(Policing, BudgetPassesUntilSpentThenDrops) {
    run("rateout add 2 3000 100");
    // A new policer passes nothing before its first refill.
    EXPECT_EQ(outputStage(c, kOut, 98), 1);
    refill();
    // 100 bytes from the ethertype on: 30 frames spend the budget exactly.
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(outputStage(c, kOut, 98), 0) << i;
    EXPECT_EQ(outputStage(c, kOut, 98), 1);
    refill();
    EXPECT_EQ(outputStage(c, kOut, 98), 0);
}

TEST_F(Policing, OneLargeFrameOvershootsTheLastByte) {
    run("rateout add 2 1 100");
    refill();
    EXPECT_EQ(outputStage(c, kOut, 1498), 0);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 1 - 1500);
    EXPECT_EQ(outputStage(c, kOut, 1), 1);
    // The refill forgives the debt.
    refill();
    EXPECT_EQ(outputStage(c, kOut, 1), 0);
}

TEST_F(Policing, CpuInjectedFramesAreNeverMetered) {
    run("rateout add 2 1 100");
    const int32_t before = sites(Drop::rateout_exceeded);
    Bytes frame = frames::cat({frames::be32(kOut), frames::ether(0x0800, Bytes(46))});
    for (int i = 0; i < 3; i++)
        c.receive(kCpu, frame);
    EXPECT_EQ(testhost::host().sent.size(), 3u);
    EXPECT_EQ(sites(Drop::rateout_exceeded), before);
    EXPECT_EQ(policer(POLICER_RATEOUT, 2)->tokens, 0);
}

} // namespace
