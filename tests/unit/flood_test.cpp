// The replication engine through its own entry point: flood lists the test
// builds, a packet in the context's frame buffer, and every copy that left
// (port and bytes), with the spare buffers as a keeping host and a host that
// runs out of them see it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"
#include "dissect.h"
#include "frames.h"
#include "runtime/drops.h"
#include "testhost.h"

using namespace frames;
using testhost::hex;
using testhost::host;
using vantl::Drop;

namespace {

// doFlood takes this offset from the start of the buffer, not of the frame: place() puts the frame
// at VANTL_HEADROOM, and two 6-byte MACs and the 2-byte ethertype come before the payload.
constexpr int32_t kPayload = VANTL_HEADROOM + 14; // behind the packet's ethertype field
// Destination MAC, then source MAC, as the "neigh4 add" lines in SetUp give them. Both sides have
// to change together; neighbour 5000 is on port 0 and 5001 on port 3.
const Bytes kNeigh5000 = hex("020000005002 020000005001");
const Bytes kNeigh5001 = hex("020000005102 020000005101");

// The braces zero the whole record, so the MACs, mask words, second label and BFIR that a case
// does not set are 0.
flood_entry entry(int32_t kind, int32_t target, int32_t label = 0) {
    flood_entry e{};
    e.kind = kind;
    e.target = target;
    e.label = label;
    return e;
}
flood_entry portCopy(int32_t port, const char *dmac, const char *smac) {
    flood_entry e = entry(FLOOD_PORT, port);
    Mac d = mac(dmac), s = mac(smac);
    std::memcpy(e.dmac, d.data(), 6);
    std::memcpy(e.smac, s.data(), 6);
    return e;
}
// Fills mask words 0 and 7, the two ends of the bit string, with different values, so that swapped
// or shifted words show up in the bytes. 0x11 gives 0x1100 in word 7, while the top bit alone,
// 0x80000000, is shifted out and leaves word 7 at 0.
flood_entry masked(flood_entry e, uint32_t word0, uint32_t bfir = 0) {
    e.mask[0] = word0;
    e.mask[7] = word0 << 8;
    e.bfir = bfir;
    return e;
}

// Both packets carry a TTL or hop limit of 9 and 12 bytes of data. The IPv4 one is 20 + 8 + 12 =
// 40 bytes long.
Bytes udpPacket() { return ipv4({.ttl = 9}, udp(40000, 40001, pattern(12))); }
Bytes udpPacket6() { return ipv6({.hop = 9}, udp(40000, 40001, pattern(12))); }
// A received BIER header: next protocol IPv4, BFIR 1, bit-string words 0 and 7 given.
Bytes bierHeader(uint32_t word0, uint32_t word7, uint8_t next = 4, uint16_t bfir = 1) {
    // Eight bytes up to and including the BFIR, then eight 32-bit words of bit string of which the
    // middle six are zero: 40 bytes in all. That is why a payload of 39 bytes serves as the packet
    // without a bit string.
    Bytes h = cat({{0x50, 0x30, 0, 0, 0, next}, be16(bfir)});
    h = cat({h, be32(word0), Bytes(24, 0), be32(word7)});
    return h;
}
// The label takes the top 20 bits. `bits` has to stay below 0x1000, or it would run into the
// label: traffic class from bit 9 up, S at 0x100, TTL in the low 8 bits.
Bytes lse(uint32_t label, uint32_t bits) { return be32(label << 12 | bits); }

// One flood and the frames it must produce. A case names only what differs from the defaults, an
// IPv4 UDP packet. `out` is in the order of sending, which is the sorted order of the list:
// entries of one kind leave by ascending target, however the case lists them.
struct FloodCase {
    std::string name;
    std::vector<flood_entry> list;
    uint16_t ethertype = 0x0800;
    Bytes payload = udpPacket();
    uint32_t bits = 0x100 | 9; // S set, TTL 9
    std::vector<testhost::SentFrame> out;
};

// GoogleTest finds this by its name and prints a failing case as its name instead of a dump of the
// object's bytes.
void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

// Built during static initialization, in order of definition, so the neighbour constants it reads
// must stay above it. For the masked BIER case, a received word 0 of 0x0f and word 7 of 0x0500
// meet mask 0xf0 / 0xf000 and leave nothing, so that copy is skipped; mask 0x05 / 0x0500 leaves
// 0x05 and 0x0500, which the second copy carries. In the imposition cases the mask itself becomes
// the bit string, and a BFIR of 0x12345 keeps its low 16 bits, 0x2345.
const std::vector<FloodCase> kCases = {
    {.name = "port_copies_leave_with_the_entry_macs_not_the_received_ones",
     .list = {portCopy(3, "01:00:5e:00:00:01", "02:00:00:00:03:01"),
              portCopy(2, "01:00:5e:00:00:01", "02:00:00:00:02:01")},
     .out = {{2, cat({hex("01005e000001 020000000201 0800"), udpPacket()})},
             {3, cat({hex("01005e000001 020000000301 0800"), udpPacket()})}}},
    {.name = "label_copies_push_one_entry_with_the_label_bits",
     .list = {entry(FLOOD_LABEL, 5001, 300), entry(FLOOD_LABEL, 5000, 200)},
     .ethertype = 0x8847,
     .payload = cat({lse(77, 0x1ff), udpPacket()}),
     .bits = 0x040 | 63, // traffic class 2, S clear, TTL 63
     .out = {{0, cat({kNeigh5000, be16(0x8847), lse(200, 0x07f), lse(77, 0x1ff), udpPacket()})},
             {3, cat({kNeigh5001, be16(0x8847), lse(300, 0x07f), lse(77, 0x1ff), udpPacket()})}}},
    {.name = "bier_copy_whose_masked_bit_string_is_empty_is_skipped_the_next_is_sent",
     .list = {masked(entry(FLOOD_BIER, 5000, 400), 0xf0),
              masked(entry(FLOOD_BIER, 5001, 401), 0x05)},
     .ethertype = 0x8847,
     .payload = cat({bierHeader(0x0f, 0x0500), udpPacket()}),
     .out = {{3, cat({kNeigh5001, be16(0x8847), lse(401, 0x109), bierHeader(0x05, 0x0500),
                      udpPacket()})}}},
    {.name = "bier_copy_of_a_packet_without_a_bit_string_is_skipped",
     .list = {masked(entry(FLOOD_BIER, 5000, 400), ~0u), entry(FLOOD_NEIGH, 5001)},
     .ethertype = 0x8847,
     .payload = Bytes(39, 0xff),
     .out = {{3, cat({kNeigh5001, be16(0x8847), Bytes(39, 0xff)})}}},
    {.name = "bier_imposition_skips_a_packet_that_is_not_ip",
     .list = {masked(entry(FLOOD_BIER_IMPOSE, 5000, 500), 1), entry(FLOOD_NEIGH, 5001)},
     .ethertype = 0x0806,
     .payload = pattern(28),
     .out = {{3, cat({kNeigh5001, be16(0x0806), pattern(28)})}}},
    {.name = "bier_imposition_writes_label_and_header_with_the_ip_next_protocol",
     .list = {masked(entry(FLOOD_BIER_IMPOSE, 5000, 500), 0x11, 0x12345)},
     .out = {{0, cat({kNeigh5000, be16(0x8847), lse(500, 0x109),
                      bierHeader(0x11, 0x1100, 4, 0x2345), udpPacket()})}}},
    {.name = "bier_imposition_of_ipv6_says_next_protocol_6",
     .list = {masked(entry(FLOOD_BIER_IMPOSE, 5000, 500), 0x11, 7)},
     .ethertype = 0x86DD,
     .payload = udpPacket6(),
     .out = {{0, cat({kNeigh5000, be16(0x8847), lse(500, 0x109), bierHeader(0x11, 0x1100, 6, 7),
                      udpPacket6()})}}},
    {.name = "bier_vpn_copy_stacks_label_header_and_vpn_label",
     .list = {[] {
         flood_entry e = masked(entry(FLOOD_BIER_VPN, 5001, 600), 0x80000000, 3);
         // Neither entry() nor masked() sets the second label, hence the lambda. It goes behind
         // the BIER header, directly in front of the IP packet, while label 600 stays in front of
         // that header.
         e.label2 = 601;
         return e;
     }()},
     .out = {{3, cat({kNeigh5001, be16(0x8847), lse(600, 0x109), bierHeader(0x80000000, 0, 2, 3),
                      lse(601, 0x109), udpPacket()})}}},
    {.name = "neighbour_copies_keep_the_packet_ethertype",
     .list = {entry(FLOOD_NEIGH, 5001), entry(FLOOD_NEIGH, 5000)},
     .ethertype = 0x86DD,
     .payload = udpPacket6(),
     .out = {{0, cat({kNeigh5000, be16(0x86DD), udpPacket6()})},
             {3, cat({kNeigh5001, be16(0x86DD), udpPacket6()})}}},
    {.name = "missing_neighbour_and_unknown_kind_skip_only_their_own_copy",
     .list = {entry(0, 1), entry(FLOOD_LABEL, 4999, 10), entry(FLOOD_LABEL, 5000, 11),
              entry(7, 5000), entry(FLOOD_NEIGH, 5001)},
     .out = {{0, cat({kNeigh5000, be16(0x8847), lse(11, 0x109), udpPacket()})},
             {3, cat({kNeigh5001, be16(0x0800), udpPacket()})}}},
    {.name = "port_copies_to_ports_out_of_range_send_nothing",
     .list = {portCopy(-1, "01:00:5e:00:00:01", "02:00:00:00:00:01"),
              portCopy(99, "01:00:5e:00:00:01", "02:00:00:00:00:01"), entry(FLOOD_NEIGH, 5000)},
     .out = {{0, cat({kNeigh5000, be16(0x0800), udpPacket()})}}},
};

// Owns the flood list and works on the context's buffers directly: a test fills the list with
// add(), puts a packet in with place() and then calls flood(), whose copies show up in
// host().sent.
struct Flood : testhost::FivePorts {
    sorted_table list{};

