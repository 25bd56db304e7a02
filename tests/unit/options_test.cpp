// Per-port IP options: the MSS clamp on segments, then each option on frames
// through the forwarding path (bytes out, checksums verified independently,
// drop sites and route counters).
#include <gtest/gtest.h>

#include <functional>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using vantl::Drop;

namespace {

constexpr size_t kIp = 14, kTcp = 34; // offsets in an untagged IPv4 frame

// A TCP segment with `options` (a multiple of 4 bytes) in its header.
Bytes tcpWith(const Bytes &options, uint8_t flags = 0x02, const Bytes &data = {}) {
    Bytes seg = frames::tcp(40000, 80, flags, frames::cat({options, data}));
    seg[12] = uint8_t((20 + options.size()) / 4 << 4);
    return seg;
}

Bytes synFrame(const Bytes &options, uint8_t flags = 0x02) {
    return frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1", .proto = frames::kTcp}, tcpWith(options, flags)));
}

const Bytes kMss1460 = {2, 4, 0x05, 0xb4};

struct MssCase {
    const char *name;
    Bytes options;
    int32_t clamp;
    int changed;
    size_t mssAt; // offset of the MSS value in the TCP header (when changed)
};

TEST(MssClamp, OptionWalkAndChecksum) {
    const MssCase cases[] = {
        {"mss above the clamp", kMss1460, 1400, 1, 22},
        {"mss below the clamp", kMss1460, 1500, 0, 0},
        {"mss equal to the clamp", kMss1460, 1460, 0, 0},
        {"no options", {}, 1400, 0, 0},
        {"nop nop mss", {1, 1, 2, 4, 0x05, 0xb4, 0, 0}, 1400, 1, 24},
        {"length byte 0 advances by 2", {30, 0, 2, 4, 0x05, 0xb4, 0, 0}, 1400, 1, 24},
        {"length byte 1 advances by 2", {30, 1, 2, 4, 0x05, 0xb4, 0, 0}, 1400, 1, 24},
        {"the last mss counts", {2, 4, 0x02, 0x00, 2, 4, 0x05, 0xb4}, 1000, 1, 26},
        {"end of list stops the walk", {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, 1400, 0, 0},
        {"window scale then mss", {3, 3, 7, 2, 4, 0x05, 0xb4, 0}, 536, 1, 25},
    };
    for (const auto &c : cases) {
        Bytes frame = synFrame(c.options);
        Bytes before = frame;
        int r = adjustMss(frame.data(), kTcp, c.clamp, int32_t(frame.size()));
        EXPECT_EQ(r, c.changed) << c.name;
        EXPECT_TRUE(frames::ipv4L4ChecksumOk(frame, kIp)) << c.name;
        if (c.changed) {
            EXPECT_EQ(frames::get16(frame, kTcp + c.mssAt), c.clamp) << c.name;
            before[kTcp + c.mssAt] = frame[kTcp + c.mssAt];
            before[kTcp + c.mssAt + 1] = frame[kTcp + c.mssAt + 1];
            before[kTcp + 16] = frame[kTcp + 16];
            before[kTcp + 17] = frame[kTcp + 17];
        }
        EXPECT_EQ(frame, before) << c.name << ": only the MSS and the checksum change";
    }
}

// Every byte count of a SYN, on a buffer that ends there: nothing is read
// or written past the end, and only the whole segment is clamped.
TEST(MssClamp, TruncatedSegmentsAreLeftAlone) {
    Bytes full = tcpWith({1, 1, 1, 3, 3, 7, 2, 4, 0x05, 0xb4, 0, 0});
    for (size_t n = 0; n <= full.size(); n++) {
        auto *seg = new unsigned char[n == 0 ? 1 : n];
        std::copy(full.begin(), full.begin() + long(n), seg);
        EXPECT_EQ(adjustMss(seg, 0, 1200, int32_t(n)), n == full.size() ? 1 : 0) << n;
        delete[] seg;
    }
}

TEST(MssClamp, MalformedHeadersReadNothingOutOfBounds) {
    struct Case {
        const char *name;
        Bytes seg;
    } cases[] = {
        // Data offset 15 (60 bytes) in a 24-byte segment.
        {"data offset past the packet",
         [] {
             Bytes s = tcpWith(kMss1460);
             s[12] = 0xf0;
             return s;
         }()},
        // The MSS kind sits in the last two header bytes: its value would be outside.
        {"mss value past the header", frames::cat({tcpWith({1, 1, 2, 4}), {0x05, 0xb4}})},
        // A kind in the last header byte has no length byte.
        {"kind without its length byte", tcpWith({1, 1, 1, 30})},
        // An option length that runs past the header.
        {"option length past the header", tcpWith({30, 200, 2, 4})},
    };
    for (const auto &c : cases) {
        auto *seg = new unsigned char[c.seg.size()];
        std::copy(c.seg.begin(), c.seg.end(), seg);
        EXPECT_EQ(adjustMss(seg, 0, 100, int32_t(c.seg.size())), 0) << c.name;
        EXPECT_TRUE(std::equal(c.seg.begin(), c.seg.end(), seg)) << c.name;
        delete[] seg;
    }
}

// ---- the options on the forwarding path --------------------------------------

constexpr int32_t kIn = 1, kOut = 2, kMirror = 3, kCpu = 4;

int32_t sites(Drop d) { return dropStat[int32_t(d)]; }

Bytes udp4(const std::string &src = "10.0.0.1", uint8_t ttl = 64, size_t data = 8) {
    return frames::ether(0x0800, frames::ipv4({.src = src, .dst = "10.9.1.1", .ttl = ttl},
                                              frames::udp(1000, 53, frames::pattern(data))));
}

// Ports 1 and 2 routed in VRF 1; neighbour 5000 behind port 2 carries
// 10.9.0.0/16 and 2001:db8:9::/48, neighbour 5001 behind port 1 carries 10.1.0.0/16.
class Options : public testhost::RoutedPorts {
  protected:
    void SetUp() override {
        RoutedPorts::SetUp();
        run("neigh4 add 5001 10.1.0.2 02:00:00:00:01:02 1 02:00:00:00:01:01 1");
        run("route4 add 10.1.0.0/16 5001 10.1.0.2 1");
    }
    // The one frame that left port 2, or an empty list.
    Bytes forwarded(const Bytes &frame) {
        auto out = send(frame);
        return out.size() == 1 && out[0].port == kOut ? out[0].bytes : Bytes{};
    }
    bool punted(const Bytes &frame) {
        auto out = send(frame);
        return out.size() == 1 && out[0].port == kCpu;
    }
    const rou4_entry &route4(const std::string &addr, int32_t len) {
        const int32_t vrf = 1;
        auto *v = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &vrf));
        const uint32_t key[2] = {uint32_t(len), frames::ip4(addr)};
        return *static_cast<rou4_entry *>(tree_lpm(&v->rou, key));
    }
};

