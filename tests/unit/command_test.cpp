// One command line through doOneCommand: the tokens as the echo shows them,
// the verb rule, the general commands and their port check, the lenient
// numbers, and the "stats"/"xcvrs" reply waiting in portStatsBuf.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime/drops.h"
#include "tables/lookup.h"
#include "testhost.h"

namespace {

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(4, 1);
        printCmds = 0;
    }

    struct Output {
        std::string out, err; // standard output (the echo) and standard error
    };
    // What doOneCommand writes for `line`, with the echo on.
    Output outputOf(const std::string &line) {
        printCmds = 1;
        Output o;
        o.err = testhost::captureFd(
            2, [&] { o.out = testhost::captureFd(1, [&] { testhost::command(c, line); }); });
        printCmds = 0;
        return o;
    }
    std::string echoOf(const std::string &line) { return outputOf(line).out; }
    // What doOneCommand writes on standard error for `line`.
    std::string errorsOf(const std::string &line) {
        return testhost::captureFd(2, [&] { testhost::command(c, line); });
    }

    testhost::Context c;
};

std::string quoted(const std::vector<std::string> &tokens) {
    std::string s = "rx: ";
    for (const auto &t : tokens)
        s += "'" + t + "' ";
    return s + "\n";
}

// The echo of a line whose keyword is unknown: the keyword, then a mask per token.
std::string unknown(std::vector<std::string> tokens) {
    for (size_t i = 1; i < tokens.size(); i++)
        tokens[i] = "***";
    return quoted(tokens);
}

std::string words(int n, const char *sep) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? sep : "") + ("w" + std::to_string(i));
    return s;
}

std::vector<std::string> wordTokens(int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; i++)
        t.push_back("w" + std::to_string(i));
    return t;
}

} // namespace

TEST_F(CommandLine, TokensAsTheEchoShowsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"route4_add 10.0.0.0/24 5 0 1\n",
         quoted({"route4", "add", "10.0.0.0", "24", "5", "0", "1"})},
        {"route4 add 10.0.0.0 24 5 0 1\r\n",
         quoted({"route4", "add", "10.0.0.0", "24", "5", "0", "1"})},
        // An unknown keyword shows only itself: its other tokens are counted.
        {"\r\n", quoted({""})},
        {"", quoted({""})},
        {"/mtu 0", unknown({"", "mtu", "0"})},
        {"a  b_/c", unknown({"a", "", "b", "", "c"})},
        {"a b\rc d", unknown({"a", "b"})},
        {std::string("a b\0c d", 7), unknown({"a", "b"})},
        {words(200, " "), unknown(wordTokens(128))},
        {words(200, "/"), unknown(wordTokens(128))},
        {std::string(300, ' '), quoted(std::vector<std::string>(128, ""))}, // blank: no keyword
        {"mtu  0_/1", quoted({"mtu", "", "0", "", "1"})},
        {"mtu 0\r1 2", quoted({"mtu", "0"})},
        {words(200, " ").replace(0, 2, "mtu"), quoted([] {
             std::vector<std::string> t = wordTokens(128);
             t[0] = "mtu";
             return t;
         }())},
        // A full buffer without any terminator: the last byte ends the line.
        {std::string(16384, 'x'), quoted({std::string(16383, 'x')})},
    };
    for (const auto &[line, echo] : cases)
        EXPECT_EQ(echoOf(line), echo) << line.substr(0, 40);
}

