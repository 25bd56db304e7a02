// Subinterfaces, QinQ, bundles and hairpins: tags on the wire in both
// directions, member choice by flow hash, re-entry and its bounds.
#include <gtest/gtest.h>

#include "dataplane.h"
#include "tables/lookup.h"

using namespace frames;
using testhost::host;
using vantl::Drop;

namespace {

// Fixture for driving frames through the dataplane. A test sets up ports with run(), injects a
// frame with c->receive() for input or packout() for output, then compares what landed in
// host().sent and the counters. Sent frames pile up across injections, so a test that injects
// again after a frame went out clears host().sent first; otherwise only() sees two frames and
// fails.
struct Subif : testhost::Dataplane {
    // EXPECT_EQ records a wrong count but does not stop the test, so at(0) matters: with nothing
    // sent it throws instead of reading past the end. The reference dies with the next
    // host().sent.clear().
    const testhost::SentFrame &only() {
        EXPECT_EQ(host().sent.size(), 1u);
        return host().sent.at(0);
    }
};

const Eth kMacs{.dst = mac("02:00:00:00:00:0d"), .src = mac("02:00:00:00:00:05")};
Bytes ipFrame() { return ether(kMacs, 0x0800, ipv4({}, udp(1000, 2000, pattern(18)))); }
Bytes arpFrame(std::vector<uint16_t> vlans = {}) {
    Eth e = kMacs;
    e.vlans = vlans;
    return ether(e, 0x0806, pattern(28, 0x40));
}
// The frame with 81 00 tags inserted behind its MAC pair.
Bytes withTags(const Bytes &frame, std::initializer_list<uint16_t> vids) {
    // The first 12 bytes are the two MACs. Tags go between them and the EtherType in list order,
    // so the first id ends up outermost: {20, 30} gives 81000014, then 8100001e, then the old
    // EtherType.
    Bytes out(frame.begin(), frame.begin() + 12);
    for (uint16_t v : vids)
        out = cat({out, be16(0x8100), be16(v)});
    return cat({out, Bytes(frame.begin() + 12, frame.end())});
}

// The key words go in as VLAN id first, then port; swapped, the lookup would ask for another
// entry.
vlanin_entry *ingressEntry(int32_t vlan, int32_t port) {
    int32_t key[2] = {vlan, port};
    return vantl::find<vlanin_entry>(vlanin_table, key);
}

// ---- VLAN -------------------------------------------------------------------------

TEST_F(Subif, VlanSubinterfaceInBothDirections) {
    run("portvlan add 200 3 10");
    Bytes tagged = arpFrame({10});
    c->receive(3, tagged);
    EXPECT_EQ(only().port, kCpu);
    EXPECT_EQ(only().bytes, puntOf(200, arpFrame()));
    ASSERT_NE(ingressEntry(10, 3), nullptr);
    EXPECT_EQ(ingressEntry(10, 3)->pack, 1u);
    // Input counts the frame as it arrived, with its 4 tag bytes.
    EXPECT_EQ(ingressEntry(10, 3)->byte, tagged.size());
    EXPECT_EQ(ifaceStat[3]->packVlan, 1u);

    host().sent.clear();
    packout(200, ipFrame());
    EXPECT_EQ(only().port, 3);
    EXPECT_EQ(only().bytes, withTags(ipFrame(), {10}));
    auto *out = vantl::find<vlanout_entry>(vlanout_table, 200);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pack, 1u);
    // The subinterface counts the frame without its 12 MAC bytes and before the tag, while the
    // port below counts the full tagged frame. A 60-byte frame would give 48 here and 64 there.
    EXPECT_EQ(out->byte, ipFrame().size() - 12);
    EXPECT_EQ(ifaceStat[3]->packTx, 1u);
    EXPECT_EQ(ifaceStat[3]->byteTx, ipFrame().size() + 4);
}

TEST_F(Subif, UnknownVidIsDroppedUntaggedFramesAreNotAffected) {
    run("portvlan add 200 3 10");
    c->receive(3, arpFrame({11}));
    EXPECT_TRUE(host().sent.empty());
    EXPECT_EQ(hits(Drop::vlan_unknown), 1);
    // Priority and DEI bits are not part of the VLAN id.
    c->receive(3, arpFrame({0xE00A}));
    // 0xE00A is priority 7 above id 0x00A, which is 10, so the frame belongs to subinterface 200
    // and is punted without its tag. No clear is needed before it, as the dropped frame sent
    // nothing.
    EXPECT_EQ(only().bytes, puntOf(200, arpFrame()));
    host().sent.clear();
    c->receive(3, arpFrame());
    EXPECT_EQ(only().bytes, puntOf(3, arpFrame()));
}

