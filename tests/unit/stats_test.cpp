// The statistics reporter as the control plane sees it (the runner of
// reporter.h: one record per flush, cycles without waiting).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames.h"
#include "reporter.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;

namespace {

// Builds a port's share of a one-second report. The six numbers in counters run packets then bytes
// for received, sent and dropped, so "3 300 2 200 1 60" means 3 packets in, 2 out and 1 dropped.
std::string portLines(int port, const char *counters, int state) {
    return "counter " + std::to_string(port) + " " + counters + "\r\nstate " +
           std::to_string(port) + " " + std::to_string(state) + "\r\n";
}

// Takes packet and byte counts in pairs: v[2 * i] and v[2 * i + 1] belong to types[i]. The order
// of types is part of the expected text and must match the order in which a caller fills v. The
// reference parameter rejects an array of another length.
std::string ethertypeLines(int port, const int64_t (&v)[16]) {
    static const int types[8] = {34887, 33024, 2048, 34525, 34916, 25944, 34882, 35151};
    std::string s;
    for (int i = 0; i < 8; i++)
        s += "ethertype " + std::to_string(port) + " " + std::to_string(types[i]) + " " +
             std::to_string(v[2 * i]) + " " + std::to_string(v[2 * i + 1]) + "\r\n";
    return s;
}

// An idle port still gets its eight ethertype lines, with zeros.
const int64_t kNoTraffic[16] = {};

// Starts two ports, 0 and 1, with port 1 as the CPU port. The tables and counters the tests fill
// are globals, so a test must fill them after SetUp has run, never before.
class Reporter : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(2, 1);
    }
};

} // namespace

TEST_F(Reporter, EverySecondOneCounterAndOneStateLinePerPortAndNothingElse) {
    iface_stat &s = *ifaceStat[0];
    // Six different values, so two counters printed in each other's place would change the line.
    s.packRx = 3, s.byteRx = 300, s.packTx = 2, s.byteTx = 200, s.packDr = 1, s.byteDr = 60;
    testhost::host().linkState = 7;
    // Ten cycles make one second, so 20 cycles give two flushes. Both are expected to be equal,
    // which shows that reporting a port's counters does not clear them.
    ReporterRun run = runReporter(20);
    EXPECT_EQ(run.status, 0);
    std::string second = portLines(0, "3 300 2 200 1 60", 7) + portLines(1, "0 0 0 0 0 0", 7);
    EXPECT_EQ(run.flushes, (std::vector<std::string>{second, second}));
}

TEST_F(Reporter, FifteenSecondBlockFollowsTheSecondLinesAndDropSitesAreReportedOnce) {
    iface_stat &s = *ifaceStat[1];
    // The same order as the types in ethertypeLines, so values[0] and values[1] are checked on the
    // 34887 line, and so on down to the NSH pair on the 35151 line.
    uint64_t *pairs[16] = {&s.packMpls,  &s.byteMpls,  &s.packVlan,   &s.byteVlan,
                           &s.packIpv4,  &s.byteIpv4,  &s.packIpv6,   &s.byteIpv6,
                           &s.packPppoe, &s.bytePppoe, &s.packBridge, &s.byteBridge,
                           &s.packPolka, &s.bytePolka, &s.packNsh,    &s.byteNsh};
    int64_t values[16];
    // Gives the counters 11, 22, up to 176. No two are alike, so a swapped pair shows up.
    for (int i = 0; i < 16; i++)
        *pairs[i] = uint64_t(values[i] = 11 * (i + 1));
    dropStat[123] = 5;
    dropStat[4095] = 1;
    // The callback runs in the reporter's process between cycles. After cycle 200, which is 20
    // seconds in, site 7 gets two hits: too late for the block at second 15, in time for the one
    // at second 30.
    ReporterRun run = runReporter(300, [](int done) {
        if (done == 200) dropStat[7] += 2;
    });
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.flushes.size(), 30u);
    std::string second = portLines(0, "0 0 0 0 0 0", 1) + portLines(1, "0 0 0 0 0 0", 1);
    std::string fifteen = ethertypeLines(0, kNoTraffic) + ethertypeLines(1, values);
    // Flush 13 is second 14 and carries no block; flush 14 is second 15 and does.
    EXPECT_EQ(run.flushes[13], second);
    EXPECT_EQ(run.flushes[14], second + fifteen +
                                   "dataplane-say debugging hit line 123 with 5 packets\r\n"
                                   "dataplane-say debugging hit line 4095 with 1 packets\r\n");
    EXPECT_EQ(run.flushes[15], second);
    // The ethertype counts come again unchanged, but sites 123 and 4095 are gone: a drop site is
    // cleared once reported, so its line gives the hits since the block before.
    EXPECT_EQ(run.flushes[29],
              second + fifteen + "dataplane-say debugging hit line 7 with 2 packets\r\n");
}