namespace {

// Six distinct key texts and the tokens of a well-formed "macsec" line around them.
const std::vector<std::string> kKeys = {"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                                        "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
                                        "c0c1c2c3c4c5c6c7",
                                        "d0d1d2d3d4d5d6d7",
                                        "e0e1e2e3e4e5e6e7e8e9eaebecedeeef",
                                        "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};

std::string join(const std::vector<std::string> &words, const std::string &sep = " ") {
    std::string s;
    for (size_t i = 0; i < words.size(); i++)
        s += (i ? sep : "") + words[i];
    return s;
}

std::vector<std::string> masked(std::vector<std::string> shown, size_t count) {
    shown.resize(count, "***");
    return shown;
}

} // namespace

// Keys never show, whatever the separators do to the positions: a well-formed
// keyed line masks every token from its first key on; a keyed line that is
// refused (its positions cannot be trusted) shows only its keyword and verb.
TEST_F(CommandLine, EchoAndRefusalsNeverShowKeyMaterial) {
    const std::string head = "macsec add 1 35045 16 0 16 2 aes128gcm none";
    const std::vector<std::string> headTokens = {"macsec", "add", "1", "35045",     "16",
                                                 "0",      "16",  "2", "aes128gcm", "none"};
    const std::vector<std::string> keyword = {"macsec", "add"};
    struct Case {
        std::string line;
        std::vector<std::string> shown;
    } cases[] = {
        {head + " " + join(kKeys), masked(headTokens, 16)},
        // A double space before the keys moves each one token on.
        {head + "  " + join(kKeys), masked(keyword, 17)},
        // So does a "/" inside an earlier token.
        {"macsec add 1 35045 16 0 16 2 aes/128gcm none " + join(kKeys), masked(keyword, 17)},
        {head + " " + join(kKeys, "/"), masked(headTokens, 16)},
        {head + " " + join(kKeys) + " extra", masked(keyword, 17)},
        {"ipsec4 add 5000 200 1 10.0.0.1 10.0.0.2 02:00:00:00:00:01 1 02:00:00:00:00:02 16 0 12 "
         "aes128cbc sha1 0 " +
             join(kKeys),
         masked({"ipsec4", "add"}, 22)},
        // A misspelled keyed command: where its keys stand is unknown.
        {"macsek add 1 35045 16 0 16 2 aes128gcm none " + join(kKeys), masked({"macsek"}, 16)},
        {"wireguard6 add 5000 200 1 2001:db8::1 2001:db8::2 02:00:00:00:00:01 1 "
         "02:00:00:00:00:02 51820 51820 7 " +
             join({kKeys[0], kKeys[1]}),
         masked({"wireguard6", "add", "5000", "200", "1", "2001:db8::1", "2001:db8::2",
                 "02:00:00:00:00:01", "1", "02:00:00:00:00:02", "51820", "51820", "7"},
                15)},
    };
    for (const Case &k : cases) {
        Output o = outputOf(k.line);
        EXPECT_EQ(o.out, quoted(k.shown)) << k.line;
        for (const std::string &key : kKeys) {
            EXPECT_EQ(o.out.find(key), std::string::npos) << k.line;
            EXPECT_EQ(o.err.find(key), std::string::npos) << k.line;
        }
    }
    // A command without keys shows every token, refused or not.
    EXPECT_EQ(echoOf("route4 add 10.0.0.0 8 5000 x/y 1"),
              quoted({"route4", "add", "10.0.0.0", "8", "5000", "x", "y", "1"}));
}

TEST_F(CommandLine, OnlyQuitEndsTheLoop) {
    const std::pair<const char *, int> cases[] = {
        {"quit", 1}, {"quit 1 2 3", 1}, {"quit_now", 1}, {"quitx", 0},   {"QUIT", 0},
        {"zzz", 0},  {"\r\n", 0},       {"", 0},         {"mtu 0 1", 0},
    };
    for (const auto &[line, result] : cases)
        EXPECT_EQ(testhost::command(c, line), result) << line;
}

TEST_F(CommandLine, StateAndMtuWithThePortCheckAndStrictNumbers) {
    using Calls = std::vector<std::pair<int32_t, int32_t>>;
    struct Case {
        std::string line;
        Calls mtu, state;
        std::string error; // the refusal line, without "vantl: " and its end
    };
    const std::string notDataPort = "command 'mtu' refused at token 1: not a data port";
    const Case cases[] = {
        {"mtu 0 1500", {{0, 1500}}, {}, ""},
        {"mtu_3_9000", {{3, 9000}}, {}, ""},
        {"mtu +2 1500", {{2, 1500}}, {}, ""},
        {"mtu 4 1500", {}, {}, notDataPort},
        {"mtu -1 1500", {}, {}, notDataPort},
        {"state 2 1", {}, {{2, 1}}, ""},
        {"state 4 1", {}, {}, "command 'state' refused at token 1: not a data port"},
        {"state del 1", {}, {}, "command 'state' refused at token 1: not a number"},
        {"Mtu 0 1500", {}, {}, "command 'Mtu' refused at token 0: unknown keyword"},
        // A missing number at the end reads as 0.
        {"mtu 0", {{0, 0}}, {}, ""},
        {std::string("mtu 1\0 1500", 11), {{1, 0}}, {}, ""},
        {"mtu", {}, {}, "command 'mtu' refused at token 1: port missing"},
        {"mtu 0 15x", {}, {}, "command 'mtu' refused at token 2: not a number"},
        {"mtu 0 0x10", {}, {}, "command 'mtu' refused at token 2: not a number"},
        {"mtu 0 4294967297",
         {},
         {},
         "command 'mtu' refused at token 2: mtu out of range -2147483648..2147483647"},
        {"mtu 0 99999999999999999999",
         {},
         {},
         "command 'mtu' refused at token 2: mtu out of range -2147483648..2147483647"},
        {"mtu 4294967296 1500",
         {},
         {},
         "command 'mtu' refused at token 1: port out of range -2147483648..2147483647"},
        {"mtu 0 1500 9000",
         {},
         {},
         "command 'mtu' refused at token 3: more tokens than the command reads"},
    };
    for (const Case &k : cases) {
        testhost::reset();
        std::string err = errorsOf(k.line);
        EXPECT_EQ(err, k.error.empty() ? "" : "vantl: " + k.error + "\n") << k.line;
        EXPECT_EQ(testhost::host().mtuCalls, k.mtu) << k.line;
        EXPECT_EQ(testhost::host().stateCalls, k.state) << k.line;
    }
}

TEST_F(CommandLine, VerbIsExactlyDel) {
    const uint32_t key[2] = {32, 0x0a010203};
    auto routed = [&] {
        auto *vrf = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, "\1\0\0\0"));
        return vrf != nullptr && tree_lpm(&vrf->rou, key) != nullptr;
    };
    testhost::command(c, "route4 add 10.1.0.0 16 5 0 1");
    ASSERT_TRUE(routed());
    for (const char *verb : {"DEL", "delete", "del2", "Del"}) {
        testhost::command(c, std::string("route4 ") + verb + " 10.1.0.0 16 5 0 1");
        EXPECT_TRUE(routed()) << verb;
    }
    testhost::command(c, "route4_del_10.1.0.0/16 5 0 1");
    EXPECT_FALSE(routed());
}

