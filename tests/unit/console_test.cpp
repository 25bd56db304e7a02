// The console as its user sees it: doMainLoop in a forked child, words typed
// on a pipe as its standard input, everything it prints read back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "pipes.h"
#include "testhost.h"

namespace {

using testhost::readAll;

// The status is the raw word from waitpid, not an exit code; -1 is left there if waitpid reports
// nothing.
struct ConsoleRun {
    std::string out, err;
    int status = -1;
};

// Forks a child that runs the console on three fresh pipes. The parent gets back the pid and keeps
// in[1], out[0] and err[0], which the caller has to close, just as it has to reap the child. A
// null noCons removes the variable from the child's environment; any other string, the empty one
// included, sets it.
pid_t startConsole(int in[2], int out[2], int err[2], const char *noCons) {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Text still buffered in stdio would be copied into the child by fork and could come out on
    // its pipe, mixed into the output the tests compare exactly.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A child holding the write end of its own standard input would never see the input end.
        close(in[1]);
        if (noCons == nullptr)
            unsetenv("vantlNOCONS");
        else
            setenv("vantlNOCONS", noCons, 1);
        // A console that hangs is killed by SIGALRM after 30 seconds; its pipe ends then close and
        // the parent's reads finish instead of blocking the whole run.
        alarm(30);
        doMainLoop();
    }
    // The parent drops the child's ends, since reading out[0] and err[0] reaches the end only when
    // nobody holds their write ends any more.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return pid;
}

// Types `input`, then ends the input; the input must end the process.
ConsoleRun type(const std::string &input) {
    int in[2], out[2], err[2];
    pid_t pid = startConsole(in, out, err, nullptr);
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    // Closing the write end is what ends the input, so a last word needs no newline after it.
    close(in[1]);
    ConsoleRun run;
    // Standard output is read to its end before standard error is touched, so this relies on the
    // child writing less to standard error than a pipe can hold.
    run.out = readAll(out[0]);
    run.err = readAll(err[0]);
    waitpid(pid, &run.status, 0);
    for (int fd : {in[1], out[0], err[0]})
        close(fd);
    return run;
}

// Right-aligned columns joined by one space, as the listings print them.
std::string row(std::initializer_list<std::pair<std::string, size_t>> cols) {
    // For example {{"5", 10}, {"1", 3}} gives nine spaces and 5, the joining space, then two
    // spaces and 1.
    std::string s;
    for (const auto &[text, width] : cols) {
        if (!s.empty()) s += ' ';
        // Text as long as its column or longer is printed whole. The comparison also keeps the
        // unsigned subtraction from wrapping, which is why a width of 0 can stand for "no padding"
        // in the MAC columns.
        s += std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
    }
    return s + "\n";
}

const char *kHelp = "commands:\n"
                    "h - this help\n"
                    "x - exit process\n"
                    "i - interface counters\n"
                    "p - display portvrf table\n"
                    "b - display bridge table\n"
                    "m - display mpls table\n"
                    "4 - display ipv4 table\n"
                    "6 - display ipv6 table\n"
                    "n - display nexthop table\n"
                    "q - display qos table\n"
                    "o - display pppoe table\n"
                    "v - display vlan table\n";

// The column widths in these headers are the ones the tests pass to row(): here 10, 3, 10 and 10.
// A change to a listing's layout has to be made in both places.
const std::string kPort = "      port cmd        vrf     bridge\n";
const std::string kBridge = "    bridge               mac       port    nexthop\n";
const std::string kMpls = "     label ip        vrf cmd       swap    nexthop\n";
const std::string kIpv4 = "            addr msk        vrf cmd    nexthop     label1     label2\n";
const std::string kIpv6 = "                                    addr msk        vrf cmd    nexthop"
                          "     label1     label2\n";
// The two MAC columns are 17 wide, exactly the length of a printed MAC, so their cells need no
// padding in the expected rows.
const std::string kNeigh = "        id        vrf       port    aclport              smac"
                           "              dmac\n";
const std::string kQos = "       vrf      meter dir       rate\n";
const std::string kPppoe = "   session       port    aclport   neighbor\n";
const std::string kVlan = "        id       vlan       port\n";
// The same three headings appear twice: the first group counts packets, the second bytes.
const std::string kIface = "                           iface         rx         tx       drop"
                           "         rx         tx       drop\n";

