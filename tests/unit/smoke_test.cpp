/*
 * Sends one frame in on the CPU port and checks that its four-byte prefix, here 2, names the exit
 * port and is stripped and not counted.
 */
#include <gtest/gtest.h>

#include "testhost.h"

TEST(CpuPort, InjectedFrameLeavesNamedPort) {
    testhost::reset();
    testhost::startLibrary(4, 1);
    testhost::Context c;
    auto frame = testhost::hex("00000002 111111111111 222222222222 0800 45000014");
    c.receive(1, frame);
    ASSERT_EQ(testhost::host().sent.size(), 1u);
    EXPECT_EQ(testhost::host().sent[0].port, 2);
    EXPECT_EQ(testhost::host().sent[0].bytes, std::vector<uint8_t>(frame.begin() + 4, frame.end()));
    EXPECT_EQ(ifaceStat[2]->byteTx, frame.size() - 4);
}
