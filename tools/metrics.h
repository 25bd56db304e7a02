// Counters of the reports in the Prometheus text exposition format, for the
// node exporter's textfile collector.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lines.h"

namespace tools {

class ReportNames;

// Running totals per drop site: the dataplane's drop-site lines count the
// hits since the previous fifteen-second report only.
class DropTotals {
  public:
    // Adds `packets` to site `number`; returns the new total.
    int64_t add(int64_t number, int64_t packets);
    // (site number, total), the largest total first.
    std::vector<std::pair<int64_t, int64_t>> sorted() const;
    const std::map<int64_t, int64_t> &all() const { return totals_; }
    void clear() { totals_.clear(); }

  private:
    std::map<int64_t, int64_t> totals_;
};

class Metrics {
  public:
    // A dataplane connected (announcing `platform`) or went away: what the
    // previous one reported is forgotten.
    void connected(const std::string &platform);
    void disconnected();
    // One report line. A report starts with the counter line of the first
    // data port; when a fifteen-second report (it has ethertype lines) is
    // complete, the records it no longer listed (deleted routes,
    // neighbours ...) are dropped.
    void add(const ParsedLine &line, const ReportNames &names);
    // The exposition text: every family with its HELP and TYPE lines, then
    // its samples; drop sites from `drops`.
    std::string text(const DropTotals &drops) const;

  private:
    struct Sample {
        int64_t value;
        uint64_t report;
    };
    struct Family {
        std::string help;
        const char *type;
        std::map<std::string, Sample> samples;
    };
    void startReport();
    std::map<std::string, Family> families_;
    std::string platform_;
    bool up_ = false, fullReport_ = false;
    uint64_t report_ = 0;
};

// "a\"b" for a"b: the label value escapes of the text format.
std::string labelValue(const std::string &text);

} // namespace tools