namespace {

std::string pending() { return std::string(portStatsBuf, size_t(portStatsLen)); }

} // namespace

TEST_F(CommandLine, StatsAndXcvrsLeaveOneWholeReplyWaiting) {
    testhost::host().statLines = {"rx 5", "tx 6"};
    testhost::host().xcvrLines = {"temp 40"};
    testhost::command(c, "xcvrs 2");
    EXPECT_EQ(pending(), "xcvrs_beg 2\r\nxcvrs_txt 2 temp 40\r\nxcvrs_end 2\r\n");
    testhost::command(c, "stats 0");
    testhost::command(c, "stats 3");
    const std::string reply =
        "stats_beg 3\r\nstats_txt 3 rx 5\r\nstats_txt 3 tx 6\r\nstats_end 3\r\n";
    EXPECT_EQ(pending(), reply);
    EXPECT_STREQ(portStatsBuf, reply.c_str());
    // A port outside 0 .. dataPorts-1 touches nothing.
    std::vector<char> before(portStatsBuf, portStatsBuf + VANTL_STATS_BUF);
    for (const char *line :
         {"xcvrs 4", "xcvrs -1", "stats 5", "stats 2147483647", "stats -2147483648"}) {
        testhost::command(c, line);
        EXPECT_EQ(std::vector<char>(portStatsBuf, portStatsBuf + VANTL_STATS_BUF), before) << line;
        EXPECT_EQ(pending(), reply) << line;
    }
}

TEST_F(CommandLine, ReplyFillingTheBufferStaysWhole) {
    // 219 host lines of 74 bytes leave just the 128 bytes promised for the end line.
    testhost::host().statLines = std::vector<std::string>(219, std::string(60, 'z'));
    testhost::command(c, "stats 1");
    std::string reply = "stats_beg 1\r\n";
    for (int i = 0; i < 219; i++)
        reply += "stats_txt 1 " + std::string(60, 'z') + "\r\n";
    reply += "stats_end 1\r\n";
    EXPECT_EQ(pending(), reply);
}

// ---- strict tokens ------------------------------------------------------------------