    void SetUp() override {
        FivePorts::SetUp();
        for (const char *line :
             {"portvrf add 0 1", "neigh4 add 5000 10.0.0.2 02:00:00:00:50:02 1 02:00:00:00:50:01 0",
              "neigh4 add 5001 10.0.1.2 02:00:00:00:51:02 1 02:00:00:00:51:01 3"})
            run(line);
        table_init(&list, sizeof(flood_entry), 3);
        // The tests count sent frames from zero, so anything the setup sent has to go.
        host().sent.clear();
    }
    void TearDown() override { table_deinit(&list); }

    // Adds to what the list already holds, so a test may call it several times; the order of the
    // calls does not decide the order of the copies.
    void add(const std::vector<flood_entry> &entries) {
        for (const flood_entry &e : entries)
            table_add(&list, &e);
    }
    // Places the received frame (MACs, ethertype, payload) in the frame buffer.
    Bytes place(uint16_t ethertype, const Bytes &payload) {
        Bytes frame = ether(ethertype, payload);
        // Nothing checks the length here: the payload may be at most VANTL_BUFSIZE -
        // VANTL_HEADROOM - 14 bytes. The returned frame is what tests later compare the buffer
        // with.
        std::memcpy(c.ctx.buf[4] + VANTL_HEADROOM, frame.data(), frame.size());
        return frame;
    }
    Bytes inBuffer(size_t n) const {
        return Bytes(c.ctx.buf[4] + VANTL_HEADROOM, c.ctx.buf[4] + VANTL_HEADROOM + n);
    }
    // Only the size of `frame` is used; the bytes come from the buffer, so place() has to run
    // first. The length passed covers the whole frame with its Ethernet header, although the
    // payload offset points behind it.
    void flood(const Bytes &frame, uint16_t ethertype, uint32_t bits) {
        doFlood(&c.ctx, &list, kPayload, int32_t(frame.size()), ethertype, int32_t(bits));
    }
};

// The parameter is mixed in through the interface class because Flood is already a fixture, which
// the TEST_F tests below use without a parameter.
struct FloodCases : Flood, ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodCases, CopiesOnTheWire) {
    const FloodCase &k = GetParam();
    add(k.list);
    Bytes frame = place(k.ethertype, k.payload);
    flood(frame, k.ethertype, k.bits);
    const std::vector<testhost::SentFrame> &sent = host().sent;
    // Has to be an assertion that ends the test: the loop indexes k.out by the number of frames
    // sent.
    ASSERT_EQ(sent.size(), k.out.size());
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE("copy " + std::to_string(i));
        EXPECT_EQ(sent[i].port, k.out[i].port);
        EXPECT_EQ(testhost::toHex(sent[i].bytes), testhost::toHex(k.out[i].bytes));
    }
    EXPECT_EQ(inBuffer(frame.size()), frame) << "the received packet stays as it was";
    // Holds for the cases that skip copies too: an empty bit string, a missing neighbour, an
    // unknown kind or a port out of range is not counted as a drop.
    for (int32_t site = 0; site < VANTL_DROP_SITES; site++)
        EXPECT_EQ(dropStat[site], 0) << site;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FloodCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FloodCase> &i) { return i.param.name; });