TEST_F(Options, MssIsClampedOnSynsInAndOut) {
    struct Case {
        const char *config;
        uint8_t flags;
        uint16_t mss;
    } cases[] = {
        {"tcpmss4in add 1 1400", 0x02, 1400},  {"tcpmss4in add 1 1500", 0x02, 1460},
        {"tcpmss4in add 1 1400", 0x10, 1460}, // not a SYN
        {"tcpmss4out add 2 1380", 0x12, 1380}, {"tcpmss4in add 1 0", 0x02, 1460},
    };
    for (const auto &k : cases) {
        run("tcpmss4in add 1 0");
        run("tcpmss4out add 2 0");
        run(k.config);
        Bytes out = forwarded(synFrame({1, 1, 2, 4, 0x05, 0xb4, 0, 0}, k.flags));
        ASSERT_FALSE(out.empty()) << k.config;
        EXPECT_EQ(frames::get16(out, kTcp + 24), k.mss) << k.config;
        EXPECT_TRUE(frames::ipv4ChecksumOk(out, kIp)) << k.config;
        EXPECT_TRUE(frames::ipv4L4ChecksumOk(out, kIp)) << k.config;
    }
}

TEST_F(Options, Ipv6MssClampKeepsTheChecksumValid) {
    run("tcpmss6in add 1 1220");
    Bytes in = frames::ether(
        0x86DD, frames::ipv6({.dst = "2001:db8:9::1", .next = frames::kTcp}, tcpWith(kMss1460)));
    Bytes out = forwarded(in);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(frames::get16(out, 14 + 40 + 22), 1220);
    EXPECT_TRUE(frames::ipv6L4ChecksumOk(out, 14));
}