// 5,000 packets to an unrouted address within one cycle: 11 leave within
// the punt budget, and the report names both the reason and the spent budget.
TEST_F(Reporter, NoRouteFloodAboveTheBudgetIsReportedAtItsSites) {
    ReporterRun run = runReporter(150, [](int done) {
        if (done != 1) return;
        testhost::Context c;
        testhost::command(c, "portvrf add 0 1");
        testhost::command(c, "route4 add 10.0.0.0 8 5000 10.0.0.2 1");
        Bytes in =
            frames::ether(0x0800, frames::ipv4({.dst = "172.16.0.1"}, frames::udp(1, 2, {})));
        for (int i = 0; i < 5000; i++)
            c.receive(0, in);
    });
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.flushes.size(), 15u);
    // Each frame is 14 + 20 + 8 = 42 bytes, so 5000 make 210000. The 4989 drops count 28 bytes
    // each, without the MAC header, which gives 139692. Eleven punts of 46 bytes make 506.
    const std::string &last = run.flushes[14];
    // Port 1 is the CPU port: it sent the eleven punts (each 4 bytes longer).
    EXPECT_TRUE(last.starts_with(portLines(0, "5000 210000 0 0 4989 139692", 1) +
                                 portLines(1, "0 0 11 506 0 0", 1)))
        << last.substr(0, 200);
    // Site 112 counts the 5000 packets that found no route, and site 2 the 4989 of them that the
    // budget kept from being punted. One packet can therefore count at two sites.
    EXPECT_TRUE(last.ends_with("dataplane-say debugging hit line 2 with 4989 packets\r\n"
                               "dataplane-say debugging hit line 112 with 5000 packets\r\n"))
        << last;
}

TEST_F(Reporter, ReplyIsSentWholeOnceAndBeforeTheSecondLinesOfItsCycle) {
    testhost::Context c;
    testhost::host().statLines = {"rx 1", "tx 2"};
    testhost::host().xcvrLines = {"temp 40"};
    printCmds = 0;
    // The second command replaces a reply that no cycle has sent yet, so the text for port 0 is
    // not expected anywhere in the output.
    testhost::command(c, "stats 0");
    testhost::command(c, "stats 1");
    // The reply published after cycle 9 goes out in cycle 10, the cycle that also prints the first
    // second lines. It is expected as a flush of its own ahead of them.
    ReporterRun run = runReporter(20, [&c](int done) {
        if (done == 9) testhost::command(c, "xcvrs 1");
    });
    EXPECT_EQ(run.status, 0);
    std::string second = portLines(0, "0 0 0 0 0 0", 1) + portLines(1, "0 0 0 0 0 0", 1);
    EXPECT_EQ(run.flushes,
              (std::vector<std::string>{
                  "stats_beg 1\r\nstats_txt 1 rx 1\r\nstats_txt 1 tx 2\r\nstats_end 1\r\n",
                  "xcvrs_beg 1\r\nxcvrs_txt 1 temp 40\r\nxcvrs_end 1\r\n", second, second}));
}