// Tests fill the global tables in the parent before they call type(). The child gets them through
// fork, so its console lists exactly what was there at that moment; entries added later would not
// show.
class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(2, 1);
    }
};

} // namespace

// One prompt is printed for each word read, not for each line: h, ?, zzz and xylophone make four.
// The first letter decides, so xylophone exits and the h behind it is never answered, which leaves
// a bare prompt at the end.
TEST_F(Console, HelpUnknownWordAndExit) {
    ConsoleRun run = type("h\n?  zzz\nxylophone\nh\n");
    EXPECT_EQ(run.out,
              std::string("> ") + kHelp + "> " + kHelp + "> unknown command 'zzz', try ?\n> ");
}

TEST_F(Console, EmptyTablesPrintTheirHeaderOnly) {
    // Upper and lower case letters are mixed on purpose of the check: B must list like b, and X
    // must exit like x.
    ConsoleRun run = type("p B m 4 6 N o V q X");
    EXPECT_EQ(run.out, "> " + kPort + "> " + kBridge + "> " + kMpls + "> " + kIpv4 + "> " + kIpv6 +
                           "> " + kNeigh + "> " + kPppoe + "> " + kVlan + "> " + kQos + "> ");
}

TEST_F(Console, QuitListsThePolicersInKeyOrder) {
    // The initialiser order differs from the column order: {3, POLICER_INQOS, 9, 20, 0} is listed
    // as vrf 3, meter 9, dir 1, rate 20. The entry for vrf 0 is added second and must still be
    // listed first.
    policer_entry a{3, POLICER_INQOS, 9, 20, 0};
    policer_entry b{0, POLICER_RATEIN, 1, 1000, 0};
    table_add(&policer_table, &a);
    table_add(&policer_table, &b);
    // The whole word quit selects the qos listing by its q; only the x behind it ends the process.
    ConsoleRun run = type("quit x");
    EXPECT_EQ(run.out, "> " + kQos + row({{"0", 10}, {"1", 10}, {"5", 3}, {"1000", 10}}) +
                           row({{"3", 10}, {"9", 10}, {"1", 3}, {"20", 10}}) + "> ");
}

