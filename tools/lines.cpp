/*
 * Cuts a dataplane line into tokens and matches them against a table of shapes, giving typed
 * values that point back into that table. The table is built on first use and then kept, since
 * parsed lines hold pointers to its shapes and field specs. parseLine picks a shape by token 0 and
 * fill converts the other tokens; if that fails, the record comes back without a shape. Drop-site
 * messages are recognised before the table is searched and have a shape of their own. validUtf8 is
 * independent of the parsing and repairs text byte by byte.
 */
#include "lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace tools {
namespace {

FieldSpec num(const char *name) { return {name, Field::Number, nullptr}; }
FieldSpec text(const char *name) { return {name, Field::Text, nullptr}; }
FieldSpec count(const char *name, const char *help) { return {name, Field::Counter, help}; }
const FieldSpec kPort{"port", Field::Port, nullptr};

// The identifying fields `head`, then a packets/bytes pair.
std::vector<FieldSpec> with(std::vector<FieldSpec> head, const char *packets, const char *bytes,
                            const char *helpPackets, const char *helpBytes) {
    // Packets must go before bytes, because fill assigns tokens to fields purely by position.
    head.push_back(count(packets, helpPackets));
    head.push_back(count(bytes, helpBytes));
    return head;
}

// Rule-list lines: "NAME OWNER SEQ PACKETS BYTES", OWNER a port or a VRF.
LineShape ruleList(const char *keyword, const char *list, bool onPort) {
    // The keyword arrives as null and makeShapes derives it from `list` afterwards. The shape
    // keeps the `list` pointer itself, so the argument must outlive the table, as a string literal
    // does.
    return {keyword, onPort ? "port_rule" : "vrf_rule", "list", list,
            with({onPort ? kPort : num("vrf"), num("seq")}, "packets", "bytes",
                 "Packets that matched the rule", "Bytes that matched the rule")};
}

// Each entry gives the keyword, metric base name, fixed label and its value, then the fields in
// token order. Keywords must be unique, since parseLine stops at the first match and would never
// reach a second entry.
std::vector<LineShape> makeShapes() {
    std::vector<LineShape> s;
    // The announcement.
    s.push_back({"platform", nullptr, nullptr, nullptr, {{"version", Field::Rest, nullptr}}});
    s.push_back({"capabilities", nullptr, nullptr, nullptr, {{"words", Field::Words, nullptr}}});
    s.push_back({"portname", nullptr, nullptr, nullptr, {kPort, text("name")}});
    s.push_back({"cpuport", nullptr, nullptr, nullptr, {kPort}});
    for (const char *range : {"dynrange", "vrfrange", "neirange"})
        s.push_back({range, nullptr, nullptr, nullptr, {num("first"), num("last")}});
    // With no fields, the keyword has to stand alone: one extra token makes fill reject the line.
    s.push_back({"nomore", nullptr, nullptr, nullptr, {}});
    // Replies to "stats" and "xcvrs".
    for (const char *k : {"stats_beg", "stats_end", "xcvrs_beg", "xcvrs_end"})
        s.push_back({k, nullptr, nullptr, nullptr, {kPort}});
    // Rest accepts zero tokens too, so a line that ends after the port still parses and gives an
    // empty text.
    for (const char *k : {"stats_txt", "xcvrs_txt"})
        s.push_back({k, nullptr, nullptr, nullptr, {kPort, {"text", Field::Rest, nullptr}}});
    // Traced frames.
    s.push_back({"trace_frame",
                 nullptr,
                 nullptr,
                 nullptr,
                 {num("trace"), kPort, num("length"), text("frame")}});
    s.push_back({"trace_step",
                 nullptr,
                 nullptr,
                 nullptr,
                 {num("trace"), num("step"), {"what", Field::Rest, nullptr}}});
    s.push_back({"trace_exit",
                 nullptr,
                 nullptr,
                 nullptr,
                 {num("trace"), text("exit"), num("value"), text("name")}});
    // Every second.
    s.push_back({"counter",
                 "port",
                 nullptr,
                 nullptr,
                 {kPort, count("rx_packets", "Packets received on the port"),
                  count("rx_bytes", "Bytes received on the port"),
                  count("tx_packets", "Packets sent on the port"),
                  count("tx_bytes", "Bytes sent on the port"),
                  count("drop_packets", "Packets received on the port and dropped"),
                  count("drop_bytes", "Bytes received on the port and dropped")}});
    s.push_back({"state",
                 "port",
                 nullptr,
                 nullptr,
                 {kPort,
                  {"state", Field::Gauge,
                   "Link state of the port as the host reports it "
                   "(1 up and running)"}}});
    // Every fifteen seconds.
    s.push_back({"ethertype", "port_ethertype", nullptr, nullptr,
                 with({kPort, {"ethertype", Field::Ethertype, nullptr}}, "packets", "bytes",
                      "Packets received on the port by ethertype",
                      "Bytes received on the port by ethertype")});
    // Both passes use the same metric names, so the family label is what keeps IPv4 and IPv6
    // samples apart. With v = "4" the keywords are vrf4_cnt, route4_cnt and so on, labelled
    // family="ipv4".
    for (const char *v : {"4", "6"}) {
        const char *family = v[0] == '4' ? "ipv4" : "ipv6";
        auto key = [v](const char *a, const char *b) {
            // Shapes store bare pointers, so these strings have to outlive the call. Appending to
            // a deque leaves existing elements in place, whereas a growing vector could move short
            // strings together with their characters and leave the pointers dangling.
            static std::deque<std::string> keep; // stable addresses
            keep.push_back(std::string(a) + v + b);
            return keep.back().c_str();
        };
        s.push_back({key("vrf", "_cnt"), "vrf", "family", family,
                     with({num("vrf")}, "packets", "bytes", "Packets routed in the VRF",
                          "Bytes routed in the VRF")});
        // Here tx comes before rx, unlike in the inspect and bridge entries. Swapping the pairs
        // would still parse but would report each count under the wrong name.
        s.push_back({key("route", "_cnt"),
                     "route",
                     "family",
                     family,
                     {num("vrf"), text("prefix"), num("length"),
                      count("tx_packets", "Packets forwarded by the route"),
                      count("tx_bytes", "Bytes forwarded by the route"),
                      count("rx_packets",
                            "Packets whose source address the source check found on the route"),
                      count("rx_bytes",
                            "Bytes whose source address the source check found on the route")}});
        s.push_back({key("mroute", "_cnt"), "mroute", "family", family,
                     with({num("vrf"), text("source"), text("group")}, "packets", "bytes",
                          "Packets of the multicast route", "Bytes of the multicast route")});
        s.push_back(
            {key("nattrns", "_cnt"), "nat", "family", family,
             with({num("vrf"), num("proto"), text("src"), text("dst"), num("sport"), num("dport")},
                  "packets", "bytes", "Packets translated by the NAT entry",
                  "Bytes translated by the NAT entry")});
        s.push_back({key("inspect", "_cnt"),
                     "inspect",
                     "family",
                     family,
                     {kPort, num("proto"), text("peer"), text("local"), num("peer_port"),
                      num("local_port"), count("rx_packets", "Packets received in the session"),
                      count("rx_bytes", "Bytes received in the session"),
                      count("tx_packets", "Packets sent in the session"),
                      count("tx_bytes", "Bytes sent in the session")}});
        s.push_back(
            {key("tunnel", "_cnt"), "tunnel", "family", family,
             with({num("vrf"), num("proto"), text("src"), text("dst"), num("sport"), num("dport")},
                  "packets", "bytes", "Packets received through the tunnel",
                  "Bytes received through the tunnel")});
    }
    s.push_back({"neigh_cnt", "neighbour", nullptr, nullptr,
                 with({num("neighbour")}, "packets", "bytes", "Packets sent to the neighbour",
                      "Bytes sent to the neighbour")});
    s.push_back({"mpls_cnt", "label", nullptr, nullptr,
                 with({num("label")}, "packets", "bytes", "Packets that arrived with the label",
                      "Bytes that arrived with the label")});
    s.push_back({"bridge_cnt",
                 "bridge",
                 nullptr,
                 nullptr,
                 {num("bridge"), text("mac"), count("rx_packets", "Packets from the MAC address"),
                  count("rx_bytes", "Bytes from the MAC address"),
                  count("tx_packets", "Packets to the MAC address"),
                  count("tx_bytes", "Bytes to the MAC address")}});
    s.push_back({"polka_cnt", "polka", "family", "ipv4",
                 with({num("vrf"), num("index")}, "packets", "bytes", "Packets of the PolKA entry",
                      "Bytes of the PolKA entry")});
    // Shares the metric and the vrf and index labels with polka_cnt. Only the family value
    // differs, and without it entries with equal vrf and index would overwrite each other.
    s.push_back({"mpolka_cnt", "polka", "family", "ipv6",
                 with({num("vrf"), num("index")}, "packets", "bytes", "Packets of the PolKA entry",
                      "Bytes of the PolKA entry")});
    s.push_back({"nsh_cnt", "nsh", nullptr, nullptr,
                 with({num("sp"), num("si")}, "packets", "bytes",
                      "Packets of the service path entry", "Bytes of the service path entry")});
    s.push_back({"macsec_cnt",
                 "macsec",
                 nullptr,
                 nullptr,
                 {kPort, count("rx_packets", "MACsec packets received on the port"),
                  count("rx_bytes", "MACsec bytes received on the port"),
                  count("tx_packets", "MACsec packets sent on the port"),
                  count("tx_bytes", "MACsec bytes sent on the port"),
                  count("rx_invalid_packets", "Received MACsec packets that failed the check"),
                  count("rx_invalid_bytes", "Received MACsec bytes that failed the check")}});
    for (const char *l :
         {"inacl4", "inacl6", "outacl4", "outacl6", "inqos4", "inqos6", "outqos4", "outqos6"})
        s.push_back(ruleList(nullptr, l, true));
    for (const char *l : {"natacl4", "natacl6", "pbracl4", "pbracl6", "coppacl4", "coppacl6",
                          "flowspec4", "flowspec6"})
        s.push_back(ruleList(nullptr, l, false));
    // Rule-list keywords are the list name and "_cnt".
    static std::deque<std::string> listKeys; // stable addresses
    // Must run before the table is used, because parseLine compares token 0 with every keyword up
    // to the match and a null one can't be compared. The loop takes references so that the entries
    // in `s` themselves change. For example, inacl4 gets the keyword inacl4_cnt and keeps
    // list="inacl4" as its label.
    for (LineShape &shape : s)
        if (shape.keyword == nullptr) {
            listKeys.push_back(std::string(shape.fixedValue) + "_cnt");
            shape.keyword = listKeys.back().c_str();
        }
    return s;
}

const std::vector<LineShape> &shapes() {
    // The vector is const and is never rebuilt, which keeps the shape and spec pointers in parsed
    // lines valid.
    static const std::vector<LineShape> all = makeShapes();
    return all;
}

// Returns at least one token, even for an empty line, which lets parseLine read tokens[0]
// unchecked. Doubled or trailing spaces produce empty tokens: "a  b" gives "a", "" and "b".
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t sp = line.find(' ', from);
        // For the last token sp is npos; the count is then larger than what is left and substr
        // stops at the end of the line.
        out.push_back(line.substr(from, sp - from));
        if (sp == std::string::npos) return out;
        from = sp + 1;
    }
}

