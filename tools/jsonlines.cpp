/*
 * Turns one parsed report line, or the sorted drop totals, into a single line of JSON text.
 * jsonLine walks the values that parseLine stored and lets each field's kind choose between
 * string, list and number, while jsonTotals keeps the order it is handed. Both finish in dump.
 */
#include "jsonlines.h"

#include <nlohmann/json.hpp>

#include "report.h"

namespace tools {
namespace {

nlohmann::ordered_json siteName(int64_t number) {
    const char *site = dropSiteName(int(number));
    return site ? nlohmann::ordered_json(site) : nlohmann::ordered_json(nullptr);
}

// Interface names and host texts may hold bytes that are not UTF-8.
std::string dump(const nlohmann::ordered_json &j) {
    // Indent -1 keeps the object on one line; the replace handler writes U+FFFD where the default
    // one would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string jsonLine(const ParsedLine &line, const std::string &raw, const ReportNames &names,
                     int64_t total) {
    nlohmann::ordered_json out;
    if (line.shape == nullptr) {
        out["type"] = "line";
        out["text"] = raw;
    } else {
        out["type"] = line.shape->keyword;
        for (const Value &v : line.values) {
            switch (v.spec->kind) {
            case Field::Text:
            case Field::Rest:
                out[v.spec->name] = v.text;
                break;
            case Field::Words:
                out[v.spec->name] = v.list;
                break;
            default:
                out[v.spec->name] = v.number;
            }
            // A portname line has a "name" field of its own, which comes later and overwrites this
            // one.
            if (v.spec->kind == Field::Port)
                if (const std::string *name = names.name(long(v.number))) out["name"] = *name;
        }
        // Comparing addresses works because fill stores a pointer to the one drop-site shape;
        // values[0] is its number.
        if (line.shape == &dropSiteShape()) {
            out["site"] = siteName(line.values[0].number);
            out["total"] = total;
        }
    }
    return dump(out);
}

std::string jsonTotals(const std::vector<std::pair<int64_t, int64_t>> &sorted) {
    nlohmann::ordered_json out;
    out["type"] = "drop_totals";
    out["sites"] = nlohmann::ordered_json::array();
    for (const auto &[number, packets] : sorted)
        out["sites"].push_back(
            {{"number", number}, {"site", siteName(number)}, {"packets", packets}});
    return dump(out);
}

} // namespace tools