TEST_F(Console, RowsOfEveryListedTable) {
    // Only port 1 gets counters, each with a different value, so swapped columns would show; port
    // 0 has to be listed with zeros.
    iface_stat &s = *ifaceStat[1];
    s.packRx = 1, s.packTx = 2, s.packDr = 3, s.byteRx = 4, s.byteTx = 5, s.byteDr = 6;
    port2vrf_entry port{};
    port.port = 5, port.cmd = PORT_MODE_ROUTED, port.vrf = 2;
    table_add(&port2vrf_table, &port);
    vrf2rib_entry v4{};
    v4.vrf = 1;
    // Each VRF entry carries its own route tree, which needs its element size set by tree_init
    // before the first tree_add.
    tree_init(&v4.rou, sizeof(rou4_entry));
    rou4_entry r4{};
    r4.msk = 8, r4.addr = 0x0a000000, r4.cmd = ROUTE_NEIGHBOUR, r4.nexthop = 4100, r4.label1 = 16;
    tree_add(&v4.rou, &r4);
    r4.msk = 0, r4.addr = 0, r4.cmd = ROUTE_DROP, r4.nexthop = 0, r4.label1 = 0;
    tree_add(&v4.rou, &r4);
    table_add(&vrf2rib4_table, &v4);
    vrf2rib_entry v6{};
    v6.vrf = 2;
    tree_init(&v6.rou, sizeof(rou6_entry));
    rou6_entry r6{};
    // Addresses are held as 32-bit numbers with the first octet on top: 0x20010db8 in addr[0] and
    // zeros behind it print as 2001:db8::, just as 0x0a000000 prints as 10.0.0.0.
    r6.msk = 32, r6.addr[0] = 0x20010db8, r6.cmd = ROUTE_LOCAL, r6.label2 = 7;
    tree_add(&v6.rou, &r6);
    table_add(&vrf2rib6_table, &v6);
    neigh_entry n{};
    n.id = 4100, n.vrf = 1, n.port = 0, n.aclport = 130;
    const unsigned char smac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char dmac[6] = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    std::copy(smac, smac + 6, n.smac);
    std::copy(dmac, dmac + 6, n.dmac);
    table_add(&neigh_table, &n);
    // Listed as id 200, vlan 10, port 0: the id is the first column but the third value here.
    vlanin_entry vl{10, 0, 200, 0, 0};
    table_add(&vlanin_table, &vl);
    mpls_entry m{};
    // 1048575 is 2^20 - 1, the largest MPLS label. It is added before label 16 and has to be
    // listed after it.
    m.label = 1048575, m.cmd = MPLS_VPN, m.ip = 6, m.vrf = 0, m.swap = 17, m.nexthop = 4100;
    table_add(&mpls_table, &m);
    m.label = 16, m.cmd = MPLS_ROUTE, m.ip = 4, m.vrf = 12, m.swap = 0, m.nexthop = 0;
    table_add(&mpls_table, &m);

    // The listings come out in the order the letters are typed, each behind its own prompt. Modes
    // and route kinds are printed as numbers, such as 11 for ROUTE_DROP and 9 for MPLS_VPN.
    ConsoleRun run = type("i p m 4 6 n v x");
    EXPECT_EQ(
        run.out,
        "> " + kIface +
            row({{"port0", 32}, {"0", 10}, {"0", 10}, {"0", 10}, {"0", 10}, {"0", 10}, {"0", 10}}) +
            row({{"port1", 32}, {"1", 10}, {"2", 10}, {"3", 10}, {"4", 10}, {"5", 10}, {"6", 10}}) +
            "> " + kPort + row({{"5", 10}, {"1", 3}, {"2", 10}, {"0", 10}}) + "> " + kMpls +
            row({{"16", 10}, {"4", 2}, {"12", 10}, {"1", 3}, {"0", 10}, {"0", 10}}) +
            row({{"1048575", 10}, {"6", 2}, {"0", 10}, {"9", 3}, {"17", 10}, {"4100", 10}}) + "> " +
            kIpv4 +
            row({{"10.0.0.0", 16},
                 {"8", 3},
                 {"1", 10},
                 {"1", 3},
                 {"4100", 10},
                 {"16", 10},
                 {"0", 10}}) +
            row({{"0.0.0.0", 16},
                 {"0", 3},
                 {"1", 10},
                 {"11", 3},
                 {"0", 10},
                 {"0", 10},
                 {"0", 10}}) +
            "> " + kIpv6 +
            row({{"2001:db8::", 40},
                 {"32", 3},
                 {"2", 10},
                 {"2", 3},
                 {"0", 10},
                 {"0", 10},
                 {"7", 10}}) +
            "> " + kNeigh +
            row({{"4100", 10},
                 {"1", 10},
                 {"0", 10},
                 {"130", 10},
                 {"00:11:22:33:44:55", 0},
                 {"66:77:88:99:aa:bb", 0}}) +
            "> " + kVlan + row({{"200", 10}, {"10", 10}, {"0", 10}}) + "> ");
}

TEST_F(Console, BridgeRowsInKeyOrderWithTheMacInWireOrder) {
    bridge_entry port{};
    // The MAC is split into its upper two bytes in machi and its lower four in maclo: 0x001a and
    // 0x2b3c4d5e print as 00:1a:2b:3c:4d:5e, with the leading zero byte kept.
    port.bridge = 7, port.machi = 0x001a, port.maclo = 0x2b3c4d5e, port.cmd = BRIDGE_PORT;
    port.port = 3;
    bridge_entry vpls{};
    vpls.bridge = 2, vpls.machi = 0xff00, vpls.maclo = 0x00000001, vpls.cmd = BRIDGE_VPLS;
    vpls.nexthop = 4096, vpls.label1 = 16;
    // Bridge 7 goes in before bridge 2, so the expected order can only come from the key. The VPLS
    // row shows port 0 and its nexthop; label1 has no column.
    table_add(&bridge_table, &port);
    table_add(&bridge_table, &vpls);
    ConsoleRun run = type("b x");
    EXPECT_EQ(run.out, "> " + kBridge +
                           row({{"2", 10}, {"ff:00:00:00:00:01", 0}, {"0", 10}, {"4096", 10}}) +
                           row({{"7", 10}, {"00:1a:2b:3c:4d:5e", 0}, {"3", 10}, {"0", 10}}) + "> ");
}

