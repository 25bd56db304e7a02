// Frame tracing as the control plane sees it: "trace" lines in, frames in,
// and within the next reporter cycle the trace lines of each traced frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "frames.h"
#include "reporter.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;

namespace {

constexpr int32_t kIn = 1, kCpu = 4;

Bytes udp4(const std::string &dst, uint8_t ttl = 64) {
    return frames::ether(0x0800, frames::ipv4({.dst = dst, .ttl = ttl}, frames::udp(1, 2, {})));
}

std::string hexOf(const Bytes &frame) { return testhost::toHex(frame); }

// Runs one reporter cycle after `lines` and `frames` (port 1) in a child with
// five ports (port 4 the CPU port) and the routed ports' configuration: what
// that cycle sent. With `burst` the frames arrive in one processDataBurst call.
std::string traced(const std::vector<std::string> &lines, const std::vector<Bytes> &frames,
                   int32_t budget = 10, bool burst = false) {
    ReporterRun run = runReporter(1, [&](int) {
        testhost::Context c;
        for (const std::string &l : testhost::kRoutedPortsConfig)
            testhost::command(c, l);
        testhost::command(c, "route4 add 10.8.0.0/16 6000 10.2.0.9 1");
        for (const std::string &l : lines)
            testhost::command(c, l);
        if (burst) {
            punts = budget;
            size_t n = frames.size();
            std::vector<unsigned char *> bufs(n);
            std::vector<void *> handles(n);
            std::vector<int32_t> lens(n), ports(n, kIn);
            for (size_t i = 0; i < n; i++) {
                allocPack(&handles[i], &bufs[i], VANTL_BUFSIZE, c.ctx.hostArg);
                std::memcpy(bufs[i] + VANTL_HEADROOM, frames[i].data(), frames[i].size());
                lens[i] = int32_t(frames[i].size());
            }
            processDataBurst(&c.ctx, int32_t(n), bufs.data(), handles.data(), lens.data(),
                             ports.data());
            return; // buffers the host did not take end with the child
        }
        for (const Bytes &f : frames) {
            punts = budget; // the cycle's budget, as the reporter left it
            c.receive(kIn, f);
        }
    });
    EXPECT_EQ(run.status, 0);
    std::string all;
    for (const std::string &f : run.flushes)
        all += f;
    return all;
}

class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(5, kCpu);
        printCmds = 0;
    }
};

} // namespace

TEST_F(Trace, RoutedDroppedAndPuntedFramesWithTheirStepsAndExits) {
    Bytes routed = udp4("10.9.1.1"), dropped = udp4("10.8.0.1"), punted = udp4("172.16.0.1");
    std::string out = traced({"trace add 3"}, {routed, dropped, punted, routed});
    EXPECT_EQ(out, "trace_frame 0 1 42 " + hexOf(routed) +
                       "\r\n"
                       "trace_step 0 1 pass received port 1 ethertype 0x0800\r\n"
                       "trace_step 0 2 record port 1 mode 1 vrf 1\r\n"
                       "trace_step 0 3 route4 vrf 1 dst 10.9.1.1 prefix 10.9.0.0/16 kind 1 "
                       "nexthop 5000\r\n"
                       "trace_step 0 4 neighbour 5000 port 2 aclport 2\r\n"
                       "trace_step 0 5 transmit port 2\r\n"
                       "trace_exit 0 sent 2 -\r\n"
                       "trace_frame 1 1 42 " +
                       hexOf(dropped) +
                       "\r\n"
                       "trace_step 1 1 pass received port 1 ethertype 0x0800\r\n"
                       "trace_step 1 2 record port 1 mode 1 vrf 1\r\n"
                       "trace_step 1 3 route4 vrf 1 dst 10.8.0.1 prefix 10.8.0.0/16 kind 1 "
                       "nexthop 6000\r\n"
                       "trace_step 1 4 neighbour 6000 none\r\n"
                       "trace_step 1 5 site 109 ipv4_no_neighbour\r\n"
                       "trace_exit 1 dropped 109 ipv4_no_neighbour\r\n"
                       "trace_frame 2 1 42 " +
                       hexOf(punted) +
                       "\r\n"
                       "trace_step 2 1 pass received port 1 ethertype 0x0800\r\n"
                       "trace_step 2 2 record port 1 mode 1 vrf 1\r\n"
                       "trace_step 2 3 route4 vrf 1 dst 172.16.0.1 none\r\n"
                       "trace_step 2 4 site 112 ipv4_no_route\r\n"
                       "trace_step 2 5 transmit port 4\r\n"
                       "trace_exit 2 punted 112 ipv4_no_route\r\n");
}

