// Stateful inspection as the peers and the control plane see it: sessions
// installed on a port let both directions of a flow pass the port's deny
// lists, other flows stay refused; fragments are not looked up; the session
// counters and report lines; sessions go with their port record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;

namespace {

constexpr int32_t kInside = 1, kOutside = 2, kCpu = 4;

const char *const kDenyAll4 = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const char *const kDenyAll6 = "0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

// Port 1 inside (10.0.0.0/8, 2001:db8:1::/48 behind neighbour 5002), port 2
// outside (10.9.0.0/16, 2001:db8:9::/48); port 2's lists deny everything.
class Inspection : public testhost::RoutedPorts {
  protected:
    void SetUp() override {
        RoutedPorts::SetUp();
        run("neigh4 add 5002 10.1.0.2 02:00:00:00:01:02 1 02:00:00:00:01:01 1");
        run("neigh6 add 5002 2001:db8:1::2 02:00:00:00:01:02 1 02:00:00:00:01:01 1");
        run("route4 add 10.0.0.0/8 5002 10.1.0.2 1");
        run("route6 add 2001:db8:1::/48 5002 2001:db8:1::2 1");
        for (const char *list : {"inacl4", "outacl4"})
            run(std::string(list) + " add 2 10 deny " + kDenyAll4);
        for (const char *list : {"inacl6", "outacl6"})
            run(std::string(list) + " add 2 10 deny " + kDenyAll6);
    }
    // Where a frame went: the port it left on, or -1.
    int32_t through(const Bytes &frame, int32_t port) {
        // A refused packet normally shows up as port 4, the CPU port, because denials are punted.
        // -1 means that nothing was sent at all.
        auto out = send(frame, port);
        return out.empty() ? -1 : out[0].port;
    }
    static std::string report() {
        // Only the per-port part of the report is produced, by walking the port table. Reading
        // does not reset the counters, so a test may call this several times and see the same
        // totals.
        return testhost::reportText([] { table_walk(&port2vrf_table, doStatRound_port, 0); });
    }
};

// 0x10 is the ACK flag alone, so the segments look like the middle of a connection, not its start.
Bytes tcp4(const char *src, uint16_t sport, const char *dst, uint16_t dport,
           uint16_t fragment = 0) {
    return frames::ether(
        0x0800, frames::ipv4({.src = src, .dst = dst, .proto = frames::kTcp, .fragment = fragment},
                             frames::tcp(sport, dport, 0x10, frames::pattern(4))));
}
Bytes udp6(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
    return frames::ether(0x86DD, frames::ipv6({.src = src, .dst = dst},
                                              frames::udp(sport, dport, frames::pattern(4))));
}

// The session: peer 10.9.1.1:80 outside port 2, local 10.0.0.1:40000.
const char *const kSession = "inspect4 add 2 6 10.9.1.1 80 10.0.0.1 40000";

TEST_F(Inspection, BothDirectionsOfASessionPassTheDenyListsAndAnotherFlowDoesNot) {
    run(kSession);
    // The session is written from the view of packets entering port 2, peer first. The request
    // leaves through that port with source and destination exchanged, and must match all the same.
    Bytes request = tcp4("10.0.0.1", 40000, "10.9.1.1", 80);
    Bytes reply = tcp4("10.9.1.1", 80, "10.0.0.1", 40000);
    EXPECT_EQ(through(request, kInside), kOutside) << "out with the reversed five-tuple";
    EXPECT_EQ(through(reply, kOutside), kInside) << "in with its own five-tuple";
    EXPECT_EQ(through(reply, kOutside), kInside);
    // Each stray flow differs from the session in a single port number, 81 for 80 and 40001 for
    // 40000, so a match on fewer fields would let it pass.
    EXPECT_EQ(through(tcp4("10.9.1.1", 81, "10.0.0.1", 40000), kOutside), kCpu);
    EXPECT_EQ(through(tcp4("10.0.0.1", 40001, "10.9.1.1", 80), kInside), kCpu);
    // The deny rules counted only the two other flows.
    EXPECT_NE(report().find("inacl4_cnt 2 10 1 "), std::string::npos);
    EXPECT_NE(report().find("outacl4_cnt 2 10 1 "), std::string::npos);
    // Receive counters: two replies; transmit: one request; frame lengths.
    std::string line = "inspect4_cnt 2 6 10.9.1.1 10.0.0.1 80 40000 2 " +
                       std::to_string(2 * reply.size()) + " 1 " + std::to_string(request.size()) +
                       "\r\n";
    // Position 0 means that the session's line opens the report, ahead of the list counters. The
    // line puts both addresses before both ports, while the command pairs each address with its
    // port.
    EXPECT_EQ(report().find(line), 0u) << report();
}

TEST_F(Inspection, AFragmentOfTheSessionIsNotLookedUp) {
    run(kSession);
    // This leaves room for one punt, so the first fragment reaches the CPU port and the second
    // yields nothing.
    punts = 0;
    // 0x2000 makes this a first fragment, which still carries the full TCP header. Its ports match
    // the session, yet the session's counters must stay at zero.
    Bytes fragment = tcp4("10.9.1.1", 80, "10.0.0.1", 40000, 0x2000);
    EXPECT_EQ(through(fragment, kOutside), kCpu);
    EXPECT_EQ(through(fragment, kOutside), -1) << "the punt budget is spent";
    EXPECT_NE(report().find("inspect4_cnt 2 6 10.9.1.1 10.0.0.1 80 40000 0 0 0 0"),
              std::string::npos);
}

// Port 1 has no lists: its session is never consulted there.
TEST_F(Inspection, APortWithoutTheListNeverHitsItsSessions) {
    // This is the request's own five-tuple as it enters port 1, so a lookup there would count it.
    // Port 2 has no session of its own, and its outbound list refuses the packet.
    run("inspect4 add 1 6 10.0.0.1 40000 10.9.1.1 80");
    EXPECT_EQ(through(tcp4("10.0.0.1", 40000, "10.9.1.1", 80), kInside), kCpu) << "port 2 denies";
    EXPECT_NE(report().find("inspect4_cnt 1 6 10.0.0.1 10.9.1.1 40000 80 0 0 0 0\r\n"),
              std::string::npos);
}

TEST_F(Inspection, Ipv6SessionsAndTheirLinesFollowTheIpv4Ones) {
    run("inspect6 add 2 17 2001:db8:9::1 53 2001:db8:1::5 5353");
    run(kSession);
    Bytes reply = udp6("2001:db8:9::1", 53, "2001:db8:1::5", 5353);
    EXPECT_EQ(through(reply, kOutside), kInside);
    EXPECT_EQ(through(udp6("2001:db8:1::5", 5353, "2001:db8:9::1", 53), kInside), kOutside);
    EXPECT_EQ(through(udp6("2001:db8:9::2", 53, "2001:db8:1::5", 5353), kOutside), kCpu);
    std::string r = report();
    size_t v4 = r.find("inspect4_cnt 2 "), v6 = r.find("inspect6_cnt 2 17 2001:db8:9::1 "
                                                       "2001:db8:1::5 53 5353 1 " +
                                                       std::to_string(reply.size()) + " 1 ");
    size_t lists = r.find("inacl4_cnt 2 ");
    // npos is the largest size_t, so a missing IPv6 line would pass the first comparison below. It
    // has to be ruled out before the order is checked.
    ASSERT_NE(v6, std::string::npos) << r;
    EXPECT_LT(v4, v6);
    EXPECT_LT(v6, lists);
}

TEST_F(Inspection, ASessionAddedAgainStartsOverARemovedOneAndItsPortsRecordsGo) {
    run(kSession);
    Bytes reply = tcp4("10.9.1.1", 80, "10.0.0.1", 40000);
    // This hit makes the counters non-zero; only then do the zeros after the second add show a
    // fresh start.
    through(reply, kOutside);
    run(kSession);
    EXPECT_NE(report().find("inspect4_cnt 2 6 10.9.1.1 10.0.0.1 80 40000 0 0 0 0"),
              std::string::npos);
    run("inspect4 del 2 6 10.9.1.1 80 10.0.0.1 40000");
    EXPECT_EQ(through(reply, kOutside), kCpu);
    run(kSession);
    // Removing the port from its VRF drops its record together with the sessions and lists
    // attached to it, and adding it again starts with an empty one. The reply passing proves
    // nothing about the session, as no list is left to refuse it, so the report is checked as
    // well.
    run("portvrf del 2 1");
    run("portvrf add 2 1");
    EXPECT_EQ(report().find("inspect4_cnt"), std::string::npos);
    EXPECT_EQ(through(reply, kOutside), kInside) << "no lists any more either";
}

TEST_F(Inspection, SessionsWithWrongFamiliesOrPortsOutOfRangeAreRefused) {
    // Tokens count from 0 at the command word, so the peer address is token 4 and the local port
    // token 7. 65536 is one above the port range.
    const char *lines[][2] = {
        {"inspect4 add 2 6 2001:db8:9::1 80 10.0.0.1 40000", "token 4: not an IPv4 address"},
        {"inspect4 add 2 6 10.9.1.1 80 10.0.0.1 65536", "token 7: localport out of range 0..65535"},
        {"inspect6 add 2 17 2001:db8:9::1 53 10.0.0.1 5353", "token 6: not an IPv6 address"},
        {"inspect6 add 2 300 2001:db8:9::1 53 2001:db8:1::5 5353", "token 3: proto out of range 0..255"},
    };
    for (auto &[line, reason] : lines) {
        // Capturing around each single command ties the message to that line, not to an earlier
        // one.
        testing::internal::CaptureStderr();
        run(line);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(reason), std::string::npos) << line << ": " << err;
    }
    // The bare word matches the counter lines of both families, so no refused command may have
    // left a session behind.
    EXPECT_EQ(report().find("inspect"), std::string::npos);
}

} // namespace