// Accepts decimal digits with an optional leading minus, and writes `out` only on success. The
// check of the first character shuts out the white space and plus sign that strtoll would skip.
bool wholeNumber(const std::string &token, int64_t &out) {
    if (token.empty() || !(token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) return false;
    char *end = nullptr;
    // strtoll leaves errno alone when it succeeds, so an old error would otherwise make a good
    // number fail below.
    errno = 0;
    long long v = std::strtoll(token.c_str(), &end, 10);
    // errno catches values beyond 64 bits. The end check refuses "12x", where parsing stops at the
    // x, and a lone "-", where nothing is converted.
    if (errno != 0 || *end != 0) return false;
    out = v;
    return true;
}

// Assigns the tokens from `first` onwards to the shape's fields in order. On failure `out` may
// already hold some values, so the caller has to reset it; the shape is set only once everything
// has matched.
bool fill(const LineShape &shape, const std::vector<std::string> &tokens, size_t first,
          ParsedLine &out) {
    size_t t = first;
    for (const FieldSpec &f : shape.fields) {
        Value v{&f, {}, 0, {}};
        if (f.kind == Field::Words || f.kind == Field::Rest) {
            // This takes all the tokens that are left, so a Words or Rest field has to be the last
            // of its shape. Joining with single spaces restores the original spacing, because
            // split keeps empty tokens. The list, not the text, tells whether a token came before,
            // as the first token may itself be empty.
            for (; t < tokens.size(); t++) {
                if (!v.list.empty()) v.text += ' ';
                v.text += tokens[t];
                v.list.push_back(tokens[t]);
            }
        } else {
            // An empty token comes from a doubled or trailing space and is refused even for a Text
            // field.
            if (t >= tokens.size() || tokens[t].empty()) return false;
            v.text = tokens[t++];
            // Text fields keep number at 0; the other kinds that get here must parse as a whole
            // number.
            if (f.kind != Field::Text && !wholeNumber(v.text, v.number)) return false;
        }
        out.values.push_back(std::move(v));
    }
    // Leftover tokens mean that the line has more fields than the shape.
    if (t != tokens.size()) return false;
    out.shape = &shape;
    return true;
}

// The field order matters outside the parser: jsonLine reads values[0] as the site number and
// Metrics::text reads fields[1] for the packet help.
const LineShape kDropSite{"drop_site",
                          "drop_site",
                          nullptr,
                          nullptr,
                          {num("number"), count("packets", "Packets dropped or punted at the site "
                                                           "since the dataplane connected")}};

} // namespace