TEST_F(Reporter, EveryCycleRestoresThePuntBudgetAndRefillsEveryPolicer) {
    // The last two numbers are the full bucket and the tokens left. One policer starts overdrawn
    // at -50 and the other partly filled at 7, and both must end up exactly full.
    policer_entry a{0, POLICER_RATEIN, 1, 1000, -50};
    policer_entry b{3, POLICER_INQOS, 9, 20, 7};
    table_add(&policer_table, &a);
    table_add(&policer_table, &b);
    // The child checks its own state after each cycle and fails by exit status.
    ReporterRun run = runReporter(3, [](int done) {
        // The call with 0 comes before the first cycle, when nothing has been refilled yet.
        if (done == 0) return;
        const int32_t keyA[3] = {0, POLICER_RATEIN, 1}, keyB[3] = {3, POLICER_INQOS, 9};
        auto *pa = static_cast<policer_entry *>(hasht_find(&policer_table, keyA));
        auto *pb = static_cast<policer_entry *>(hasht_find(&policer_table, keyB));
        // A refill sets the value and does not add to it: -1 token plus 1000 would give 999 and
        // fail here. A gtest failure in the child would not reach the parent, hence the exit
        // status.
        if (punts != 10 || pa->tokens != 1000 || pb->tokens != 20) std::_Exit(3);
        // Spends the budget and the tokens again, so that the next cycle has something to restore.
        punts = -4;
        pa->tokens = -1;
        pb->tokens = 0;
    });
    EXPECT_EQ(run.status, 0);
    // Three cycles are less than the ten of a second, so no line is due.
    EXPECT_TRUE(run.flushes.empty());
}