TEST_F(Subif, DeletedSubinterfaceNeitherReceivesNorSends) {
    run("portvlan add 200 3 10");
    // The delete has to undo both directions: the input lookup for id 10 on port 3 and the output
    // through 200.
    run("portvlan del 200 3 10");
    c->receive(3, arpFrame({10}));
    EXPECT_EQ(hits(Drop::vlan_unknown), 1);
    packout(200, ipFrame());
    EXPECT_TRUE(host().sent.empty());
}

// ---- QinQ ---------------------------------------------------------------------------

TEST_F(Subif, QinqStacksOuterThenInnerTag) {
    run("portvlan add 200 3 20");
    run("portqinq add 300 3 200 20 30");
    packout(300, ipFrame());
    EXPECT_EQ(only().port, 3);
    // Bytes 12 to 21 hold two 4-byte tags and the EtherType; 0x14 is 20 and 0x1e is 30.
    EXPECT_EQ(testhost::toHex(Bytes(only().bytes.begin() + 12, only().bytes.begin() + 22)),
              "81000014"
              "8100001e"
              "0800");
    EXPECT_EQ(only().bytes, withTags(ipFrame(), {20, 30}));

    host().sent.clear();
    c->receive(3, arpFrame({20, 30}));
    EXPECT_EQ(only().bytes, puntOf(300, arpFrame()));
    EXPECT_EQ(ifaceStat[3]->packVlan, 2u);
}

// The security group tag header an output stage pushes shows where that stage ran.
TEST_F(Subif, OutputStagesRunForSubinterfaceOuterSubinterfaceThenPort) {
    run("portvlan add 200 3 20");
    run("portqinq add 300 3 200 20 30");
    // The last two bytes, 0005, are the group tag 5 handed to packout() below.
    Bytes sgt = testhost::hex("8909 0101 0001 0005");
    Bytes frame = ipFrame();
    Bytes macs(frame.begin(), frame.begin() + 12);
    Bytes rest(frame.begin() + 12, frame.end());
    Bytes outer = testhost::hex("81000014"), inner = testhost::hex("8100001e");
    const struct {
        int32_t port;
        Bytes expected;
    } cases[] = {
        {300, cat({macs, outer, inner, sgt, rest})},
        {200, cat({macs, outer, sgt, inner, rest})},
        {3, cat({macs, sgt, outer, inner, rest})},
    };
    // Each stage pushes its header directly behind the MACs, so a header nearer the MACs was
    // pushed later. With the group tag enabled on 300 it sits behind both VLAN tags, because that
    // stage ran before either was pushed; on port 3 it comes first, as that stage ran last.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.port);
        run("sgttag add " + std::to_string(k.port));
        host().sent.clear();
        packout(300, ipFrame(), 5);
        EXPECT_EQ(only().bytes, k.expected);
        // Left enabled, this stage would push its header in the next case as well.
        run("sgttag del " + std::to_string(k.port));
    }
}

// ---- bundles ---------------------------------------------------------------------------

struct HashCase {
    uint32_t hash;
    int32_t slot; // folded by hand: 32 to 16 bits, to 8, to 4
};

// Each fold XORs the upper half into the lower. 0x0E000000 becomes 0x0E00, then 0x0E, then 14,
// while in 0x01000100 the two halves cancel to slot 0. The slots reached here cover the four
// member ports used below: slot 0 is port 1, slot 1 port 2, slots 6, 10 and 14 port 3, slots 3 and
// 7 port 4.
const HashCase kHashes[] = {
    {0x00000000, 0},  {0x00000001, 1}, {0x00000010, 1}, {0x00000011, 0},
    {0x00010000, 1},  {0x01000100, 0}, {0x00000300, 3}, {0xFFFFFFFF, 0},
    {0x000000A0, 10}, {0x00000007, 7}, {0x00060000, 6}, {0x0E000000, 14},
};