const LineShape &dropSiteShape() { return kDropSite; }

ParsedLine parseLine(const std::string &line) {
    ParsedLine out;
    std::vector<std::string> tokens = split(line);
    // "dataplane-say debugging hit line N with M packets"
    if (tokens.size() == 8 && tokens[0] == "dataplane-say" && tokens[1] == "debugging" &&
        tokens[2] == "hit" && tokens[3] == "line" && tokens[5] == "with" &&
        tokens[7] == "packets") {
        if (!fill(kDropSite, {tokens[4], tokens[6]}, 0, out)) out = ParsedLine{};
        return out;
    }
    // The first matching keyword decides the result. If its fields don't fit, the line has no
    // shape and the search does not go on.
    for (const LineShape &shape : shapes())
        if (tokens[0] == shape.keyword) {
            if (!fill(shape, tokens, 1, out)) out = ParsedLine{};
            return out;
        }
    return out;
}

std::string validUtf8(const std::string &text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // The high bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes.
        // Continuation bytes and values from 0xF8 up get 0 and count as invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The bound keeps a sequence cut off at the end of the text from being read past its last
        // byte.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the payload bits of the first byte, 0x1F for a length of 2. For C3 A9
            // this gives 3, and then 3 << 6 | 0x29 = 0xE9.
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; k++)
                cp = cp << 6 | (p[i + k] & 0x3F);
            // Indexed by length, this holds the smallest code point that needs so many bytes. It
            // refuses overlong forms such as C0 80, which decodes to 0; the other tests refuse
            // surrogates and values above U+10FFFF.
            static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            // Going on by one byte, not by len, lets valid text right after a broken first byte
            // survive.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    return out;
}

} // namespace tools
