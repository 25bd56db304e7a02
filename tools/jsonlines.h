// Report lines as JSON objects, one per line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lines.h"

namespace tools {

class ReportNames;

// {"type": keyword, field: value ...}; a line of no known shape is
// {"type": "line", "text": ...}. Ports gain "name" where the announcement
// named them; drop-site lines gain "site" (its name, or null) and `total`.
std::string jsonLine(const ParsedLine &line, const std::string &raw, const ReportNames &names,
                     int64_t total);

// {"type": "drop_totals", "sites": [{"number", "site", "packets"} ...]}.
std::string jsonTotals(const std::vector<std::pair<int64_t, int64_t>> &sorted);

} // namespace tools
