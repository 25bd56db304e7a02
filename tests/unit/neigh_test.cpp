// Neighbours: the commands with their host routes, the Ethernet rewrite of
// send2neigh, and the MAC text forms.
#include <gtest/gtest.h>

#include <cstring>

#include "dataplane.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using vantl::Drop;

namespace {

// Each fixture case installs neighbour 5000 by command, sends UDP packets through the dataplane
// and checks the output port, the rewritten MACs, the entry's counters or the drop site. Some
// cases change the entry through further commands; others copy it, alter a field and add it back
// under the same id, reaching states the commands are not used for here. The MAC text case needs
// no tables and calls the two converters directly.
constexpr int32_t kCpu = 4;
const char *kNeigh4 = "neigh4 add 5000 10.0.0.2 00:1a:2b:3c:4d:5e 1 02:00:00:00:00:03 3";

class Neighbours : public testhost::FivePorts {
  protected:
    // The base setup has to run before the commands. Ports 1 to 3 then share VRF 1, the
    // neighbour's own, so its host route applies to packets arriving there.
    void SetUp() override {
        FivePorts::SetUp();
        for (const char *line : {"portvrf add 1 1", "portvrf add 2 1", "portvrf add 3 1", kNeigh4})
            run(line);
    }
};

Bytes toAddress(const std::string &dst, const frames::Mac &from) {
    return frames::ether({.dst = frames::mac("02:00:00:00:00:01"), .src = from}, 0x0800,
                         frames::ipv4({.dst = dst}, frames::udp(9, 9, frames::pattern(4))));
}

// Looks the entry up afresh by id, giving null when there is none; cases that replace or delete
// the entry therefore call it again rather than keep the pointer.
neigh_entry *stored(int32_t id) {
    return static_cast<neigh_entry *>(hasht_find(&neigh_table, &id));
}

TEST_F(Neighbours, HostRouteSendsWithTheNeighbourMacsWhateverArrived) {
    for (const char *arrivedFrom : {"02:aa:aa:aa:aa:aa", "02:bb:bb:bb:bb:bb"}) {
        SCOPED_TRACE(arrivedFrom);
        auto out = send(toAddress("10.0.0.2", frames::mac(arrivedFrom)));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 3);
        // The first 12 bytes are destination then source MAC, so neither arriving source address
        // may survive here.
        EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 12),
                  testhost::hex("001a2b3c4d5e 020000000003"));
    }
    ASSERT_NE(stored(5000), nullptr);
    EXPECT_EQ(stored(5000)->pack, 2u);
    // Counted per frame: 14 bytes of Ethernet plus 20 of IPv4, 8 of UDP and 4 of payload, so 92
    // for both.
    EXPECT_EQ(stored(5000)->byte, 2u * (14 + 32));
}

TEST_F(Neighbours, ReaddingReplacesTheNeighbourAndItsCounters) {
    send(toAddress("10.0.0.2", frames::kSrcMac));
    run("neigh4 add 5000 10.0.0.2 00:00:00:00:00:77 1 02:00:00:00:00:02 2");
    EXPECT_EQ(stored(5000)->pack, 0u);
    auto out = send(toAddress("10.0.0.2", frames::kSrcMac));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[0].bytes[5], 0x77);
}

TEST_F(Neighbours, DeletionTakesTheHostRouteWithIt) {
    run("neigh4 add 5001 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 2");
    run("route4 add 10.0.0.0/24 5001 10.0.1.2 1");
    run("neigh4 del 5000 10.0.0.2 00:1a:2b:3c:4d:5e 1 02:00:00:00:00:03 3");
    EXPECT_EQ(stored(5000), nullptr);
    auto out = send(toAddress("10.0.0.2", frames::kSrcMac));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2); // the shorter route
    run("route4 del 10.0.0.0/24 5001 10.0.1.2 1");
    out = send(toAddress("10.0.0.2", frames::kSrcMac));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu); // no route left
}

TEST_F(Neighbours, Ipv6NeighbourCarriesItsHostRoute) {
    run("neigh6 add 5006 2001:db8::6 02:00:00:00:06:02 1 02:00:00:00:06:01 2");
    Bytes in = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8::6"}, frames::udp(1, 2, {})));
    auto out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[0].bytes[5], 0x02);
    EXPECT_EQ(out[0].bytes[11], 0x01);
    // The IPv6 destination fills header bytes 24 to 39, so this alters its last byte.
    in[14 + 39] = 7; // 2001:db8::7 has no route
    out = send(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

TEST_F(Neighbours, UnknownKindDropsEveryPacket) {
    neigh_entry n = *stored(5000);
    n.cmd = 16;
    // The id is unchanged, so the host route still leads to this entry and the packet reaches the
    // unknown kind.
    table_add(&neigh_table, &n);
    EXPECT_TRUE(send(toAddress("10.0.0.2", frames::kSrcMac)).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::neigh_unknown_kind)], 1);
}

// A neighbour whose output-stage interface differs from its port: that
// interface's stage refuses (its output policer does not exist), nothing leaves.
TEST_F(Neighbours, RefusalOfTheOutputInterfaceStageDrops) {
    run("portvrf add 150 1");
    // An option command's way to its record, then its field: no policer 99 exists.
    port2vrf_entry logical{};
    logical.port = 150;
    port2vrf_init(&logical)->rateout = 99;
    neigh_entry n = *stored(5000);
    n.aclport = 150;
    table_add(&neigh_table, &n);
    EXPECT_TRUE(send(toAddress("10.0.0.2", frames::kSrcMac)).empty());
    EXPECT_EQ(dropStat[int32_t(Drop::neigh_output_refused)], 1);
    // With the interface equal to the port again the same packet leaves, which ties the drop to
    // interface 150.
    n.aclport = n.port;
    table_add(&neigh_table, &n);
    EXPECT_EQ(send(toAddress("10.0.0.2", frames::kSrcMac)).size(), 1u);
}

TEST(MacText, RoundTripsInLowerCaseWithColons) {
    const unsigned char bytes[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    char text[128];
    // Filling the buffer with a visible character makes a missing terminator fail the string
    // comparison.
    std::memset(text, 'x', sizeof(text));
    mac2str(bytes, text);
    EXPECT_STREQ(text, "00:1a:2b:3c:4d:5e");
    unsigned char back[6] = {};
    str2mac(back, "00:1A:2b:3c:4d:5e");
    EXPECT_EQ(std::memcmp(back, bytes, 6), 0);
    unsigned char partial[6] = {9, 9, 9, 9, 9, 9};
    // Single digits are accepted, and bytes without a field in the text keep their old value: 1,
    // 2, then four nines.
    str2mac(partial, "1:2");
    const unsigned char kept[6] = {1, 2, 9, 9, 9, 9};
    EXPECT_EQ(std::memcmp(partial, kept, 6), 0);
}

} // namespace