namespace {

// Ports 1 and 2 routed in VRF 1, a neighbour with its host route, a route, a
// rule, a subinterface and a policer: what a malformed line must leave alone.
const char *const kConfigured[] = {
    "portvrf add 1 1",
    "portvrf add 2 1",
    "neigh4 add 5000 10.2.0.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2",
    "route4 add 10.9.0.0/16 5000 10.2.0.2 1",
    "route6 add 2001:db8:9::/48 5000 2001:db8:2::2 1",
    "inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "portvlan add 200 1 10",
    "ratein add 2 1000 100",
};

int32_t hits(vantl::Drop site) { return dropStat[int32_t(site)]; }

} // namespace

// A malformed line is refused whole: one line on standard error with the
// keyword, the token and the reason, one count at the reason's site, and
// no record changes, no frame leaves, no host call is made.
TEST_F(CommandLine, MalformedTokensRefuseTheWholeCommand) {
    using vantl::Drop;
    for (const char *line : kConfigured)
        ASSERT_EQ(errorsOf(line), "") << line;
    struct Case {
        std::string line;
        Drop site;
        std::string error;
    } cases[] = {
        {"rout4 add 10.14.0.0 16 5000 10.2.0.2 1", Drop::command_unknown_keyword,
         "command 'rout4' refused at token 0: unknown keyword"},
        {"route4 add 10.14.0.0/2x 5000 10.2.0.2 1", Drop::command_bad_number,
         "command 'route4' refused at token 3: not a number"},
        {"route4 add 10.15.0.0.0 24 5000 10.2.0.2 1", Drop::command_bad_address,
         "command 'route4' refused at token 2: not an IPv4 address"},
        {"route4 add 2001:db8:: 32 5000 10.2.0.2 1", Drop::command_bad_address,
         "command 'route4' refused at token 2: not an IPv4 address"},
        {"route6 add 10.9.0.0 16 5000 10.2.0.2 1", Drop::command_bad_address,
         "command 'route6' refused at token 2: not an IPv6 address"},
        {"route4 add 10.9.0.0 33 5000 10.2.0.2 1", Drop::command_number_out_of_range,
         "command 'route4' refused at token 3: len out of range 0..32"},
        {"route4 add 10.9.0.0 16 99999999999 10.2.0.2 1", Drop::command_number_out_of_range,
         "command 'route4' refused at token 4: neighbour out of range -2147483648..2147483647"},
        // A "/" inside the next hop's text moves the VRF on by one token.
        {"route4 add 10.9.0.0 16 5000 10.2.0.2/32 1", Drop::command_extra_token,
         "command 'route4' refused at token 7: more tokens than the command reads"},
        {"route4 add 10.9.0.0  16 5000 10.2.0.2 1", Drop::command_empty_token,
         "command 'route4' refused at token 3: empty token (two separators in a row)"},
        {"route4 del 10.9.0.0 16", Drop::command_missing_token,
         "command 'route4' refused at token 6: vrf missing"},
        {"neigh4 add 5000 10.2.0.2 zz:bb 1 02:00:00:00:02:01 2", Drop::command_bad_mac,
         "command 'neigh4' refused at token 4: not a MAC address (six hexadecimal fields)"},
        {"neigh4 add 5000 10.2.0.2 02:00:00:00:02:102 1 02:00:00:00:02:01 2", Drop::command_bad_mac,
         "command 'neigh4' refused at token 4: not a MAC address (six hexadecimal fields)"},
        {"neigh4 add 5000 10.2.0.2 02:00:00:00:02:02 1", Drop::command_missing_token,
         "command 'neigh4' refused at token 6: smac missing"},
        {"neigh4 del 5000", Drop::command_missing_token,
         "command 'neigh4' refused at token 3: addr missing"},
        {"portvrf del", Drop::command_missing_token,
         "command 'portvrf' refused at token 2: port missing"},
        {"portvrf add 1 1x", Drop::command_bad_number,
         "command 'portvrf' refused at token 3: not a number"},
        {"portvlan add 201 1 4096", Drop::command_number_out_of_range,
         "command 'portvlan' refused at token 4: vlan out of range 0..4095"},
        {"inacl4 add 1 10 deny 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 70000 65535 0 0 0 0 0 0 0 "
         "0",
         Drop::command_number_out_of_range,
         "command 'inacl4' refused at token 11: sport out of range 0..65535"},
        {"inacl4 add 1 11 permit 0 0 10.0.0.0", Drop::command_missing_token,
         "command 'inacl4' refused at token 8: src_mask missing"},
        {"inacl6 add 1 11 permit 0 0 :: :: 0.0.0.0 :: 0 0 0 0 0 0 0 0 0 0",
         Drop::command_bad_address, "command 'inacl6' refused at token 9: not an IPv6 address"},
        {"ratein add 2 1e999 100", Drop::command_bad_number,
         "command 'ratein' refused at token 3: not a decimal number"},
        {"ratein add 2 nan 100", Drop::command_bad_number,
         "command 'ratein' refused at token 3: not a decimal number"},
        {"packout add 99999999999 60 1 0 -1 0 " + std::string(120, '0'),
         Drop::command_number_out_of_range,
         "command 'packout' refused at token 2: count out of range -2147483648..1000"},
        {"packout add 1001 60 1 0 -1 0 " + std::string(120, '0'), Drop::command_number_out_of_range,
         "command 'packout' refused at token 2: count out of range -2147483648..1000"},
        {"packout add 1 60 1 0 -1 0 " + std::string(119, '0'), Drop::command_bad_hex,
         "command 'packout' refused at token 8: not hexadecimal byte pairs"},
        {"packout add 1", Drop::command_missing_token,
         "command 'packout' refused at token 3: len missing"},
        {"ipsec4 add 5000", Drop::command_missing_token,
         "command 'ipsec4' refused at token 5: local missing"},
        {"stats 9", Drop::command_value_refused,
         "command 'stats' refused at token 1: not a data port"},
    };
    const std::string before = testhost::tableState();
    const int32_t waiting = portStatsLen;
    for (const Case &k : cases) {
        testhost::reset();
        int32_t counted = hits(k.site);
        EXPECT_EQ(errorsOf(k.line), "vantl: " + k.error + "\n") << k.line;
        EXPECT_EQ(hits(k.site), counted + 1) << k.line;
        EXPECT_EQ(testhost::tableState(), before) << k.line;
        EXPECT_TRUE(testhost::host().sent.empty()) << k.line;
        EXPECT_EQ(portStatsLen, waiting) << k.line;
    }
}

