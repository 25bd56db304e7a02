// The dataplane's announcement and report lines as records: one table of line
// shapes (keyword, fields) serves the JSON lines and the Prometheus metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

enum class Field : uint8_t {
    Port,      // a port number (gains the port's name where the announcement gave one)
    Number,    // an identifying number (VRF, neighbour, sequence, label ...)
    Ethertype, // an ethertype, as a number
    Text,      // an identifying word (address, MAC, name)
    Counter,   // a packet or byte count
    Gauge,     // a value that goes up and down (a link state)
    Words,     // every remaining token, as a list
    Rest,      // the remaining text of the line, as one string
};

struct FieldSpec {
    const char *name; // the JSON key, the label name or the metric's last part
    Field kind;
    const char *help; // for Counter and Gauge: the metric's help text
};

struct LineShape {
    const char *keyword;                 // token 0
    const char *metric;                  // metric base name ("route"), null: no metric
    const char *fixedLabel, *fixedValue; // a label the keyword implies (family="ipv4"), or null
    std::vector<FieldSpec> fields;       // tokens 1..n
};

struct Value {
    const FieldSpec *spec;
    std::string text;              // the token(s) as received
    int64_t number = 0;            // Port, Number, Ethertype, Counter, Gauge
    std::vector<std::string> list; // Words
};

struct ParsedLine {
    const LineShape *shape = nullptr; // null: a line of no known shape
    std::vector<Value> values;
};

// The line cut at single spaces and matched against the shapes: a line with
// the wrong number of tokens or a number that does not parse whole has no
// shape. "dataplane-say debugging hit line N with M packets" has the shape
// "drop_site" with the fields number and packets.
ParsedLine parseLine(const std::string &line);

// The shape of drop-site lines.
const LineShape &dropSiteShape();

// Valid UTF-8: each byte that is not part of a well-formed sequence becomes
// U+FFFD (interface names may hold any byte but '/', ':' and white space).
std::string validUtf8(const std::string &text);

} // namespace tools
