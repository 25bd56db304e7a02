// The report rows of every module (VANTL_REPORT in the .def lists) and a
// check of one line the library sent against them: the keyword of a row,
// then its columns, numbers where the row says so and its literal words.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace testhost {

struct ReportRow {
    std::string_view keyword, columns, period, help;
};

inline const std::vector<ReportRow> &reportRows() {
    static const std::vector<ReportRow> rows = {
#define VANTL_REPORT(keyword, columns, period, help) {keyword, columns, period, help},
#include "runtime/modules.inc"
    };
    return rows;
}

inline std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        size_t sp = text.find(' ', at);
        out.emplace_back(text.substr(at, sp == std::string_view::npos ? sp : sp - at));
        if (sp == std::string_view::npos) break;
        at = sp + 1;
    }
    return out;
}

inline bool decimal(const std::string &s) {
    if (s.empty()) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Empty when `line` (without its CR LF) is one of the rows' lines; otherwise what is wrong.
inline std::string checkReportLine(const std::string &line) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty() || words[0].empty()) return "no keyword";
    for (const ReportRow &row : reportRows()) {
        if (words[0] != row.keyword) continue;
        std::vector<std::string> columns = splitWords(row.columns);
        size_t w = 1;
        for (const std::string &c : columns) {
            size_t colon = c.find(':');
            std::string kind = colon == std::string::npos ? "" : c.substr(colon + 1);
            if (kind == "rest") return "";
            if (w >= words.size()) return "column " + c + " missing";
            const std::string &v = words[w++];
            if (kind.empty() && v != c) return "literal " + c + " is " + v;
            bool number =
                kind == "port" || kind == "number" || kind == "counter" || kind == "gauge";
            if (number && !decimal(v)) return "column " + c + " is " + v;
            if ((kind == "text" || kind == "hex") && v.empty()) return "column " + c + " empty";
        }
        return w == words.size() ? "" : "more columns than the row has";
    }
    return "no row for " + words[0];
}

} // namespace testhost