namespace {

// Builds a table keyed on the first keyWords 32-bit words of Rule. One word covers a sequence
// number or an index; multicast flows need 2 for IPv4 and 8 for IPv6, since group and source both
// belong to the key.
template <class Rule> sorted_table list(std::vector<Rule> rules, int32_t keyWords = 1) {
    sorted_table t{};
    table_init(&t, sizeof(Rule), keyWords);
    for (Rule &r : rules)
        table_add(&t, &r);
    return t;
}

// Fields not set here stay zero; the report prints just the sequence number and the two counts.
acl4_entry rule4(int32_t seq, uint64_t pack, uint64_t byte) {
    acl4_entry r{};
    r.seq = seq, r.pack = pack, r.byte = byte;
    return r;
}

acl6_entry rule6(int32_t seq, uint64_t pack, uint64_t byte) {
    acl6_entry r{};
    r.seq = seq, r.pack = pack, r.byte = byte;
    return r;
}

// The address is stored in host byte order. The counters are four consecutive numbers in the order
// the line prints them: base 30 gives "30 31 32 33", sent before received.
rou4_entry route4(const char *addr, int32_t msk, uint64_t base) {
    rou4_entry r{};
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    r.addr = ntohl(a.s_addr), r.msk = msk, r.cmd = ROUTE_NEIGHBOUR;
    r.packTx = base, r.byteTx = base + 1, r.packRx = base + 2, r.byteRx = base + 3;
    return r;
}

void addVrf4() {
    vrf2rib_entry v{};
    v.vrf = 1, v.pack = 40, v.byte = 4000;
    tree_init(&v.rou, sizeof(rou4_entry));
    for (rou4_entry r : {route4("0.0.0.0", 0, 10), route4("10.0.0.0", 8, 20),
                         route4("10.1.0.0", 16, 30), route4("128.0.0.0", 1, 40)})
        tree_add(&v.rou, &r);
    v.natacl = list<acl4_entry>({rule4(10, 2, 120)});
    // Rule 1 has no hits and still gets its line, with zeros.
    v.coppacl = list<acl4_entry>({rule4(1, 0, 0), rule4(2, 5, 50)});
    // Two flows of one group: the source comes before the group in their lines.
    mroute4_entry flow{};
    flow.group = 0xe8010101, flow.source = 0x0a000002, flow.pack = 3, flow.byte = 300;
    mroute4_entry other = flow;
    other.source = 0x0a000001, other.pack = 1, other.byte = 100;
    v.mcst = list<mroute4_entry>({flow, other}, 2);
    polka4_entry index{};
    index.index = 7, index.nexthop = 5000, index.pack = 8, index.byte = 800;
    v.polka = list<polka4_entry>({index});
    // Added last, because the table keeps the record as it is at this moment, with the list heads
    // stored inside it.
    table_add(&vrf2rib4_table, &v);
}

// IPv6 addresses are four words in host order, the highest first, so 0x20010db8 in word 0 and 9 in
// word 3 read 2001:db8::9.
void addVrf6() {
    vrf2rib_entry v{};
    v.vrf = 2, v.pack = 1, v.byte = 2;
    tree_init(&v.rou, sizeof(rou6_entry));
    rou6_entry r{};
    r.addr[0] = 0x20010db8, r.msk = 32, r.packTx = 1, r.byteTx = 2, r.packRx = 3, r.byteRx = 4;
    tree_add(&v.rou, &r);
    v.flowspec = list<acl6_entry>({rule6(5, 6, 7)});
    mroute6_entry flow{};
    flow.group[0] = 0xff3e0000, flow.group[3] = 1, flow.source[0] = 0x20010db8;
    flow.source[3] = 9, flow.pack = 2, flow.byte = 20;
    v.mcst = list<mroute6_entry>({flow}, 8);
    polka6_entry index{};
    // The same kind of index that prints as polka_cnt in an IPv4 VRF prints as mpolka_cnt in an
    // IPv6 one.
    index.index = 1, index.pack = 4, index.byte = 40;
    v.polka = list<polka6_entry>({index});
    table_add(&vrf2rib6_table, &v);
}

// Two service path hops, the second added first.
void addServiceHops() {
    nsh_entry e{};
    e.sp = 8388608, e.si = 1, e.cmd = NSH_LOCAL, e.pack = 2, e.byte = 200;
    table_add(&nsh_table, &e);
    // The record is reused after being added, which works because the table holds a copy. Its cmd
    // carries over from the first hop.
    e.sp = 100, e.si = 255, e.pack = 1, e.byte = 90;
    table_add(&nsh_table, &e);
}

void addPorts() {
    port2vrf_entry p{};
    p.port = 0;
    p.inacl4 = list<acl4_entry>({rule4(1, 9, 900)});
    p.inacl6 = list<acl6_entry>({rule6(2, 8, 800)});
    p.outqos6 = list<acl6_entry>({rule6(3, 1, 100)});
    p.macsec = 35045;
    // The macsec line ends with received minus accepted: 10 - 8 = 2 packets and 1000 - 800 = 200
    // bytes.
    p.packRx = 10, p.byteRx = 1000, p.packOk = 8, p.byteOk = 800, p.packTx = 4, p.byteTx = 400;
    table_add(&port2vrf_table, &p);
    // A port with empty lists and macsec left at zero adds no line to the block.
    port2vrf_entry bare{};
    bare.port = 3;
    table_add(&port2vrf_table, &bare);
}

// A VLAN's counter line joins two records: received counts from vlanin, sent counts from vlanout,
// so interface 200 reads "6 600 3 300". Interface 202 has no vlanin record and gets no line,
// although it has sent counts.
void addSubinterfaces() {
    bundle_entry b{};
    b.bundle = 130, b.cmd = BUNDLE_BUNDLE, b.pack = 5, b.byte = 500;
    table_add(&bundle_table, &b);
    vlanout_entry out[3] = {
        {200, 10, 0, 0, 0, 3, 300}, {201, 20, 0, 0, 131, 0, 0}, {202, 30, 0, 0, 0, 9, 9}};
    vlanin_entry in[2] = {{10, 0, 200, 6, 600}, {20, 131, 201, 1, 2}};
    for (auto &o : out)
        table_add(&vlanout_table, &o);
    for (auto &i : in)
        table_add(&vlanin_table, &i);
}

void addNeighbours() {
    neigh_entry n{};
    n.id = 4200, n.pack = 1, n.byte = 64;
    table_add(&neigh_table, &n);
    n.id = 4100, n.pack = 7, n.byte = 700;
    table_add(&neigh_table, &n);
}

void addLabels() {
    mpls_entry e{};
    e.label = 300, e.cmd = MPLS_SWAP, e.pack = 4, e.byte = 400;
    table_add(&mpls_table, &e);
    // The two labels differ in command, and both get a line; they come out by label, 16 before
    // 300.
    e.label = 16, e.cmd = MPLS_ROUTE, e.pack = 2, e.byte = 128;
    table_add(&mpls_table, &e);
}

// Two MACs of bridge 3 added out of order, and one of bridge -1, which sorts first.
void addBridges() {
    bridge_entry e{};
    // The MAC is split into its upper 16 and lower 32 bits, so these two words read
    // 00:1a:2b:3c:4d:5e.
    e.bridge = 3, e.machi = 0x001a, e.maclo = 0x2b3c4d5e, e.cmd = BRIDGE_PORT;
    e.packRx = 1, e.byteRx = 2, e.packTx = 3, e.byteTx = 4;
    table_add(&bridge_table, &e);
    // The upper word is compared first, so 0x0000 with all lower bits set still sorts ahead of
    // 0x001a.
    e.machi = 0x0000, e.maclo = 0xffffffff, e.packRx = 5;
    table_add(&bridge_table, &e);
    // Keys compare as signed numbers; as an unsigned one, -1 would sort after bridge 3.
    e.bridge = -1, e.packRx = 6;
    table_add(&bridge_table, &e);
}

} // namespace