TEST_F(Options, TtlOverrideInAndOutWithValidChecksums) {
    run("ttlset4in add 1 64");
    Bytes out = forwarded(udp4("10.0.0.1", 200));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[kIp + 8], 64);
    EXPECT_TRUE(frames::ipv4ChecksumOk(out, kIp));
    EXPECT_TRUE(punted(udp4("10.0.0.1", 2))) << "the TTL check comes first";
    run("ttlset4out add 2 5");
    out = forwarded(udp4("10.0.0.1", 200));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[kIp + 8], 5);
    EXPECT_TRUE(frames::ipv4ChecksumOk(out, kIp));
    run("ttlset6out add 2 7");
    out = forwarded(frames::ether(
        0x86DD, frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(1, 2, frames::pattern(4)))));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[14 + 7], 7);
}

TEST_F(Options, LooseSourceCheckNeedsARouteAndCountsIt) {
    run("verify4 add 1 1");
    EXPECT_TRUE(punted(udp4("192.0.2.1")));
    run("route4 add 0.0.0.0/0 5000 10.2.0.2 1");
    Bytes in = udp4("192.0.2.1");
    EXPECT_FALSE(forwarded(in).empty());
    EXPECT_FALSE(forwarded(udp4("10.9.7.7")).empty()) << "loose: any port will do";
    EXPECT_EQ(route4("0.0.0.0", 0).packRx, 1u);
    EXPECT_EQ(route4("0.0.0.0", 0).byteRx, in.size());
    EXPECT_EQ(route4("10.9.0.0", 16).packRx, 1u);
    run("droproute4 add 192.0.2.0/24 1");
    int32_t before = sites(Drop::verify_drop_route);
    EXPECT_TRUE(send(udp4("192.0.2.1")).empty());
    EXPECT_EQ(sites(Drop::verify_drop_route), before + 1);
}

TEST_F(Options, StrictSourceCheckWantsTheArrivalPort) {
    run("verify4 add 1 2");
    EXPECT_FALSE(forwarded(udp4("10.1.5.5")).empty());
    EXPECT_TRUE(punted(udp4("10.9.5.5"))) << "its route leaves by port 2";
    run("route4 add 10.7.0.0/16 6000 10.7.0.2 1");
    EXPECT_TRUE(punted(udp4("10.7.5.5"))) << "the route's neighbour does not exist";
    EXPECT_EQ(route4("10.9.0.0", 16).packRx, 1u);
}

TEST_F(Options, PmtuOutLimitPuntsLargerPackets) {
    run("pmtud4out add 2 1400");
    EXPECT_FALSE(forwarded(udp4("10.0.0.1", 64, 1400 - 28)).empty());
    EXPECT_TRUE(punted(udp4("10.0.0.1", 64, 1401 - 28)));
    punts = -1;
    EXPECT_TRUE(send(udp4("10.0.0.1", 64, 1401 - 28)).empty()) << "within the punt budget only";
}

TEST_F(Options, SamplerCopiesEveryNthRoutedPacketToTheCpu) {
    run("sampler4 add 1 2");
    Bytes in = udp4();
    for (int i = 0; i < 3; i++) {
        auto out = send(in);
        ASSERT_EQ(out.size(), i == 1 ? 1u : 2u) << i;
        EXPECT_EQ(out.back().port, kOut);
        if (i == 1) continue;
        // The port word with its top bit, the received MAC pair, then the
        // packet as routed (TTL already one less).
        Bytes packet(out.back().bytes.begin() + 14, out.back().bytes.end());
        Bytes expected = frames::cat(
            {frames::be32(0x80000000u | kIn), Bytes(in.begin(), in.begin() + 14), packet});
        EXPECT_EQ(out[0].port, kCpu);
        EXPECT_EQ(out[0].bytes, expected);
        EXPECT_EQ(packet[8], 63);
    }
    EXPECT_EQ(ifaceStat[kCpu]->packTx, 2u);
    run("sampler4 del 1 2");
    EXPECT_EQ(send(in).size(), 1u);
}