TEST_F(Flood, EmptyListSendsNothingAndTouchesNoBuffer) {
    Bytes frame = place(0x0800, udpPacket());
    packet_context before = c.ctx;
    int allocs = host().allocCalls;
    flood(frame, 0x0800, 0x109);
    EXPECT_TRUE(host().sent.empty());
    EXPECT_EQ(host().allocCalls, allocs);
    EXPECT_EQ(inBuffer(frame.size()), frame);
    // The context holds pointers to its buffers, so this shows that no buffer was swapped or given
    // away; the packet's bytes need the comparison above.
    EXPECT_EQ(std::memcmp(&before, &c.ctx, sizeof(before)), 0);
}

TEST_F(Flood, HostKeepingEveryBufferGetsEachCopyInAFreshOne) {
    add({portCopy(1, "01:00:5e:00:00:01", "02:00:00:00:00:01"),
         portCopy(2, "01:00:5e:00:00:02", "02:00:00:00:00:02"), entry(FLOOD_NEIGH, 5000)});
    Bytes frame = place(0x0800, udpPacket());
    host().takeBuffers = true;
    size_t allocs = host().allocs.size();
    flood(frame, 0x0800, 0x109);
    ASSERT_EQ(host().sent.size(), 3u);
    EXPECT_EQ(host().sent[0].bytes, cat({hex("01005e000001 020000000001 0800"), udpPacket()}));
    EXPECT_EQ(host().sent[1].bytes, cat({hex("01005e000002 020000000002 0800"), udpPacket()}));
    EXPECT_EQ(host().sent[2].bytes, cat({kNeigh5000, be16(0x0800), udpPacket()}));
    // The first copy took the spare that was there, each later one a buffer
    // of its own, asked for once the host had kept the one before.
    EXPECT_EQ(host().allocs.size(), allocs + 2);
    EXPECT_EQ(c.ctx.buf[3], nullptr); // the last one is the host's now
    EXPECT_NE(c.ctx.buf[2], nullptr);
    EXPECT_EQ(inBuffer(frame.size()), frame);

    // A host that gives buffers back: every copy is built in the one spare.
    host().takeBuffers = false;
    // The last copy left buf[3] empty, and the next flood needs a spare there. The allocation
    // count is read again only after this, so that it covers the flood alone.
    refillContext(&c.ctx);
    host().sent.clear();
    allocs = host().allocs.size();
    flood(frame, 0x0800, 0x109);
    EXPECT_EQ(host().sent.size(), 3u);
    EXPECT_EQ(host().allocs.size(), allocs);
}