TEST_F(Reporter, RecordLinesInTheirPlacesAndFormats) {
    addLabels();
    addVrf4();
    addVrf6();
    addPorts();
    addSubinterfaces();
    addNeighbours();
    addBridges();
    addServiceHops();
    ReporterRun run = runReporter(150);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.flushes.size(), 15u);
    // The bundle and VLAN counter lines belong to the second lines: they follow the ports already
    // in flush 0 and come again in front of the block in flush 14.
    std::string second = portLines(0, "0 0 0 0 0 0", 1) + portLines(1, "0 0 0 0 0 0", 1) +
                         "counter 130 0 0 5 500 0 0\r\n"
                         "counter 200 6 600 3 300 0 0\r\n"
                         "counter 201 1 2 0 0 0 0\r\n";
    EXPECT_EQ(run.flushes[0], second);
    EXPECT_EQ(run.flushes[14], second + ethertypeLines(0, kNoTraffic) +
                                   ethertypeLines(1, kNoTraffic) +
                                   "nsh_cnt 100 255 1 90\r\n"
                                   "nsh_cnt 8388608 1 2 200\r\n"
                                   "mpls_cnt 16 2 128\r\n"
                                   "mpls_cnt 300 4 400\r\n"
                                   "neigh_cnt 4100 7 700\r\n"
                                   "neigh_cnt 4200 1 64\r\n"
                                   "bridge_cnt -1 00:00:ff:ff:ff:ff 6 2 3 4\r\n"
                                   "bridge_cnt 3 00:00:ff:ff:ff:ff 5 2 3 4\r\n"
                                   "bridge_cnt 3 00:1a:2b:3c:4d:5e 1 2 3 4\r\n"
                                   "vrf4_cnt 1 40 4000\r\n"
                                   "route4_cnt 1 10.1.0.0 16 30 31 32 33\r\n"
                                   "route4_cnt 1 10.0.0.0 8 20 21 22 23\r\n"
                                   "route4_cnt 1 128.0.0.0 1 40 41 42 43\r\n"
                                   "route4_cnt 1 0.0.0.0 0 10 11 12 13\r\n"
                                   "mroute4_cnt 1 10.0.0.1 232.1.1.1 1 100\r\n"
                                   "mroute4_cnt 1 10.0.0.2 232.1.1.1 3 300\r\n"
                                   "polka_cnt 1 7 8 800\r\n"
                                   "natacl4_cnt 1 10 2 120\r\n"
                                   "coppacl4_cnt 1 1 0 0\r\n"
                                   "coppacl4_cnt 1 2 5 50\r\n"
                                   "vrf6_cnt 2 1 2\r\n"
                                   "route6_cnt 2 2001:db8:: 32 1 2 3 4\r\n"
                                   "mroute6_cnt 2 2001:db8::9 ff3e::1 2 20\r\n"
                                   "mpolka_cnt 2 1 4 40\r\n"
                                   "flowspec6_cnt 2 5 6 7\r\n"
                                   "inacl4_cnt 0 1 9 900\r\n"
                                   "inacl6_cnt 0 2 8 800\r\n"
                                   "outqos6_cnt 0 3 1 100\r\n"
                                   "macsec_cnt 0 10 1000 4 400 2 200\r\n");
}