TEST_F(Subif, BundleSpreadsFlowsOverMembersAndKeepsEachHashOnOneMember) {
    // Slots hold ports 1, 2, 3, 4, 1, 2, ...
    for (int slot = 0; slot < 16; slot++)
        run("portbundle add 100 " + std::to_string(slot) + " " + std::to_string(1 + slot % 4));
    for (const HashCase &k : kHashes) {
        SCOPED_TRACE(k.hash);
        for (int repeat = 0; repeat < 3; repeat++) {
            host().sent.clear();
            packout(100, ipFrame(), -1, k.hash);
            EXPECT_EQ(only().port, 1 + k.slot % 4);
            EXPECT_EQ(only().bytes, ipFrame());
        }
    }
    auto *b = vantl::find<bundle_entry>(bundle_table, 100);
    ASSERT_NE(b, nullptr);
    // 12 hashes sent three times each make 36 packets, counted on the bundle whichever member
    // carried them.
    EXPECT_EQ(b->pack, 3 * std::size(kHashes));
    for (int32_t p = 1; p <= 4; p++)
        EXPECT_GT(ifaceStat[p]->packTx, 0u);
}

TEST_F(Subif, PortbundleChangesOneSlotAndKeepsCounters) {
    for (int slot = 0; slot < 16; slot++)
        run("portbundle add 100 " + std::to_string(slot) + " 1");
    // Hash 0x11 folds to 1 ^ 1 = 0, so both packets use slot 0, the one that is rewritten between
    // them.
    packout(100, ipFrame(), -1, 0x11);
    run("portbundle add 100 16 2"); // slot 16 is slot 0
    host().sent.clear();
    packout(100, ipFrame(), -1, 0x11);
    EXPECT_EQ(only().port, 2);
    EXPECT_EQ(vantl::find<bundle_entry>(bundle_table, 100)->pack, 2u);
    // Deleting with a single slot number removes the whole bundle, not just that slot.
    run("portbundle del 100 0 0");
    EXPECT_EQ(vantl::find<bundle_entry>(bundle_table, 100), nullptr);
}

TEST_F(Subif, VlanOnABundleFoldsItsIdIntoTheMemberChoice) {
    for (int slot = 0; slot < 16; slot++)
        run("portbundle add 100 " + std::to_string(slot) + " " + std::to_string(1 + slot % 2));
    run("portvlan add 201 100 7");
    // Input looks up VLAN id and arrival port, so member port 2 gets its own mapping of id 7 to
    // subinterface 201.
    run("bundlevlan add 2 7 201");
    packout(201, ipFrame(), -1, 7); // 7 ^ 7: slot 0
    EXPECT_EQ(only().port, 1);
    EXPECT_EQ(only().bytes, withTags(ipFrame(), {7}));
    host().sent.clear();
    packout(201, ipFrame(), -1, 6); // slot 1
    EXPECT_EQ(only().port, 2);
    // A member's tagged frames map to the bundle's subinterface.
    host().sent.clear();
    c->receive(2, arpFrame({7}));
    EXPECT_EQ(only().bytes, puntOf(201, arpFrame()));
}

// ---- hairpins -----------------------------------------------------------------------------

TEST_F(Subif, HairpinReentersAsReceivedOnThePeer) {
    run("hairpin add 60 50");
    packout(60, arpFrame());
    EXPECT_EQ(only().port, kCpu);
    EXPECT_EQ(only().bytes, puntOf(50, arpFrame()));
    // A hairpin is an entry in the bundle table too, and its packets are counted there.
    EXPECT_EQ(vantl::find<bundle_entry>(bundle_table, 60)->pack, 1u);
    // The copy came from a spare; the command context keeps all of them.
    for (int i = 0; i < 4; i++)
        EXPECT_NE(c->ctx.buf[i], nullptr);
}

TEST_F(Subif, HairpinLoopingToItselfEndsAtItsSite) {
    run("hairpin add 60 60");
    run("portvrf add 60 1");
    run("neigh4 add 9 10.0.0.9 02:00:00:00:00:09 1 02:00:00:00:00:01 60");
    run("route4 add 0.0.0.0/0 9 10.0.0.9 1");
    // The frame meets the hairpin three times. packout() sends it there first, it re-enters on 60
    // and the default route sends it back, and the same happens once more; the third attempt is
    // dropped.
    packout(60, ipFrame(), 0);
    EXPECT_TRUE(host().sent.empty());
    EXPECT_EQ(hits(Drop::hairpin_too_deep), 1);
    // Two re-entries, each counted on the injecting context's port.
    EXPECT_EQ(ifaceStat[kCpu]->packRx, 2u);
}

TEST_F(Subif, HairpinCopyMustFitBehindTheHeadRoom) {
    run("hairpin add 60 50");
    run("portvlan add 201 60 5");
    Bytes head = testhost::hex("020000000002 020000000001 0806");
    // The tag makes the copy 4 bytes longer than the injected frame.
    for (int32_t len : {69116, 69117}) {
        SCOPED_TRACE(len);
        run("packout add 1 " + std::to_string(len) + " 201 0 -1 0 " + testhost::toHex(head));
    }
    // With the tag the copies are 69120 and 69121 bytes, so 69120 is the longest that fits. Port
    // 50 has no VLAN 5, which makes the vlan_unknown drop the proof that the shorter copy did
    // re-enter.
    EXPECT_EQ(hits(Drop::vlan_unknown), 1); // 69116 reached port 50 still tagged
    EXPECT_EQ(hits(Drop::hairpin_too_long), 1);
}