// The records of classifier ports, duplication and BIER labels and the
// PolKA and SRv6 routes show in the listings with their modes, actions and
// kinds, as their commands made them.
TEST_F(Console, ReplicationAndSourceRoutingRecordsInTheirListings) {
    testhost::Context c;
    // Some arguments surface elsewhere than the command name suggests: mysrv4 and bridgesrv take
    // an IPv6 address, so both are looked for in the IPv6 listing, under vrf 2.
    for (const char *line :
         {"nshconn add 3 10 5", "duplabloc4 add 9 x 100", "bierlabloc6 add 8 x 200 1 0 0 0 0 0 0 0",
          "polroute4 add 10.1.0.0 16 4100 x 1 ff", "mpolroute4 add 10.2.0.0 16 4101 x 1 ff",
          "srvroute4 add 10.3.0.0 16 4102 x 1 2001:db8::3", "mysrv4 add 2 2001:db8::4 1",
          "bridgesrv add 7 2 2001:db8::8"})
        testhost::command(c, line);
    ConsoleRun run = type("p m 4 6 x");
    // The three IPv4 routes share the /16, vrf 1 and empty labels; only address, kind and nexthop
    // tell them apart.
    auto route4 = [](const char *addr, const char *kind, const char *nexthop) {
        return row(
            {{addr, 16}, {"16", 3}, {"1", 10}, {kind, 3}, {nexthop, 10}, {"0", 10}, {"0", 10}});
    };
    // Segment addresses are host routes, hence 128, and have neither nexthop nor labels.
    auto sid = [](const char *addr, const char *kind) {
        return row({{addr, 40}, {"128", 3}, {"2", 10}, {kind, 3}, {"0", 10}, {"0", 10}, {"0", 10}});
    };
    EXPECT_EQ(run.out, "> " + kPort + row({{"3", 10}, {"6", 3}, {"0", 10}, {"0", 10}}) + "> " +
                           kMpls +
                           row({{"100", 10}, {"4", 2}, {"9", 10}, {"7", 3}, {"1", 10}, {"0", 10}}) +
                           row({{"200", 10}, {"6", 2}, {"8", 10}, {"8", 3}, {"0", 10}, {"0", 10}}) +
                           "> " + kIpv4 + route4("10.1.0.0", "9", "4100") +
                           route4("10.2.0.0", "10", "4101") + route4("10.3.0.0", "5", "4102") +
                           "> " + kIpv6 + sid("2001:db8::4", "6") + sid("2001:db8::8", "8") + "> ");
}

TEST_F(Console, PppoeSessionsInKeyOrder) {
    // The port comes before the session here, while the listing starts with the session: {3, 5,
    // 40, 6040, 9, 900} prints as 5, 3, 40, 6040, and the last two values are not shown.
    pppoe_entry sessions[2] = {{300, 7, 41, 6041, 0, 0}, {3, 5, 40, 6040, 9, 900}};
    for (pppoe_entry &e : sessions)
        table_add(&pppoe_table, &e);
    ConsoleRun run = type("o x");
    EXPECT_EQ(run.out, "> " + kPppoe + row({{"5", 10}, {"3", 10}, {"40", 10}, {"6040", 10}}) +
                           row({{"7", 10}, {"300", 10}, {"41", 10}, {"6041", 10}}) + "> ");
}

TEST_F(Console, NoConsInTheEnvironmentNeverPrompts) {
    int in[2], out[2], err[2];
    // The empty string is the edge case: the variable counts by being set, not by its content.
    pid_t pid = startConsole(in, out, err, "");
    ASSERT_EQ(write(in[1], "h\n", 2), 2);
    // Gives a console that wrongly starts the time to print its prompt. in[1] stays open
    // meanwhile, so the silence can't come from an ended input.
    usleep(300000);
    // The child is not expected to end by itself here. Once it is killed its pipe ends are closed,
    // and the read of its output below can finish.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(readAll(out[0]), "");
    for (int fd : {in[1], out[0], err[0]})
        close(fd);
}

