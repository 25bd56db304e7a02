// "packout" and "neighout": frames from a command line onto the wire.
#include <gtest/gtest.h>

#include "dataplane.h"

using namespace frames;
using testhost::host;

namespace {

// Feeds whole frames to the library as hex digits on a command line and compares what the host was
// handed with the expected bytes. The fixture's helper builds an "add" line and runs it, and each
// test then reads port and bytes from the host's list of sent frames. That list grows within a
// test, so a case that counts frames again after an earlier send clears it first. Tables a case
// depends on, such as a neighbour or a hairpin, are configured before the injection.
struct Inject : testhost::Dataplane {
    // Token 2 count, 3 length, 4 target, 6 security group tag, 7 hash, 8 frame.
    void inject(const char *keyword, int32_t count, int32_t target, const Bytes &frame,
                int32_t sgt = -1, size_t len = 0) {
        // A len of 0 means the frame's real size, so this helper cannot ask for a length of zero.
        // Any other value changes only the length token: the digits still describe the whole
        // frame.
        run(std::string(keyword) + " add " + std::to_string(count) + " " +
            std::to_string(len ? len : frame.size()) + " " + std::to_string(target) + " 0 " +
            std::to_string(sgt) + " 0 " + testhost::toHex(frame));
    }
};

Bytes frame60() {
    // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 18 of payload make 60.
    return ether({.dst = mac("02:00:00:00:00:0d"), .src = mac("02:00:00:00:00:05")}, 0x0800,
                 ipv4({}, udp(1000, 2000, pattern(18))));
}

TEST_F(Inject, SixtyBytesGivenAs120DigitsLeaveExactly) {
    Bytes frame = frame60();
    ASSERT_EQ(frame.size(), 60u);
    ASSERT_EQ(testhost::toHex(frame).size(), 120u);
    inject("packout", 1, 2, frame);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, 2);
    EXPECT_EQ(host().sent[0].bytes, frame);
    EXPECT_TRUE(ipv4L4ChecksumOk(host().sent[0].bytes, 14));
    EXPECT_EQ(ifaceStat[2]->byteTx, 60u);
}

TEST_F(Inject, RepeatsTakeANewSpareEachTimeTheHostKeepsOne) {
    host().takeBuffers = true;
    int before = host().allocCalls;
    inject("packout", 3, 2, frame60());
    ASSERT_EQ(host().sent.size(), 3u);
    for (const auto &s : host().sent)
        EXPECT_EQ(s.bytes, frame60());
    // The first repetition uses the spare the context had; each later one allocates.
    EXPECT_EQ(host().allocCalls - before, 2);
    EXPECT_EQ(c->ctx.buf[3], nullptr);

    // A failing allocation ends the repetitions early.
    host().sent.clear();
    // The host kept the last buffer, so this command starts without a spare and has to allocate
    // for its first repetition too. That call succeeds, the one for the second repetition fails,
    // and one frame is sent.
    host().failAllocAt = host().allocCalls + 2;
    inject("packout", 3, 2, frame60());
    EXPECT_EQ(host().sent.size(), 1u);
}

TEST_F(Inject, CountOfZeroOrLessSendsNothingAndDelSendsToo) {
    inject("packout", 0, 2, frame60());
    inject("packout", -1, 2, frame60());
    EXPECT_TRUE(host().sent.empty());
    // Written out because the helper always says "add".
    run("packout del 1 60 2 0 -1 0 " + testhost::toHex(frame60()));
    EXPECT_EQ(host().sent.size(), 1u);
}

TEST_F(Inject, TagMinusOneSkipsTheOutputStageZeroRunsIt) {
    run("sgttag add 2");
    inject("packout", 1, 2, frame60(), -1);
    inject("packout", 1, 2, frame60(), 0);
    ASSERT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(host().sent[0].bytes, frame60());
    Bytes f = frame60();
    // The tag's 8 bytes go between the MAC pair and the original ethertype, so 60 bytes become 68.
    Bytes tagged = cat({Bytes(f.begin(), f.begin() + 12), testhost::hex("8909 0101 0001 0000"),
                        Bytes(f.begin() + 12, f.end())});
    EXPECT_EQ(host().sent[1].bytes, tagged);
}

struct LengthCase {
    int32_t len;
    bool sent;
};

TEST_F(Inject, LengthsOutsideTheBufferAreRefused) {
    const Bytes f = frame60();
    // Both limits are accepted and their outer neighbours refused. Length 12 cuts the frame to its
    // MAC pair; 69120 sends the 60 given bytes and 69060 zeros.
    const LengthCase cases[] = {{11, false}, {12, true}, {69120, true}, {69121, false}};
    for (const LengthCase &k : cases) {
        SCOPED_TRACE(k.len);
        host().sent.clear();
        ::testing::internal::CaptureStderr();
        inject("packout", 1, 2, f, -1, size_t(k.len));
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(host().sent.size(), k.sent ? 1u : 0u);
        // The error message must appear exactly when nothing was sent.
        EXPECT_EQ(err.find("packout") != std::string::npos, !k.sent);
        if (!k.sent) continue;
        // Bytes beyond the given digits are zeros.
        const Bytes &out = host().sent[0].bytes;
        ASSERT_EQ(out.size(), size_t(k.len));
        size_t given = std::min(out.size(), f.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(given)),
                  Bytes(f.begin(), f.begin() + long(given)));
        EXPECT_EQ(std::count(out.begin() + long(given), out.end(), 0), long(out.size() - given));
    }
}

TEST_F(Inject, NeighoutPutsTheNeighboursAddressesOrDoesNothing) {
    run("neigh4 add 9 10.0.0.9 02:00:00:00:00:09 1 02:00:00:00:00:01 3");
    // Neighbour 8 was never added.
    inject("neighout", 1, 8, frame60());
    EXPECT_TRUE(host().sent.empty());
    ::testing::internal::CaptureStderr();
    // Neighbour 9 exists, so here the length of 11 is what gets refused, with a message.
    inject("neighout", 1, 9, frame60(), -1, 11);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("neighout"), std::string::npos);
    EXPECT_TRUE(host().sent.empty());

    inject("neighout", 2, 9, frame60());
    ASSERT_EQ(host().sent.size(), 2u);
    Bytes f = frame60();
    // Only the first 12 bytes change: the neighbour's MAC becomes the destination, the router's
    // the source.
    Bytes expected =
        cat({testhost::hex("020000000009 020000000001"), Bytes(f.begin() + 12, f.end())});
    EXPECT_EQ(host().sent[1].port, 3);
    EXPECT_EQ(host().sent[1].bytes, expected);
}

TEST_F(Inject, CpuPortOutsideTheDataPortsStillInjectsThroughAHairpin) {
    start(kPorts, kPorts + 1); // a port without a counter record
    run("hairpin add 60 2");
    inject("packout", 1, 60, frame60()); // re-enters port 2 and is dropped there
    EXPECT_EQ(ifaceStat[2]->packRx, 0u); // counted on the injecting context
    inject("packout", 1, 3, frame60());
    // A count of one also shows that the hairpin frame never reached the host.
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, 3);
}

} // namespace