// ---- hashDataPacket -------------------------------------------------------------------------

TEST(HashDataPacket, HashesAddressesAndTagsButNoTransportHeader) {
    // Zero MACs add nothing to an XOR hash, so the expected values below come from the tags,
    // labels and addresses alone.
    const Eth zeroMacs{.dst = {}, .src = {}};
    Eth tagged = zeroMacs;
    tagged.vlans = {5};
    auto tcp4 = [](uint16_t sport) {
        return ipv4({.src = "10.0.0.1", .dst = "10.0.0.2", .proto = kTcp},
                    tcp(sport, 80, 0x02, {}));
    };
    Bytes a = ether(tagged, 0x0800, tcp4(1000));
    Bytes b = ether(tagged, 0x0800, tcp4(2000));
    // The frames differ in their TCP source port, and equal hashes show that it does not count.
    EXPECT_EQ(hashDataPacket(a.data()), hashDataPacket(b.data()));
    // 5 ^ 0x0a000001 ^ 0x0a000002, folded.
    EXPECT_EQ(hashDataPacket(a.data()), 6);
    // The security group tag header is looked through.
    Bytes sgt = cat({Bytes(12, 0), testhost::hex("8909 0101 0001 0005 0800"), tcp4(1000)});
    // Without a VLAN tag just the addresses remain: 1 ^ 2 = 3. Had the group tag 5 been mixed in,
    // the result would be 6.
    EXPECT_EQ(hashDataPacket(sgt.data()), 3);
    // First label 0x12345: 0x2345 ^ 0x1 = 0x2344, then 0x44 ^ 0x23.
    Bytes mpls = ether(zeroMacs, 0x8847, cat({be32(0x12345u << 12 | 0x1ff), Bytes(60, 0)}));
    EXPECT_EQ(hashDataPacket(mpls.data()), 0x67);
    Bytes pppoe =
        ether(zeroMacs, 0x8864, cat({testhost::hex("1100 0a0b 0002 0021"), Bytes(60, 0)}));
    // The session id 0x0a0b is folded to one byte; the zero payload adds nothing.
    EXPECT_EQ(hashDataPacket(pppoe.data()), 0x0a ^ 0x0b);
}

} // namespace

namespace {

TEST_F(Subif, TaggedFrameIsRoutedOutOfAnotherSubinterface) {
    run("portvlan add 200 3 10");
    run("portvlan add 201 4 20");
    run("portvrf add 200 1");
    run("portvrf add 201 1");
    // The neighbour names subinterface 201 as its output, and from that follow both port 4 and tag
    // 20 on the routed frame.
    run("neigh4 add 9 10.2.0.2 02:00:00:00:04:02 1 02:00:00:00:04:01 201");
    run("route4 add 10.9.0.0/16 9 10.2.0.2 1");
    Bytes ip = ipv4({.src = "10.1.0.5", .dst = "10.9.1.1", .ttl = 64}, udp(7, 9, pattern(20)));
    c->receive(3, ether({.vlans = {10}}, 0x0800, ip));

    // Routing lowers the TTL by one, so the expected packet is built anew with 63 to get a
    // matching header checksum.
    Bytes routed = ipv4({.src = "10.1.0.5", .dst = "10.9.1.1", .ttl = 63}, udp(7, 9, pattern(20)));
    Eth out{.dst = mac("02:00:00:00:04:02"), .src = mac("02:00:00:00:04:01"), .vlans = {20}};
    EXPECT_EQ(only().port, 4);
    EXPECT_EQ(only().bytes, ether(out, 0x0800, routed));
    // The IP header starts at 18: 14 bytes of Ethernet header plus the 4-byte tag.
    EXPECT_TRUE(ipv4ChecksumOk(only().bytes, 18));
    EXPECT_TRUE(ipv4L4ChecksumOk(only().bytes, 18));
    EXPECT_EQ(ifaceStat[3]->packVlan, 1u);
    EXPECT_EQ(ifaceStat[3]->packIpv4, 1u);
    EXPECT_EQ(vantl::find<vlanout_entry>(vlanout_table, 201)->pack, 1u);
}

} // namespace
