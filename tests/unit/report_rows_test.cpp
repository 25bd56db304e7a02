// The report rows (VANTL_REPORT, the source of docs/COMMANDS.md) against what
// the reporter sends: a dataplane with a record of every kind, traffic, a
// traced frame and both replies runs fifteen seconds of reports; every line
// must be one of the rows with its columns, and every row but the
// announcement's (negotiate_test) must have been sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dataplane.h"
#include "frames.h"
#include "reporter.h"
#include "reportrows.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string kAny4 = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const std::string kAny6 = "0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

// The shared port setup goes in first and the extra records on top of it. The trace is armed by
// the last command, so both frames received afterwards arrive with it already set.
void configure(testhost::Context &c) {
    for (const std::string &l : testhost::kRoutedPortsConfig)
        testhost::command(c, l);
    for (const std::string &l : {
             "inacl4 add 1 10 permit " + kAny4,
             "inacl6 add 1 10 permit " + kAny6,
             "outacl4 add 2 10 permit " + kAny4,
             "outacl6 add 2 10 permit " + kAny6,
             "inqos4 add 1 7 10 deny " + kAny4,
             "inqos6 add 1 7 10 deny " + kAny6,
             "outqos4 add 2 7 10 deny " + kAny4,
             "outqos6 add 2 7 10 deny " + kAny6,
             std::string("macsec add 3 35045 4 0 0 0 none none 00 00 00 00 00 00"),
             std::string("portvlan add 200 1 10"),
             std::string("portbundle add 300 0 2"),
             std::string("mylabel4 add 100 1"),
             std::string("bridgemac add 7 02:00:00:00:00:0b 3"),
             std::string(
                 "gre4 add 5100 150 2 10.2.0.1 10.2.0.9 02:00:00:00:02:02 1 02:00:00:00:02:01"),
             std::string("gre6 add 5101 151 2 2001:db8:2::1 2001:db8:2::9 02:00:00:00:02:02 1 "
                         "02:00:00:00:02:01"),
             std::string("stats 0"),
             std::string("trace add 1"),
         })
        testhost::command(c, l);
    c.receive(1, frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1, 2, {}))));
    c.receive(1, frames::ether(0x0800, frames::ipv4({.dst = "172.16.0.1"}, frames::udp(1, 2, {}))));
}

} // namespace

TEST(ReportRows, EveryLineSentIsARowAndEveryRowIsSent) {
    testhost::reset();
    testhost::startLibrary(5, 4);
    printCmds = 0;
    testhost::host().statLines = {"rx 5"};
    testhost::host().xcvrLines = {"temp 40"};
    // With 150 steps standing for fifteen seconds, one step is 100 ms. The callback gets the
    // number of steps done. It builds the context at step 0 and keeps it in a static pointer,
    // because step 3 has to send its command through the same context.
    ReporterRun run = runReporter(150, [](int done) {
        static testhost::Context *c = nullptr;
        if (done == 0) {
            c = new testhost::Context;
            configure(*c);
        }
        if (done == 3) testhost::command(*c, "xcvrs 1");
    });
    ASSERT_EQ(run.status, 0);
    std::set<std::string> sent;
    for (const std::string &flush : run.flushes) {
        // Splitting starts afresh for each flush, so a line cut in two by a flush boundary fails:
        // its first half has no "\r\n" in its own string.
        size_t at = 0;
        while (at < flush.size()) {
            size_t end = flush.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << flush.substr(at);
            std::string line = flush.substr(at, end - at);
            at = end + 2;
            EXPECT_EQ(testhost::checkReportLine(line), "") << line;
            // Only the keyword, the text before the first space, is kept. The set folds the
            // repeats of periodic lines into one entry.
            sent.insert(line.substr(0, line.find(' ')));
        }
    }
    std::set<std::string> rows;
    for (const testhost::ReportRow &r : testhost::reportRows())
        if (r.period != "announcement") rows.insert(std::string(r.keyword));
    // Equality works both ways: it fails for a row that was never sent and for a keyword that is
    // not a row.
    EXPECT_EQ(sent, rows);
}