// A subinterface's frame passes the loop twice; a punt without budget ends
// at the spent budget; the frames after the armed count are not traced.
TEST_F(Trace, PassesOfASubinterfaceAndAPuntWithoutBudget) {
    Bytes tagged = frames::ether({.vlans = {10}}, 0x0800,
                                 frames::ipv4({.dst = "172.16.0.1"}, frames::udp(1, 2, {})));
    std::string out =
        traced({"portvlan add 200 1 10", "portvrf add 200 1", "trace add 1"}, {tagged, tagged}, -1);
    EXPECT_EQ(out, "trace_frame 0 1 46 " + hexOf(tagged) +
                       "\r\n"
                       "trace_step 0 1 pass received port 1 ethertype 0x8100\r\n"
                       "trace_step 0 2 record port 1 mode 1 vrf 1\r\n"
                       "trace_step 0 3 pass layer port 200 ethertype 0x0800\r\n"
                       "trace_step 0 4 record port 200 mode 1 vrf 1\r\n"
                       "trace_step 0 5 route4 vrf 1 dst 172.16.0.1 none\r\n"
                       "trace_step 0 6 site 112 ipv4_no_route\r\n"
                       "trace_step 0 7 site 2 punt_budget_exhausted\r\n"
                       "trace_exit 0 dropped 2 punt_budget_exhausted\r\n");
}

// "trace4" keeps only frames whose key the rule matches, up to its count.
TEST_F(Trace, RuleChoosesTheFramesTraced) {
    Bytes routed = udp4("10.9.1.1"), dropped = udp4("10.8.0.1"), other = udp4("10.8.0.2");
    std::string out =
        traced({"trace4 add 1 0 any 0 0 0.0.0.0 0.0.0.0 10.8.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0"},
               {routed, dropped, other});
    EXPECT_TRUE(out.starts_with("trace_frame 0 1 42 " + hexOf(dropped) + "\r\n")) << out;
    EXPECT_NE(out.find("trace_exit 0 dropped 109 ipv4_no_neighbour\r\n"), std::string::npos);
    EXPECT_EQ(out.find("trace_frame 1 "), std::string::npos) << out;
}

// Frames handed over in a burst are traced as those handed over one by one.
TEST_F(Trace, BurstFramesAreTracedAsSingleOnes) {
    std::vector<Bytes> frames = {udp4("10.9.1.1"), udp4("10.8.0.1"), udp4("172.16.0.1")};
    std::string single = traced({"trace add 3"}, frames);
    EXPECT_NE(single.find("trace_exit 2 "), std::string::npos) << single;
    EXPECT_EQ(traced({"trace add 3"}, frames, 10, true), single);
}

// A rule's family is the packet's: an IPv6 payload of a PolKA header that ends
// here, punted for its hop limit before any route lookup, is IPv6 to the
// filter (an all-matching IPv4 rule takes nothing, the IPv6 one takes it).
TEST_F(Trace, ARuleMatchesByThePacketsFamily) {
    Bytes v6 = frames::ipv6({.hop = 1}, frames::udp(1, 2, {}));
    Bytes id(16, 0); // remainder 0 at any node: the payload is this router's
    Bytes frame = frames::ether(0x8842, frames::cat({{0, 64}, frames::be16(0x86DD), id, v6}));
    const std::string any = " 0 0 0 0 0 0 0 0 0 0";
    std::string by4 = traced({"polkapoly add 1 4129",
                              "trace4 add 1 1 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0" + any},
                             {frame});
    EXPECT_EQ(by4, "");
    std::string by6 =
        traced({"polkapoly add 1 4129", "trace6 add 1 1 permit 0 0 :: :: :: ::" + any}, {frame});
    EXPECT_TRUE(by6.starts_with("trace_frame 0 1 ")) << by6;
    EXPECT_NE(by6.find("trace_exit 0 punted "), std::string::npos) << by6;
}

// Disarmed (or after "trace del"), nothing is traced and nothing is sent.
TEST_F(Trace, NothingWithoutTraceOrAfterDel) {
    Bytes routed = udp4("10.9.1.1");
    EXPECT_EQ(traced({}, {routed}), "");
    EXPECT_EQ(traced({"trace add 5", "trace del"}, {routed}), "");
}