// The keyed tunnels' neighbours list like any other, in key order with their
// interface as the aclport; no listing shows a key, neither as the command
// gave it nor as an HMAC key is kept (XORed with 0x36 and 0x5c), in either case.
TEST_F(Console, KeyedTunnelNeighboursListWithoutTheirKeys) {
    // The values all differ in their first four bytes, so a hit in the search at the end names the
    // one key that leaked into a listing.
    const std::string espTx = "a1b2c3d4e5f60718293a4b5c6d7e8f90",
                      espRx = "0f1e2d3c4b5a69788796a5b4c3d2e1f0", espTxSalt = "c9d8e7f6",
                      espRxSalt = "b7a69584", ovpnKey = "5e4d3c2b1a09f8e7d6c5b4a392817060",
                      ovpnHmac = "17283940a1b2c3d4e5f6a7b8c9d0e1f213243546",
                      wgSend = "d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2",
                      wgReceive =
                          "e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1";
    testhost::Context c;
    // The ids are added as 6050, 6031, 6041 to show that the listing sorts them. The second number
    // of each command is the interface expected in the aclport column.
    for (const std::string &line :
         {"wireguard4 add 6050 50 1 192.0.2.1 198.51.100.50 02:00:00:00:01:02 1 02:00:00:00:01:01 "
          "51820 51821 77 " +
              wgSend + " " + wgReceive,
          "ipsec4 add 6031 31 1 192.0.2.1 198.51.100.31 02:00:00:00:01:02 1 02:00:00:00:01:01 "
          "4 16 0 aes128gcm sha1 x " +
              espRx + " " + espRxSalt + " 4097 " + espTx + " " + espTxSalt,
          "openvpn6 add 6041 41 0 2001:db8:f::1 2001:db8:e::41 02:00:00:00:02:02 2 "
          "02:00:00:00:02:01 1194 1195 9 16 20 aes128cbc sha1 " +
              ovpnKey + " " + ovpnHmac})
        testhost::command(c, line);
    // Every listing letter of the help text is typed, not just n, as a key could surface in any
    // table.
    ConsoleRun run = type("i p b m 4 6 n q o v x");
    size_t at = run.out.find("> " + kNeigh);
    // Stops here if the listing is absent, because the offset computed from npos would wrap
    // around.
    ASSERT_NE(at, std::string::npos) << run.out;
    size_t from = at + 2 + kNeigh.size();
    auto neighbour = [](const char *id, const char *vrf, const char *port, const char *aclport,
                        const char *smac, const char *dmac) {
        return row({{id, 10}, {vrf, 10}, {port, 10}, {aclport, 10}, {smac, 0}, {dmac, 0}});
    };
    // The neighbour rows run up to the next prompt, the one printed for the q that follows.
    EXPECT_EQ(run.out.substr(from, run.out.find("> ", from) - from),
              neighbour("6031", "1", "1", "31", "02:00:00:00:01:01", "02:00:00:00:01:02") +
                  neighbour("6041", "2", "0", "41", "02:00:00:00:02:01", "02:00:00:00:02:02") +
                  neighbour("6050", "1", "1", "50", "02:00:00:00:01:01", "02:00:00:00:01:02"));
    // Every key's first four bytes, and the kept forms of the HMAC keys.
    auto xored = [](const std::string &key, unsigned mask) {
        std::string out;
        // Takes two hex digits at a time and writes the byte back in lower case: 17 with mask 0x36
        // becomes 21.
        for (size_t i = 0; i + 1 < key.size(); i += 2) {
            char b[3];
            std::snprintf(b, sizeof(b), "%02x",
                          unsigned(std::stoul(key.substr(i, 2), nullptr, 16)) ^ mask);
            out += b;
        }
        return out;
    };
    std::vector<std::string> secrets;
    for (const std::string &key : {espTx, espRx, ovpnKey, wgSend, wgReceive})
        secrets.push_back(key.substr(0, 8));
    // Mask 0 keeps the key as given, so each HMAC key adds three strings to search for.
    for (const std::string &hmacKey : {espTxSalt, espRxSalt, ovpnHmac})
        for (unsigned mask : {0x00u, 0x36u, 0x5cu})
            secrets.push_back(xored(hmacKey.substr(0, 8), mask));
    std::string seen = run.out + run.err;
    // The searched strings are lower case, so the output is folded to match keys printed in
    // capitals too. The cast is needed because tolower is undefined for negative char values.
    for (char &ch : seen)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string &secret : secrets)
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in\n" << seen;
}
