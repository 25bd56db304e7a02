// libFuzzer harness over the statistics reporter: each input is a script of
// command lines and steps (frames in, host report lines, drop-site hits,
// reporter cycles), and the reporter then runs on to the end of its next
// fifteen-second block. Everything it wrote must be CR LF ended lines, each
// of a report row (VANTL_REPORT) with its columns, and every "stats"/"xcvrs"
// reply whole: its begin line, its text lines, its end line, nothing between.
//
// Script lines: "!frame PORT HEX" receives a frame, "!host TEXT" adds a line
// the host's statistics report, "!site N M" counts M hits at site N,
// "!link N" sets the link state the host answers, "!cycles N" runs N
// reporter cycles; any other line is a command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/stats.h"
#include "harness.h"
#include "reportrows.h"
#include "runtime/reclaim.h"
#include "testhost.h"

namespace {

testhost::Context &context() { return fuzz::context(); }

void cycle() {
    vantl::ReadSection section; // as doStatLoop runs each cycle
    vantl::runStatCycle();
}

void step(testhost::Context &c, const std::string &line) {
    long a = 0, b = 0;
    if (line.rfind("!frame ", 0) == 0) {
        char *end = nullptr;
        long port = std::strtol(line.c_str() + 7, &end, 10);
        std::vector<uint8_t> frame = testhost::hex(end);
        if (port >= 0 && port < 4 && frame.size() <= 9000) c.receive(int32_t(port), frame);
    } else if (line.rfind("!host ", 0) == 0) {
        if (testhost::host().statLines.size() < 400)
            testhost::host().statLines.push_back(line.substr(6));
    } else if (std::sscanf(line.c_str(), "!site %ld %ld", &a, &b) == 2) {
        dropStat[a & (VANTL_DROP_SITES - 1)] += int32_t(b & 0xffff);
    } else if (std::sscanf(line.c_str(), "!link %ld", &a) == 1) {
        testhost::host().linkState = int(a);
    } else if (std::sscanf(line.c_str(), "!cycles %ld", &a) == 1) {
        for (long i = 0; i < (a & 511); i++)
            cycle();
    } else {
        testhost::command(c, line);
    }
}

void check(const std::string &out) {
    std::string reply; // the reply keyword stem ("stats") while one is open
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find("\r\n", at);
        if (end == std::string::npos) std::abort(); // a line without its end
        std::string line = out.substr(at, end - at);
        at = end + 2;
        if (line.find('\0') != std::string::npos || line.find('\n') != std::string::npos)
            std::abort();
        std::string wrong = testhost::checkReportLine(line);
        if (!wrong.empty()) {
            std::fprintf(stderr, "line '%s': %s\n", line.c_str(), wrong.c_str());
            std::abort();
        }
        std::string keyword = line.substr(0, line.find(' '));
        bool begin = keyword == "stats_beg" || keyword == "xcvrs_beg";
        bool text = keyword == "stats_txt" || keyword == "xcvrs_txt";
        bool close = keyword == "stats_end" || keyword == "xcvrs_end";
        std::string stem = keyword.substr(0, 5);
        if (!reply.empty() && !((text || close) && stem == reply)) std::abort();
        if (reply.empty() && (text || close)) std::abort();
        if (begin) reply = stem;
        if (close) reply.clear();
    }
    if (!reply.empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    testhost::Context &c = context();
    char *text = nullptr;
    size_t length = 0;
    commandTx = open_memstream(&text, &length);
    testhost::host().statLines.clear();
    std::string script(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < script.size()) {
        size_t lf = script.find('\n', at);
        std::string line = script.substr(at, lf == std::string::npos ? lf : lf - at);
        at = lf == std::string::npos ? script.size() : lf + 1;
        step(c, line);
    }
    // The cycle that ends a fifteen-second block, at once.
    vantl::statCycle = 149;
    cycle();
    std::fclose(commandTx);
    commandTx = nullptr;
    check(std::string(text, length));
    std::free(text);
    return 0;
}