TEST_F(Options, SamplerWithoutASpareBufferDropsThePacket) {
    run("sampler4 add 1 1");
    // The host keeps what it is given: the spare is allocated again next time.
    testhost::host().takeBuffers = true;
    EXPECT_EQ(send(udp4()).size(), 2u);
    EXPECT_EQ(send(udp4()).size(), 2u);
    testhost::host().takeBuffers = false;
    std::free(c.ctx.buf[2]);
    c.ctx.buf[2] = nullptr;
    c.ctx.handle[2] = nullptr;
    int32_t before = sites(Drop::sampler_no_buffer);
    EXPECT_TRUE(send(udp4()).empty());
    EXPECT_EQ(sites(Drop::sampler_no_buffer), before + 1);
}

TEST_F(Options, MonitorMirrorsEveryNthFrameTruncated) {
    run("monitor add 1 3 0 0 2 64");
    Bytes in = udp4("10.0.0.1", 64, 100);
    for (int i = 0; i < 3; i++) {
        auto out = send(in);
        ASSERT_EQ(out.size(), i == 1 ? 1u : 2u) << i;
        EXPECT_EQ(out.back().port, kOut);
        if (i == 1) continue;
        EXPECT_EQ(out[0].port, kMirror);
        EXPECT_EQ(out[0].bytes, Bytes(in.begin(), in.begin() + 12 + 64));
    }
    // A limit above the frame copies it whole; a divisor of 0 turns the mirror off.
    run("monitor add 1 3 0 0 1 5000");
    auto out = send(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, in);
    run("monitor add 1 3 0 0 0 64");
    EXPECT_EQ(send(in).size(), 1u);
    run("monitor del 1 3 0 0 1 64");
    EXPECT_EQ(send(in).size(), 1u);
}

TEST_F(Options, MirrorWithoutASpareBufferDropsTheFrame) {
    run("monitor add 1 3 0 0 1 64");
    std::free(c.ctx.buf[2]);
    c.ctx.buf[2] = nullptr;
    c.ctx.handle[2] = nullptr;
    int32_t before = sites(Drop::monitor_no_buffer);
    EXPECT_TRUE(send(udp4()).empty());
    EXPECT_EQ(sites(Drop::monitor_no_buffer), before + 1);
    EXPECT_EQ(send(udp4()).size(), 2u) << "the spare was refilled after the frame";
}

// The security group tag header of a frame: MAC pair, 8909 01 01 00 01, tag, the rest.
Bytes tagged(const Bytes &frame, uint16_t sgt) {
    return frames::cat({Bytes(frame.begin(), frame.begin() + 12),
                        {0x89, 0x09, 0x01, 0x01, 0x00, 0x01},
                        frames::be16(sgt),
                        Bytes(frame.begin() + 12, frame.end())});
}

TEST_F(Options, SecurityGroupTagsAreReadMatchedForcedAndWritten) {
    run("sgttag add 1");
    run("sgttag add 2");
    run("inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 100 65535");
    Bytes in = udp4();
    Bytes routed = forwarded(udp4("10.0.0.1", 64));
    EXPECT_TRUE(routed.empty()) << "no header on a tagging port: dropped";
    Bytes out = forwarded(tagged(in, 100));
    ASSERT_FALSE(out.empty()) << "tag 100 matches the rule";
    Bytes plain = frames::withTtl(rewritten(in), kIp, 63);
    EXPECT_EQ(out, tagged(plain, 100));
    EXPECT_TRUE(punted(tagged(in, 101))) << "tag 101 matches no rule";
    run("sgtset add 1 5");
    run("inacl4 add 1 20 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 5 65535");
    EXPECT_EQ(forwarded(tagged(in, 100)), tagged(plain, 5));
    // Injected by the control plane: no header, whatever the port says.
    auto injected = send(frames::cat({frames::be32(kOut), in}), kCpu);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].bytes, in);
}