// What a line may leave out: trailing numbers read as 0, trailing
// separators end nothing, and a "del" reads only its keys.
TEST_F(CommandLine, MissingTrailingTokensAndDelLinesWithTheirKeys) {
    for (const char *line : kConfigured)
        ASSERT_EQ(errorsOf(line), "") << line;
    auto rec = [](int32_t port) { return vantl::find<port2vrf_entry>(port2vrf_table, port); };
    const uint32_t host[2] = {32, 0x0a020002};
    auto hostRoute = [&] {
        return tree_lpm(&vantl::find<vrf2rib_entry>(vrf2rib4_table, 1)->rou, host);
    };
    // A "del" reads its keys only: the other tokens may be placeholders.
    for (const char *line : {"portvrf add 3", "sgttag add 3 ", "inacl4 del 1 10 x",
                             "neigh4 del 5000 10.2.0.2 x 1"})
        EXPECT_EQ(errorsOf(line), "") << line;
    // ... except where a "del" reads every token: an option's value is written all the same.
    EXPECT_EQ(errorsOf("tcpmss4in del 1 15x"),
              "vantl: command 'tcpmss4in' refused at token 3: not a number\n");
    EXPECT_EQ(rec(1)->tcpmss4in, 0);
    ASSERT_NE(rec(3), nullptr);
    EXPECT_EQ(rec(3)->cmd, 1);
    EXPECT_EQ(rec(3)->vrf, 0);
    EXPECT_EQ(rec(3)->sgttag, 1);
    EXPECT_EQ(rec(1)->inacl4.count, 0);
    EXPECT_EQ(vantl::find<neigh_entry>(neigh_table, 5000), nullptr);
    EXPECT_EQ(hostRoute(), nullptr);
}

namespace {

vrf2rib_entry &vrf4Of(int32_t vrf) { return *vantl::find<vrf2rib_entry>(vrf2rib4_table, vrf); }

// A tunnel's neighbour and the tunnel entries of VRF 1 (the only tunnel there).
int32_t tunnelRecords(int32_t id) {
    return int32_t(vantl::find<neigh_entry>(neigh_table, id) != nullptr) + vrf4Of(1).tun.count;
}

} // namespace

