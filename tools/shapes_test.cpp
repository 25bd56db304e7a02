// The tools know every line the library sends: for each report row
// (VANTL_REPORT) a line built from its columns has a shape of vantl-ctl's
// (JSON lines, Prometheus metrics), with one value per column.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

namespace {

struct Row {
    std::string_view keyword, columns;
};
const Row kRows[] = {
#define VANTL_REPORT(keyword, columns, period, help) {keyword, columns},
#include "runtime/modules.inc"
};

// A line of the row: 7 for numbers, "x" for text, literal words as they are.
std::string sample(const Row &row, size_t &values) {
    std::string line(row.keyword);
    values = 0;
    std::string_view c = row.columns;
    while (!c.empty()) {
        size_t sp = c.find(' ');
        std::string_view item = c.substr(0, sp);
        c.remove_prefix(sp == std::string_view::npos ? c.size() : sp + 1);
        size_t colon = item.find(':');
        std::string_view kind = colon == std::string_view::npos ? "" : item.substr(colon + 1);
        if (kind.empty()) {
            line += " " + std::string(item);
            continue;
        }
        values++;
        line += kind == "text" || kind == "hex" ? " ab" : kind == "rest" ? " a b" : " 7";
    }
    return line;
}

} // namespace

TEST(Shapes, EveryReportRowHasAShape) {
    for (const Row &row : kRows) {
        size_t values = 0;
        std::string line = sample(row, values);
        tools::ParsedLine parsed = tools::parseLine(line);
        ASSERT_NE(parsed.shape, nullptr) << line;
        EXPECT_EQ(parsed.values.size(), values) << line;
    }
}