// The PPPoE session lines come first in the fifteen-second block: one per
// session whose neighbour exists, with its interface, what the session
// received and what the neighbour sent.
TEST_F(Reporter, PppoeSessionLinesLeadTheFifteenSecondBlock) {
    // The fourth number is the neighbour. addNeighbours creates 4100 but not 4999, so interface 40
    // gets a line and interface 41 none.
    pppoe_entry sessions[2] = {{3, 5, 40, 4100, 2, 116}, {3, 6, 41, 4999, 1, 60}};
    for (pppoe_entry &e : sessions)
        table_add(&pppoe_table, &e);
    addNeighbours();
    ReporterRun run = runReporter(150);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.flushes.size(), 15u);
    std::string second = portLines(0, "0 0 0 0 0 0", 1) + portLines(1, "0 0 0 0 0 0", 1);
    EXPECT_EQ(run.flushes[14], second + "counter 40 2 116 7 700 0 0\r\n" +
                                   ethertypeLines(0, kNoTraffic) + ethertypeLines(1, kNoTraffic) +
                                   "neigh_cnt 4100 7 700\r\n"
                                   "neigh_cnt 4200 1 64\r\n");
}

TEST_F(Reporter, RepliesPublishedWhileTheReporterRunsArriveWhole) {
    int sv[2];
    // A SOCK_SEQPACKET socket keeps the bounds of each write, so a reply sent in two parts would
    // arrive as two records and be noticed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    commandTx = fdopen(sv[1], "w");
    // A whole reply is 13 + 40 * 114 + 13 = 4586 bytes. The stream buffer must hold that much, or
    // stdio would write the reply in pieces. It has to be set before the first output.
    setvbuf(commandTx, streamBuffer, _IOFBF, sizeof(streamBuffer));
    std::vector<std::string> records;
    // Reads on its own thread, so that a full socket does not stall the reporter. recv returns 0
    // after the shutdown below, which ends the loop.
    std::thread reader([&] {
        // Larger than a record gets here, since recv on this kind of socket throws away what does
        // not fit.
        std::vector<char> buf(1 << 18);
        for (ssize_t n; (n = recv(sv[0], buf.data(), buf.size(), 0)) > 0;)
            records.emplace_back(buf.data(), size_t(n));
    });
    testhost::Context c;
    testhost::host().statLines = std::vector<std::string>(40, std::string(100, 's'));
    printCmds = 0;
    reporterThread = true;
    std::thread([] { doStatLoop(); }).detach();
    // Publishes replies as fast as it can while the reporter sends them. Alternating the port
    // makes a mix of an old and a new reply visible.
    for (int i = 0; i < 20000; i++)
        testhost::command(c, i % 2 ? "stats 1" : "stats 0");
    // The reporter thread is detached and cannot be joined, so the test waits until it has parked
    // before it shuts the socket down.
    stopReporter.store(true);
    while (!reporterParked.load())
        realSleep(1000);
    shutdown(sv[1], SHUT_WR);
    // The join comes before records is read: the vector has no lock.
    reader.join();
    std::string whole[2];
    for (int p = 0; p < 2; p++) {
        std::string n = std::to_string(p);
        whole[p] = "stats_beg " + n + "\r\n";
        for (int l = 0; l < 40; l++)
            whole[p] += "stats_txt " + n + " " + std::string(100, 's') + "\r\n";
        whole[p] += "stats_end " + n + "\r\n";
    }
    size_t replies = 0;
    for (const std::string &r : records) {
        // Second lines start with the counter of port 0 and are not under test here.
        if (r.rfind("counter ", 0) == 0) continue;
        EXPECT_TRUE(r == whole[0] || r == whole[1]) << r.substr(0, 200);
        replies++;
    }
    // Replies may be replaced before they are sent, so their number is not fixed; but with none at
    // all the loop above would have checked nothing.
    EXPECT_GT(replies, 0u);
}