TEST_F(Flood, HostRunningOutOfBuffersEndsTheFloodAtThatCopy) {
    for (int32_t port = 0; port < 4; port++)
        add({portCopy(port, "01:00:5e:00:00:01", "02:00:00:00:00:01")});
    Bytes frame = place(0x0800, udpPacket());
    host().takeBuffers = true;
    // The first copy uses the spare at hand, the second makes the next allocation call, and the
    // third makes the one after that, which fails. Ports 0 and 1 therefore get their copies, and
    // port 3 gets none although its entry is valid.
    host().failAllocAt = host().allocCalls + 2; // the third copy's buffer
    flood(frame, 0x0800, 0x109);
    ASSERT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(host().sent[0].port, 0);
    EXPECT_EQ(host().sent[1].port, 1);
    EXPECT_EQ(c.ctx.buf[3], nullptr);
    EXPECT_EQ(inBuffer(frame.size()), frame);

    // Without the spare that the shift moves up, no copy at all.
    host().failAllocAt = 0;
    host().sent.clear();
    // Puts the missing spares back first, so that buf[2], freed below, is the only one absent. The
    // pointer is cleared as well, since a freed buffer must not look like a spare.
    refillContext(&c.ctx);
    free(c.ctx.buf[2]);
    c.ctx.buf[2] = nullptr;
    flood(frame, 0x0800, 0x109);
    EXPECT_TRUE(host().sent.empty());
}

TEST_F(Flood, CopyLargerThanABufferIsCountedAndTheOthersStillGo) {
    add({portCopy(2, "01:00:5e:00:00:01", "02:00:00:00:00:01"), entry(FLOOD_NEIGH, 5000)});
    flood_entry vpn = entry(FLOOD_BIER_VPN, 5000, 1);
    vpn.mask[0] = 1;
    add({vpn});
    // The largest frame a buffer holds: its port and neighbour copies (2 bytes
    // of headers) still fit, the 50 bytes of the BIER VPN copy do not.
    Bytes frame = place(0x0800, pattern(VANTL_BUFSIZE - VANTL_HEADROOM - 14));
    flood(frame, 0x0800, 0x109);
    ASSERT_EQ(host().sent.size(), 2u);
    // 12 bytes of MACs, 2 of ethertype and the payload add up to the received length again. The
    // VPN copy would need 12 + 50 and the payload, 48 bytes more than the buffer has room for.
    EXPECT_EQ(host().sent[0].bytes.size(), frame.size());
    EXPECT_EQ(dropStat[int32_t(Drop::flood_copy_too_long)], 1);
}

