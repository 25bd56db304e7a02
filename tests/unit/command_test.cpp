// One command line through doOneCommand: the tokens as the echo shows them,
// the verb rule, the general commands and their port check, the lenient
// numbers, and the "stats"/"xcvrs" reply waiting in portStatsBuf.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testhost.h"

namespace {

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(4, 1);
        printCmds = 0;
    }

    // What doOneCommand writes on standard output for `line`.
    std::string echoOf(const std::string &line) {
        printCmds = 1;
        std::fflush(stdout);
        int saved = dup(1);
        FILE *capture = tmpfile();
        dup2(fileno(capture), 1);
        testhost::command(c, line);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        printCmds = 0;
        std::string out;
        std::rewind(capture);
        for (int ch; (ch = std::fgetc(capture)) != EOF;)
            out += char(ch);
        std::fclose(capture);
        return out;
    }

    testhost::Context c;
};

std::string quoted(const std::vector<std::string> &tokens) {
    std::string s = "rx: ";
    for (const auto &t : tokens)
        s += "'" + t + "' ";
    return s + "\n";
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
        {"\r\n", quoted({""})},
        {"", quoted({""})},
        {"/mtu 0", quoted({"", "mtu", "0"})},
        {"a  b_/c", quoted({"a", "", "b", "", "c"})},
        {"a b\rc d", quoted({"a", "b"})},
        {std::string("a b\0c d", 7), quoted({"a", "b"})},
        {words(200, " "), quoted(wordTokens(128))},
        {words(200, "/"), quoted(wordTokens(128))},
        {std::string(300, ' '), quoted(std::vector<std::string>(128, ""))},
        // A full buffer without any terminator: the last byte ends the line.
        {std::string(16384, 'x'), quoted({std::string(16383, 'x')})},
    };
    for (const auto &[line, echo] : cases)
        EXPECT_EQ(echoOf(line), echo) << line.substr(0, 40);
}

TEST_F(CommandLine, EchoMasksKeysHmacKeysAndIvs) {
    const std::pair<const char *, std::vector<int>> cases[] = {
        {"macsec", {10, 11, 12, 13, 14, 15}},
        {"ipsec4", {16, 17, 19, 20}},
        {"ipsec6", {16, 17, 19, 20}},
        {"openvpn4", {17, 18}},
        {"openvpn6", {17, 18}},
        {"wireguard4", {13, 14}},
        {"wireguard6", {13, 14}},
        {"gre4", {}},
    };
    for (const auto &[keyword, secret] : cases) {
        std::string line = keyword;
        std::vector<std::string> shown = {keyword};
        for (int i = 1; i < 22; i++) {
            std::string tok = "0a0b" + std::to_string(i);
            line += " " + tok;
            bool masked = std::find(secret.begin(), secret.end(), i) != secret.end();
            shown.push_back(masked ? "***" : tok);
        }
        EXPECT_EQ(echoOf(line), quoted(shown)) << keyword;
    }
}

TEST_F(CommandLine, OnlyQuitEndsTheLoop) {
    const std::pair<const char *, int> cases[] = {
        {"quit", 1}, {"quit 1 2 3", 1}, {"quit_now", 1}, {"quitx", 0},   {"QUIT", 0},
        {"zzz", 0},  {"\r\n", 0},       {"", 0},         {"mtu 0 1", 0},
    };
    for (const auto &[line, result] : cases)
        EXPECT_EQ(testhost::command(c, line), result) << line;
}

TEST_F(CommandLine, StateAndMtuWithThePortCheckAndLenientNumbers) {
    using Calls = std::vector<std::pair<int32_t, int32_t>>;
    struct Case {
        std::string line;
        Calls mtu, state;
    };
    const Case cases[] = {
        {"mtu 0 1500", {{0, 1500}}, {}},
        {"mtu_3_9000", {{3, 9000}}, {}},
        {"mtu 4 1500", {}, {}},
        {"mtu -1 1500", {}, {}},
        {"state 2 1", {}, {{2, 1}}},
        {"state 4 1", {}, {}},
        {"state del 1", {}, {{0, 1}}},
        {"Mtu 0 1500", {}, {}},
        {"mtu 0", {{0, 0}}, {}},
        {"mtu 0 15x", {{0, 15}}, {}},
        {"mtu 0 4294967297", {{0, 1}}, {}},
        {"mtu 0 99999999999999999999", {{0, -1}}, {}},
        {"mtu 4294967296 1500", {{0, 1500}}, {}},
        {"mtu 2147483648 1500", {}, {}},
        {std::string("mtu 1\0 1500", 11), {{1, 0}}, {}},
    };
    for (const Case &k : cases) {
        testhost::reset();
        testhost::command(c, k.line);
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