namespace {

// commandTx as a control connection that hands each write to `onWrite`
// before taking it: what the command thread does while a report line waits
// on a full socket.
struct SlowConnection {
    std::string written;
    // May be empty; slowWrite tests it before the call.
    std::function<void(const std::string &)> onWrite;
};

// Runs onWrite before the chunk counts as written, so the callback acts in the middle of the
// caller's print. Returning n tells stdio that the whole chunk was taken.
ssize_t slowWrite(void *cookie, const char *buf, size_t n) {
    auto *conn = static_cast<SlowConnection *>(cookie);
    std::string chunk(buf, n);
    if (conn->onWrite) conn->onWrite(chunk);
    conn->written += chunk;
    return ssize_t(n);
}

// The stream keeps a pointer to conn, which must outlive it. Buffering is off so that a line
// reaches onWrite while the report is still running, not when the stream is closed.
FILE *openSlow(SlowConnection &conn) {
    FILE *stream = fopencookie(&conn, "w", {nullptr, slowWrite, nullptr, nullptr});
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// Returns the matching lines without their line ends; text after the last "\r\n" is ignored. For
// "a 1\r\nb 2\r\n" and the head "b " the result is "b 2".
std::vector<std::string> linesStarting(const std::string &text, const std::string &head) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        if (text.compare(at, head.size(), head) == 0) out.push_back(text.substr(at, end - at));
    return out;
}

// Everything after permit is zero; the test needs rules it can tell apart by sequence number, not
// ones that match particular traffic.
std::string anyRule(int seq) {
    return "inacl4 add 1 " + std::to_string(seq) +
           " permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
}

} // namespace

// Records added while a port's or a VRF's lines wait on the socket resize
// the table and free the record's old place: the rest of its report comes
// from where the record is now.
TEST_F(Reporter, RecordThatMovesWhileItsLinesWaitIsReportedFromItsNewPlace) {
    testhost::Context c;
    printCmds = 0;
    testhost::command(c, "portvrf add 1 5");
    for (int seq : {10, 20, 30})
        testhost::command(c, anyRule(seq));
    testhost::command(c, "droproute4 add 10.0.0.0 8 5");
    testhost::command(c, "droproute4 add 10.1.0.0 16 5");
    struct Case {
        // The line whose write sets off the growth. It is the first one printed from the record,
        // so the lines after it have to be read from the record's new place.
        const char *waitsOn;
        std::string (*grow)(int i);
        void (*report)();
        const char *lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"inacl4_cnt 1 ",
         [](int i) { return "portvrf add " + std::to_string(100 + i) + " 5"; },
         [] { table_walk(&port2vrf_table, doStatRound_port, 0); },
         "inacl4_cnt 1 ",
         {"inacl4_cnt 1 10 0 0", "inacl4_cnt 1 20 0 0", "inacl4_cnt 1 30 0 0"}},
        {"vrf4_cnt 5 ",
         [](int i) { return "droproute4 add 10.0.0.0 8 " + std::to_string(100 + i); },
         [] { table_walk(&vrf2rib4_table, doStatRound_vrf, 4); },
         "route4_cnt 5 ",
         {"route4_cnt 5 10.1.0.0 16 0 0 0 0", "route4_cnt 5 10.0.0.0 8 0 0 0 0"}},
    };
    for (const Case &k : cases) {
        SlowConnection conn;
        bool grown = false;
        // Acts once, on the first chunk that begins with waitsOn; without the flag, later rule
        // lines of the same port would start the growth again.
        conn.onWrite = [&](const std::string &chunk) {
            if (grown || chunk.rfind(k.waitsOn, 0) != 0) return;
            grown = true;
            // The new keys run from 100 to 399, above port 1 and VRF 5. The record under report
            // keeps its rank while the storage around it is replaced.
            for (int i = 0; i < 300; i++)
                testhost::command(c, k.grow(i));
        };
        commandTx = openSlow(conn);
        // Walks the table on this thread, so the growth happens inside the walk at a fixed point
        // and does not depend on timing.
        k.report();
        // Closed before conn goes out of scope at the end of the round.
        std::fclose(commandTx);
        // Without this check, a report that never printed the awaited line would pass without any
        // record having moved.
        EXPECT_TRUE(grown) << k.waitsOn;
        EXPECT_EQ(linesStarting(conn.written, k.lines), k.expected) << k.waitsOn;
    }
}