TEST_F(Options, FramesWithoutTheTagHeaderAreDropped) {
    run("sgttag add 1");
    struct Case {
        const char *name;
        Bytes frame;
        Drop site;
    } cases[] = {
        {"plain IPv4", udp4(), Drop::sgt_header_missing},
        {"wrong version",
         [] {
             Bytes f = tagged(udp4(), 7);
             f[14] = 2;
             return f;
         }(),
         Drop::sgt_header_missing},
        {"cut inside the header",
         [] {
             Bytes f = tagged(udp4(), 7);
             f.resize(20);
             return f;
         }(),
         Drop::sgt_header_short},
    };
    for (const auto &k : cases) {
        int32_t before = sites(k.site);
        EXPECT_TRUE(send(k.frame).empty()) << k.name;
        EXPECT_EQ(sites(k.site), before + 1) << k.name;
    }
}

} // namespace

// What a port has is kept in a summary the packet path tests first, so a
// plain port skips whole groups of steps. An option set on a port that has
// carried traffic takes effect at once, still holds once the summary was
// worked out again (another port's command), and its "del" brings the plain
// path back; each option of the IPv4 and IPv6 ingress and egress groups, the
// port stage and the output stage.
TEST_F(Options, AnOptionSetAfterTrafficTakesEffectAndItsDelUndoesIt) {
    Bytes v4 = udp4("10.0.0.1", 64, 100);
    Bytes v6 = frames::ether(
        0x86DD, frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(1, 2, frames::pattern(100))));
    struct Case {
        const char *set, *del;
        bool six;
        // What the option does to the frame: the frames that left.
        std::function<bool(const std::vector<testhost::SentFrame> &)> applies;
    };
    auto leftWithHop = [](size_t at, uint8_t value) {
        return [at, value](const std::vector<testhost::SentFrame> &out) {
            return out.size() == 1 && out[0].port == kOut && out[0].bytes[at] == value;
        };
    };
    auto puntedOnly = [](const std::vector<testhost::SentFrame> &out) {
        return out.size() == 1 && out[0].port == kCpu;
    };
    auto mirrored = [](const std::vector<testhost::SentFrame> &out) {
        return out.size() == 2 && out[0].port == kMirror && out[1].port == kOut;
    };
    auto taggedOut = [](const std::vector<testhost::SentFrame> &out) {
        return out.size() == 1 && out[0].port == kOut && frames::get16(out[0].bytes, 12) == 0x8909;
    };
    const Case cases[] = {
        {"ttlset4in add 1 100", "ttlset4in del 1 0", false, leftWithHop(kIp + 8, 100)},
        {"ttlset4out add 2 77", "ttlset4out del 2 0", false, leftWithHop(kIp + 8, 77)},
        {"pmtud4in add 1 60", "pmtud4in del 1 0", false, puntedOnly},
        {"pmtud4out add 2 60", "pmtud4out del 2 0", false, puntedOnly},
        {"verify4 add 1 2", "verify4 del 1 0", false, puntedOnly}, // strict: 10.0.0.1 has no route
        {"ttlset6in add 1 99", "ttlset6in del 1 0", true, leftWithHop(14 + 7, 99)},
        {"ttlset6out add 2 55", "ttlset6out del 2 0", true, leftWithHop(14 + 7, 55)},
        {"pmtud6out add 2 60", "pmtud6out del 2 0", true, puntedOnly},
        {"monitor add 1 3 0 0 1 5000", "monitor del 1 3 0 0 1 5000", false, mirrored},
        {"sgttag add 2", "sgttag del 2", false, taggedOut},
        {"inacl4 add 1 10 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0", nullptr,
         false, puntedOnly},
        {"outacl6 add 2 10 deny 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0", nullptr, true, puntedOnly},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.set);
        const Bytes &in = k.six ? v6 : v4;
        auto plain = [&](const std::vector<testhost::SentFrame> &out) {
            return out.size() == 1 && out[0].port == kOut &&
                   out[0].bytes[k.six ? 14 + 7 : kIp + 8] == 63;
        };
        punts = 100;
        ASSERT_TRUE(plain(send(in)));
        run(k.set);
        EXPECT_TRUE(k.applies(send(in)));
        run("portvrf add 3 1"); // another port's record: the summary is worked out again
        EXPECT_TRUE(k.applies(send(in)));
        if (k.del == nullptr) continue; // a list stays once it exists
        run(k.del);
        run("portvrf add 3 1");
        EXPECT_TRUE(plain(send(in)));
    }
}