TEST_F(Flood, ListsOfOtherRecordsAndPayloadsOutsideTheFrameFloodNothing) {
    add({entry(FLOOD_NEIGH, 5000)});
    Bytes frame = place(0x0800, udpPacket());
    // The frame ends at VANTL_HEADROOM plus its size, so this offset lies 14 bytes past the end.
    // The next two calls give an offset before the buffer and a length that, counted from the
    // headroom, runs over the buffer's end.
    doFlood(&c.ctx, &list, kPayload + int32_t(frame.size()), int32_t(frame.size()), 0x0800, 0);
    doFlood(&c.ctx, &list, -4, int32_t(frame.size()), 0x0800, 0);
    doFlood(&c.ctx, &list, kPayload, VANTL_BUFSIZE, 0x0800, 0);
    sorted_table other{};
    // Rows of 16 bytes are smaller than a flood_entry, whose mask words alone take more, so
    // reading them as entries would run past each row.
    table_init(&other, 16, 3);
    int32_t row[4] = {FLOOD_NEIGH, 5000, 0, 0};
    table_add(&other, row);
    doFlood(&c.ctx, &other, kPayload, int32_t(frame.size()), 0x0800, 0);
    table_deinit(&other);
    EXPECT_TRUE(host().sent.empty());
    // The same list and packet with valid arguments do send, which shows that the silence before
    // came from the arguments and not from the list or the neighbour.
    doFlood(&c.ctx, &list, kPayload, int32_t(frame.size()), 0x0800, 0);
    EXPECT_EQ(host().sent.size(), 1u);
}

// The label copies as tshark reads them: the new entry's label, traffic
// class, S bit and TTL from the label bits, the rest of the stack behind it.
TEST_F(Flood, LabelCopiesAsTsharkReadsThem) {
    add({entry(FLOOD_LABEL, 5000, 1000), entry(FLOOD_LABEL, 5001, 1001),
         portCopy(2, "01:00:5e:00:00:05", "02:00:00:00:00:02")});
    Bytes frame = place(0x0800, udpPacket());
    // Traffic class 5 sits at bit 9: 5 << 9 is 0x0a00. The TTL of 8 differs from the packet's own
    // 9, so the checks below can tell which of the two the label took.
    flood(frame, 0x0800, 0x100 | 0x0a00 | 8); // traffic class 5, S, TTL 8
    ASSERT_EQ(host().sent.size(), 3u);
    std::vector<Bytes> copies;
    for (const auto &s : host().sent)
        copies.push_back(s.bytes);
    auto layers = dissect::tshark(copies, {"eth.dst", "mpls.label", "mpls.exp", "mpls.bottom",
                                           "mpls.ttl", "ip.ttl", "udp.dstport"});
    ASSERT_EQ(layers.size(), 3u);
    // The port copy comes first and has no label, so the label bits leave no trace in it.
    EXPECT_EQ(layers[0].protocols, "eth:ethertype:ip:udp:data");
    EXPECT_EQ(layers[0]["eth.dst"], (dissect::Values{"01:00:5e:00:00:05"}));
    EXPECT_EQ(layers[0]["udp.dstport"], (dissect::Values{"40001"}));
    for (size_t i = 1; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layers[i].protocols, "eth:ethertype:mpls:ip:udp:data");
        // Copy 1 carries label 1000 and copy 2 label 1001, following their neighbours 5000 and
        // 5001.
        EXPECT_EQ(layers[i]["mpls.label"], dissect::Values{std::to_string(999 + i)});
        EXPECT_EQ(layers[i]["mpls.exp"], (dissect::Values{"5"}));
        EXPECT_EQ(layers[i]["mpls.bottom"], (dissect::Values{"1"}));
        EXPECT_EQ(layers[i]["mpls.ttl"], (dissect::Values{"8"}));
        EXPECT_EQ(layers[i]["ip.ttl"], (dissect::Values{"9"}));
    }
    EXPECT_EQ(layers[1]["eth.dst"], (dissect::Values{"02:00:00:00:50:02"}));
    EXPECT_EQ(layers[2]["eth.dst"], (dissect::Values{"02:00:00:00:51:02"}));
}

} // namespace