// A "del" of a keyed record is checked on the tokens it names the record by:
// a malformed one is refused with its token and leaves every table as it
// was, placeholders anywhere else remove the record.
TEST_F(CommandLine, DelLinesOfKeyedRecordsAreCheckedOnTheirKeys) {
    using vantl::Drop;
    for (const char *line : kConfigured)
        ASSERT_EQ(errorsOf(line), "") << line;
    struct Case {
        std::string add, badDel;
        Drop site;
        std::string error, del;
        std::function<int32_t()> records; // how many records the add made that are still there
    } cases[] = {
        {"l2tp4 add 6021 21 1 10.0.0.1 10.0.0.21 02:00:00:00:01:02 1 02:00:00:00:01:01 1701 1702 7",
         "l2tp4 del 6021 x x 10.0.0.1 10.0.0.21 x 1 x 1701 70000",
         Drop::command_number_out_of_range,
         "command 'l2tp4' refused at token 11: peerport out of range 0..65535",
         "l2tp4 del 6021 x x 10.0.0.1 10.0.0.21 x 1 x 1701 1702 x",
         [] { return tunnelRecords(6021); }},
        {"l2tp4 add 6022 22 1 10.0.0.1 10.0.0.22 02:00:00:00:01:02 1 02:00:00:00:01:01 1701 1702 8",
         "l2tp4 del 6022 x x 10.0.0.1 10.0.0.x x 1 x 1701 1702", Drop::command_bad_address,
         "command 'l2tp4' refused at token 6: not an IPv4 address",
         "l2tp4 del 6022 x x 10.0.0.1 10.0.0.22 x 1 x 1701 1702",
         [] { return tunnelRecords(6022); }},
        {"mroute4 add 1 x 232.1.1.1 10.0.0.1 3 x 0 02:00:00:00:00:10 01:00:5e:01:01:01",
         "mroute4 del 1 x 232.1.1.1 10.0.0.256 3 x 0 x x", Drop::command_bad_address,
         "command 'mroute4' refused at token 5: not an IPv4 address",
         "mroute4 del 1 x 232.1.1.1 10.0.0.1 3 x 0 x x",
         [] {
             const uint32_t key[2] = {0xe8010101, 0x0a000001};
             auto *flow = vantl::find<mroute4_entry>(vrf4Of(1).mcst, key);
             return flow == nullptr ? 0 : flow->flood.count;
         }},
        {"nattrns4 add 1 17 10.0.0.2 5060 10.9.1.1 53 10.5.0.1 6000 10.9.1.1 53",
         "nattrns4 del 1 17 10.0.0.2 5060 10.9.1.1 65536 x x x x",
         Drop::command_number_out_of_range,
         "command 'nattrns4' refused at token 7: dport out of range 0..65535",
         "nattrns4 del 1 17 10.0.0.2 5060 10.9.1.1 53 x x x x", [] { return vrf4Of(1).nat.count; }},
        {"pbr4lab add 1 1 5000 300 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 "
         "0 "
         "0 0",
         "pbr4lab del 1 x x x 1x", Drop::command_bad_number,
         "command 'pbr4lab' refused at token 6: not a number", "pbr4lab del 1 x x x 10 x x",
         [] { return vrf4Of(1).pbracl.count; }},
        {"polroute4 add 10.7.0.0 16 5000 10.2.0.2 1 00112233445566778899aabbccddeeff",
         "polroute4 del 10.7.0.0 16 x x", Drop::command_missing_token,
         "command 'polroute4' refused at token 6: vrf missing", "polroute4 del 10.7.0.0 16 x x 1 x",
         [] {
             const uint32_t host[2] = {32, 0x0a070001};
             auto *r = static_cast<rou4_entry *>(tree_lpm(&vrf4Of(1).rou, host));
             return int32_t(r != nullptr && r->cmd == ROUTE_POLKA);
         }},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(errorsOf(k.add), "") << k.add;
        const int32_t added = k.records();
        ASSERT_GT(added, 0) << k.add;
        const std::string before = testhost::tableState();
        int32_t counted = hits(k.site);
        EXPECT_EQ(errorsOf(k.badDel), "vantl: " + k.error + "\n") << k.badDel;
        EXPECT_EQ(hits(k.site), counted + 1) << k.badDel;
        EXPECT_TRUE(testhost::tableState() == before) << k.badDel;
        EXPECT_EQ(k.records(), added) << k.badDel;
        EXPECT_EQ(errorsOf(k.del), "") << k.del;
        EXPECT_EQ(k.records(), 0) << k.del;
    }
}
