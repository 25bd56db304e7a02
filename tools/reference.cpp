// The command reference, generated from the rows of every module: the
// commands with their tokens (path/grammar.h), the announcement, the report
// lines and the drop, punt and refusal sites.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "path/grammar.h"
#include "report.h"

namespace tools {
namespace {

struct Report {
    std::string_view keyword, columns, period, help;
};
const Report kReports[] = {
#define VANTL_REPORT(keyword, columns, period, help) {keyword, columns, period, help},
#include "runtime/modules.inc"
};

const char *const kCapabilities[] = {
#define VANTL_CAPABILITY(word) word,
#include "runtime/modules.inc"
};

std::string str(std::string_view v) { return std::string(v); }

std::string typeText(const vantl::TokenItem &item) {
    using vantl::TokenType;
    switch (item.type) {
    case TokenType::integer:
        if (item.spelling == "bits") return "32-bit value, -2147483648..4294967295";
        return "integer " + std::to_string(item.lo) + ".." + std::to_string(item.hi);
    case TokenType::real:
        return "decimal number";
    case TokenType::ip4:
        return "IPv4 address";
    case TokenType::ip6:
        return "IPv6 address";
    case TokenType::mac:
        return "MAC address";
    case TokenType::hex:
        return "hexadecimal bytes";
    case TokenType::word:
        if (item.name == "action") return "word: permit, punt, anything else denies";
        return "word";
    case TokenType::rest:
        return "the rest of the line, not read";
    }
    return "";
}

void command(std::string &out, const vantl::CommandRow &row) {
    out += "### " + str(row.keyword) + "\n\n" + str(row.help) + ".";
    if (row.handler < 0) out += " Refused: not built into this dataplane.";
    if (row.delReadsAll) out += " A \"del\" line reads every token.";
    out += "\n\n";
    const vantl::TokenItem *items = vantl::rowItems(row);
    if (row.itemCount > 0 || row.first == 2) {
        out += "| token | name | type | |\n|---|---|---|---|\n";
        if (row.first == 2) out += "| 1 | verb | \"del\" or anything else | |\n";
        for (int i = 0; i < row.itemCount; i++) {
            int token = row.first + i;
            const vantl::TokenItem &it = items[i];
            out += "| " + std::to_string(token) + (it.type == vantl::TokenType::rest ? "-" : "") +
                   " | " + str(it.name) + " | " + typeText(it) + " | " + (it.key ? "key" : "") +
                   (row.secret > 0 && token >= row.secret ? "secret" : "") + " |\n";
        }
        out += "\n";
    }
    if (row.secret > 0)
        out += "Tokens " + std::to_string(row.secret) +
               " and after carry key material: the echo shows them as `***`.\n\n";
}

// The announcement's rows, or (`announcement` false) every other row with its period.
void reports(std::string &out, bool announcement) {
    out += "| line | columns | |\n|---|---|---|\n";
    for (const Report &r : kReports) {
        if ((r.period == "announcement") != announcement) continue;
        std::string columns = str(r.columns);
        out += "| `" + str(r.keyword) + "` | " + (columns.empty() ? "" : "`" + columns + "`") +
               " | " + (announcement ? "" : str(r.period) + ": ") + str(r.help) + " |\n";
    }
    out += "\n";
}

const char kRules[] = R"(A command is one line: tokens separated by a space, "/" or "_" (so
`route4_add_10.0.0.0/8` reads as `route4 add 10.0.0.0 8`), ended by LF, CR LF or
the end of the stream; token 0 is the keyword, token 1 the verb ("del" removes,
anything else adds or replaces), except for the commands whose tokens start at
token 1. A line is checked whole before anything changes, and a line that fails
is refused: it changes nothing, one line on the dataplane's standard error
names the keyword, the token and the reason (never a token's text), and the
refusal counts at its site (3000 and up, in the report's `dataplane-say`
lines). `vantl-ctl --check FILE` makes the same check offline.

- Numbers are base-10, an optional sign and digits, nothing else, within the
  token's range. Decimal numbers (rates) are finite, without hexadecimal
  forms. Addresses parse as their family's; MAC addresses are six fields of
  one or two hexadecimal digits with `:` between; hexadecimal tokens (frames,
  keys) are whole byte pairs.
- An empty token between two others (two separators in a row) is refused; a
  separator at the end of the line is not.
- Key tokens (the table says "key") name the record a line changes: a line
  without them is refused, "del" lines too. A "del" line is checked on its
  key tokens only, the others may be anything (a removal reads none of them),
  except for the commands whose table says "del reads every token".
- A token missing at the end of the line reads as 0 (numbers whose range holds
  0), the empty word, or no bytes (hexadecimal). A missing address or MAC is
  refused, except on a "del" line where it is no key.
- Tokens beyond a command's last one are refused.
- A blank line does nothing. A line longer than 16383 bytes is discarded up to
  its end and refused once; no part of it runs.
- The dataplane checks some values itself once the line is well formed (a port
  that is no data port, an unknown cipher): those refusals count at
  `command_value_refused`.
)";

} // namespace

std::string commandReference() {
    std::string out =
        "# vantl command reference\n\n"
        "Generated from the command and report rows of the modules (`src/*/*.def`) by\n"
        "`vantl-ctl --reference`; a test regenerates it and compares. Do not edit.\n\n"
        "## Command lines\n\n";
    out += kRules;
    out += "\n## Commands\n\n";
    std::vector<const vantl::CommandRow *> rows;
    for (int i = 0; i < vantl::commandCount(); i++)
        rows.push_back(&vantl::commandAt(i));
    // In the modules' order: a feature's commands together.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const vantl::CommandRow *a, const vantl::CommandRow *b) {
                         return unsigned(a->handler) < unsigned(b->handler);
                     });
    for (const vantl::CommandRow *r : rows)
        if (r->handler >= 0) command(out, *r);
    out += "### Keywords not built\n\n"
           "Refused as not built; their keys are masked all the same.\n\n";
    for (const vantl::CommandRow *r : rows)
        if (r->handler < 0)
            out += "- `" + str(r->keyword) + "`: tokens " + std::to_string(r->secret) +
                   " and after carry key material\n";
    out +=
        "\n## Announcement\n\n"
        "When the dataplane connects, before any command, in this order (lines end in CR LF):\n\n";
    reports(out, true);
    out += "The capability words of this build: ";
    for (size_t i = 0; i < std::size(kCapabilities); i++)
        out += std::string(i ? ", " : "") + "`" + kCapabilities[i] + "`";
    out += ".\n\n## Report lines\n\n"
           "Sent by the reporter: `100 ms` every cycle when due, `1 s` and `15 s` in the\n"
           "blocks of every 10th and 150th cycle, `reply` within 100 ms of a \"stats\" or\n"
           "\"xcvrs\" command, `trace` within 100 ms of a traced frame. Counters are\n"
           "totals since the record was (re)created; drop-site hits since the last report.\n\n";
    reports(out, false);
    out +=
        "## Sites\n\nThe numbers of the `dataplane-say` lines.\n\n| number | site |\n|---|---|\n";
    std::vector<DropSite> sites(dropSites().begin(), dropSites().end());
    std::sort(sites.begin(), sites.end(),
              [](const DropSite &a, const DropSite &b) { return a.number < b.number; });
    for (const DropSite &s : sites)
        out += "| " + std::to_string(s.number) + " | `" + s.name + "` |\n";
    return out;
}

} // namespace tools
