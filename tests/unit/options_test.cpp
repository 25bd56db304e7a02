// Per-port IP options: the MSS clamp on segments, then each option on frames
// through the forwarding path (bytes out, checksums verified independently,
// drop sites and route counters).
#include <gtest/gtest.h>

#include "frames.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;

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

} // namespace
