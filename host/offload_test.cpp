// The host's repair of offloaded frames: super-frames cut into segments that
// a peer accepts, partial checksums completed, tags put back. Checked with
// the test frame builders' own checksum routines.
#include <gtest/gtest.h>

#include "frames.h"
#include "offload.h"
#include "port.h"

using frames::Bytes;

namespace {

// Hands out the same buffer for each segment, so emit must copy the bytes before the next one
// overwrites them.
struct Collect final : host::SegmentSink {
    std::vector<Bytes> segments;
    uint8_t buf[70000];
    uint8_t *buffer(size_t &cap) override {
        cap = sizeof(buf);
        return buf;
    }
    void emit(size_t len) override { segments.emplace_back(buf, buf + len); }
};

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10;

// One super-frame to cut: mss goes into gsoSize for UDP as well as TCP.
struct GsoCase {
    const char *name;
    bool v6, tcp, tagged;
    size_t payload, mss;
};

// GoogleTest finds this by its name and prints the case's label instead of its raw bytes.
void PrintTo(const GsoCase &c, std::ostream *os) { *os << c.name; }

// Builds the frame before cutting. The start values matter to the test below: sequence number
// 7000, IPv4 identification 40, and FIN and PSH set so that their move to the last segment shows.
Bytes superFrame(const GsoCase &c, const Bytes &data) {
    Bytes l4 =
        c.tcp ? frames::tcp(1000, 80, kAck | kPsh | kFin, data, 7000) : frames::udp(1000, 53, data);
    uint8_t proto = c.tcp ? frames::kTcp : frames::kUdp;
    Bytes ip =
        c.v6 ? frames::ipv6({.next = proto}, l4) : frames::ipv4({.proto = proto, .id = 40}, l4);
    return frames::ether(c.v6 ? 0x86dd : 0x0800, ip);
}

class Segmentation : public testing::TestWithParam<GsoCase> {};

// Takes each case through rebuildFrame and segmentFrame in turn, then checks every segment by
// itself and finally the joined payload against the input.
TEST_P(Segmentation, SegmentsCarryLengthsSequenceAndChecksumsAPeerAccepts) {
    const GsoCase &c = GetParam();
    Bytes data = frames::pattern(c.payload, 3);
    Bytes frame = superFrame(c, data);
    host::RxMeta m;
    m.gsoType = c.tcp ? (c.v6 ? host::kGsoTcp6 : host::kGsoTcp4) : host::kGsoUdpL4;
    m.gsoSize = uint16_t(c.mss);
    m.csumStart = uint16_t(14 + (c.v6 ? 40 : 20));
    Bytes wire = frame;
    if (c.tagged) { // the kernel hands the frame without its tag, the tag in metadata
        m.vlanValid = true;
        m.vlanTci = 10;
        // frame becomes the tagged form expected after the repair; wire is the same bytes without
        // the four at offset 12.
        frame = frames::ether({.vlans = {10}}, c.v6 ? 0x86dd : 0x0800,
                              Bytes(frame.begin() + 14, frame.end()));
        wire = Bytes(frame.begin(), frame.begin() + 12);
        wire.insert(wire.end(), frame.begin() + 16, frame.end());
    }
    // Leaves room for a restored tag; an untagged case uses only the first n bytes.
    Bytes rebuilt(wire.size() + 4);
    size_t n = host::rebuildFrame(rebuilt.data(), rebuilt.size(), wire.data(), wire.size(), m);
    ASSERT_EQ(Bytes(rebuilt.begin(), rebuilt.begin() + long(n)), frame);

    Collect out;
    size_t l3 = c.tagged ? 18 : 14, l4 = l3 + (c.v6 ? 40 : 20);
    int count = host::segmentFrame(rebuilt.data(), n, l4, m, out);
    // Rounds up: 3000 bytes at 1448 give 4447 / 1448 = 3 segments, and 2896 give 4343 / 1448 = 2.
    size_t expect = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(size_t(count), expect);
    ASSERT_EQ(out.segments.size(), expect);

    size_t hdr = l4 + (c.tcp ? 20 : 8);
    Bytes joined;
    for (size_t i = 0; i < expect; i++) {
        const Bytes &s = out.segments[i];
        SCOPED_TRACE(i);
        // The last segment carries the rest: 3000 - 2 * 1448 = 104 bytes.
        size_t chunk = std::min(c.mss, c.payload - i * c.mss);
        ASSERT_EQ(s.size(), hdr + chunk);
        // The bytes before the IP header, tag included, must be repeated unchanged.
        EXPECT_TRUE(std::equal(s.begin(), s.begin() + long(l3), frame.begin()));
        if (c.v6) {
            // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one below
            // counts its own.
            EXPECT_EQ(frames::get16(s, l3 + 4), s.size() - l3 - 40);
            EXPECT_TRUE(frames::ipv6L4ChecksumOk(s, l3));
        } else {
            EXPECT_EQ(frames::get16(s, l3 + 2), s.size() - l3);
            EXPECT_EQ(frames::get16(s, l3 + 4), 40 + i);
            EXPECT_TRUE(frames::ipv4ChecksumOk(s, l3));
            EXPECT_TRUE(frames::ipv4L4ChecksumOk(s, l3));
        }
        if (c.tcp) {
            EXPECT_EQ(frames::get32(s, l4 + 4), 7000 + i * c.mss);
            bool last = i + 1 == expect;
            EXPECT_EQ(s[l4 + 13], last ? (kAck | kPsh | kFin) : kAck);
        } else {
            EXPECT_EQ(frames::get16(s, l4 + 4), 8 + chunk);
            // Zero in a UDP checksum would tell the receiver that there is none.
            EXPECT_NE(frames::get16(s, l4 + 6), 0);
        }
        joined.insert(joined.end(), s.begin() + long(hdr), s.end());
    }
    // Equal only if no payload byte was lost, repeated or moved at the cuts.
    EXPECT_EQ(joined, data);
}

// The cases cover a short last segment, a payload that divides evenly and must not leave an empty
// one, IPv6 behind a tag, and a payload smaller than the segment size.
INSTANTIATE_TEST_SUITE_P(
    Offload, Segmentation,
    testing::Values(GsoCase{"tcp4_three_segments", false, true, false, 3000, 1448},
                    GsoCase{"tcp4_exact_multiple", false, true, false, 2896, 1448},
                    GsoCase{"tcp6_tagged", true, true, true, 5000, 1428},
                    GsoCase{"udp4", false, false, false, 2500, 1000},
                    GsoCase{"udp6_one_segment", true, false, false, 800, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Offload, PartialChecksumIsCompletedAsTheSenderWouldHave) {
    Bytes full = frames::ether(0x0800, frames::ipv4({.proto = frames::kTcp},
                                                    frames::tcp(5, 6, kAck, frames::pattern(33))));
    ASSERT_TRUE(frames::ipv4L4ChecksumOk(full, 14));
    // Linux leaves the pseudo-header sum, not inverted, in the field.
    Bytes partial = full;
    // Addresses, a zero byte, the protocol and the TCP length, 20 + 33 = 53. The addresses have to
    // agree with the ones the IPv4 builder fills in, or the final comparison fails.
    uint8_t pseudo[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, frames::kTcp, 0, uint8_t(20 + 33)};
    uint16_t p = frames::onesSum(pseudo, sizeof(pseudo));
    partial[14 + 20 + 16] = uint8_t(p >> 8);
    partial[14 + 20 + 17] = uint8_t(p);
    // Shows that the frame really is unfinished, so the success below comes from completeChecksum.
    ASSERT_FALSE(frames::ipv4L4ChecksumOk(partial, 14));
    EXPECT_TRUE(host::completeChecksum(partial.data(), partial.size(), 34, 16));
    EXPECT_EQ(partial, full);
}

TEST(Offload, OutOfRangeMetadataIsRefused) {
    Bytes f = frames::ether(0x0800, frames::ipv4({.proto = frames::kTcp},
                                                 frames::tcp(5, 6, kAck, frames::pattern(100))));
    EXPECT_FALSE(host::completeChecksum(f.data(), f.size(), f.size(), 0));
    // One byte is left at this offset, and the field needs two.
    EXPECT_FALSE(host::completeChecksum(f.data(), f.size(), 34, f.size() - 34 - 1));
    Collect out;
    host::RxMeta m;
    m.gsoType = host::kGsoTcp4;
    m.gsoSize = 0;
    EXPECT_EQ(host::segmentFrame(f.data(), f.size(), 34, m, out), -1); // no segment size
    // With a usable size set, the refusals that follow must come from the offset, type or
    // ethertype.
    m.gsoSize = 50;
    EXPECT_EQ(host::segmentFrame(f.data(), f.size(), f.size() - 10, m, out), -1); // header cut
    EXPECT_EQ(host::segmentFrame(f.data(), f.size(), 20, m, out), -1); // inside the IP header
    m.gsoType = 3; // UDP fragmentation offload: not cut here
    EXPECT_EQ(host::segmentFrame(f.data(), f.size(), 34, m, out), -1);
    Bytes arp = frames::ether(0x0806, frames::pattern(100));
    m.gsoType = host::kGsoTcp4;
    EXPECT_EQ(host::segmentFrame(arp.data(), arp.size(), 34, m, out), -1);
    // Each refusal has to come before the sink is used.
    EXPECT_TRUE(out.segments.empty());
    // One byte above the limit. The length check comes before the copy, so passing one buffer as
    // both source and target does no harm here.
    Bytes big(host::kMaxFrame + 1);
    EXPECT_EQ(host::rebuildFrame(big.data(), host::kMaxFrame, big.data(), big.size(), m), 0u);
}

} // namespace
