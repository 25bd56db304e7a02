// The rows of every command, parsed at compile time, the tokenizer, and the
// strict check of a line.
#include "path/grammar.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vantl {
namespace {

// Turns the command rows into a sorted table at compile time and checks each incoming line against
// it. The raw rows are merged, their token columns are walked once to count the items and once to
// store them, and a malformed column stops the build. At run time tokenize() cuts the line in
// place, findCommand() picks the row by binary search, and checkTokens() compares the tokens with
// the row's items and fills a Refusal on the first mismatch. firstMaskedToken() and refusalText()
// then decide what of the line may be shown. The table is constant, so pointers to its rows and
// items stay valid.
struct RawRow {
    const char *keyword;
    int secret;
    const char *tokens;
    const char *help;
    // Position of the row in kModuleRows, or -1 for a command that is not built. It is taken
    // before the rows are sorted, so it is not an index into the sorted table.
    int handler;
};

// The macro drops the handler's name and puts 0 in its place; allRows() fills in the real index.
constexpr RawRow kModuleRows[] = {
#define VANTL_COMMAND(keyword, handler, secret, tokens, help) {keyword, secret, tokens, help, 0},
#include "runtime/modules.inc"
};

// Keyed commands whose modules are not built yet: refused as not built, and
// their key tokens never show in the echo. A module's own row replaces its
// entry here.
constexpr RawRow kPendingRows[] = {
    {"ipsec4", 16, "", "IPsec ESP tunnel (not built)", -1},
    {"ipsec6", 16, "", "IPsec ESP tunnel (not built)", -1},
    {"openvpn4", 17, "", "OpenVPN data channel (not built)", -1},
    {"openvpn6", 17, "", "OpenVPN data channel (not built)", -1},
    {"wireguard4", 13, "", "WireGuard peer (not built)", -1},
    {"wireguard6", 13, "", "WireGuard peer (not built)", -1},
};

// The comparison is by text, since keyword is a string_view, not by pointer.
constexpr bool inModules(std::string_view keyword) {
    for (const RawRow &r : kModuleRows)
        if (keyword == r.keyword) return true;
    return false;
}

// Has to apply the same test as allRows(): the count sizes its array, so a difference would
// overrun it or leave a row with a null keyword. With one of the six pending keywords present in
// the modules, five are added.
constexpr size_t countRows() {
    size_t n = std::size(kModuleRows);
    for (const RawRow &p : kPendingRows)
        n += inModules(p.keyword) ? 0 : 1;
    return n;
}

constexpr size_t kRowCount = countRows();

constexpr std::array<RawRow, kRowCount> allRows() {
    std::array<RawRow, kRowCount> rows{};
    size_t n = 0;
    for (const RawRow &r : kModuleRows) {
        rows[n] = r;
        rows[n].handler = int(n);
        n++;
    }
    for (const RawRow &p : kPendingRows)
        if (!inModules(p.keyword)) rows[n++] = p;
    return rows;
}

constexpr auto kRaw = allRows();

// ---- the tokens column ------------------------------------------------------

// Reached only while a row is parsed at compile time: being no constant
// expression, it stops the build there, and the compiler's notes name the row.
[[noreturn]] void malformedRow(const char *) { std::abort(); }

// Bounds of what fits the 32 bits Command::num() keeps, whether written signed or unsigned.
constexpr int64_t kInt32Min = -2147483648LL, kInt32Max = 2147483647LL, kUint32Max = 4294967295LL;

constexpr int64_t constNumber(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    // Twelve digits are more than any 32-bit bound needs and few enough that v cannot overflow 64
    // bits below.
    if (s.empty() || s.size() > 12) malformedRow("a range bound is not a number");
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') malformedRow("a range bound is not a number");
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// What a type's spelling means; lo and hi are inclusive and count for integers only.
struct Type {
    TokenType type;
    int64_t lo, hi;
};

constexpr Type simpleType(std::string_view t) {
    if (t == "int") return {TokenType::integer, kInt32Min, kInt32Max};
    if (t == "uint") return {TokenType::integer, 0, kUint32Max};
    // Accepts both spellings of a 32-bit pattern: -1 and 4294967295 pass, and num() reads the same
    // bits from either.
    if (t == "bits") return {TokenType::integer, kInt32Min, kUint32Max};
    if (t == "real") return {TokenType::real, 0, 0};
    if (t == "ip4") return {TokenType::ip4, 0, 0};
    if (t == "ip6") return {TokenType::ip6, 0, 0};
    if (t == "mac") return {TokenType::mac, 0, 0};
    if (t == "hex") return {TokenType::hex, 0, 0};
    if (t == "word") return {TokenType::word, 0, 0};
    if (t == "rest") return {TokenType::rest, 0, 0};
    if (t.starts_with("num(") && t.ends_with(")")) {
        // Cuts off "num(" and ")": from the 11 characters of "num(0..255)" the 6 of "0..255"
        // remain, with the dots at 1, so lo is 0 and hi is 255.
        std::string_view range = t.substr(4, t.size() - 5);
        size_t dots = range.find("..");
        if (dots == std::string_view::npos) malformedRow("num() needs lo..hi");
        int64_t lo = constNumber(range.substr(0, dots)), hi = constNumber(range.substr(dots + 2));
        if (lo > hi || lo < kInt32Min || hi > kUint32Max) malformedRow("num() range impossible");
        return {TokenType::integer, lo, hi};
    }
    malformedRow("unknown token type");
    return {};
}

// An access-list rule: its 18 tokens from the sequence number on. Values are
// limited to their header field; masks are any 32-bit pattern.
struct RuleField {
    const char *name, *type4, *type6;
};
// The two columns differ only in the four address fields and in the range of flow, so both rule
// types take the same number of tokens.
constexpr RuleField kRuleFields[] = {
    {"seq", "int", "int"},
    {"action", "word", "word"},
    {"proto", "num(0..255)", "num(0..255)"},
    {"proto_mask", "bits", "bits"},
    {"src", "ip4", "ip6"},
    {"src_mask", "ip4", "ip6"},
    {"dst", "ip4", "ip6"},
    {"dst_mask", "ip4", "ip6"},
    {"sport", "num(0..65535)", "num(0..65535)"},
    {"sport_mask", "bits", "bits"},
    {"dport", "num(0..65535)", "num(0..65535)"},
    {"dport_mask", "bits", "bits"},
    {"tos", "num(0..255)", "num(0..255)"},
    {"tos_mask", "bits", "bits"},
    {"flow", "num(0..65535)", "num(0..1048575)"},
    {"flow_mask", "bits", "bits"},
    {"sgt", "bits", "bits"},
    {"sgt_mask", "bits", "bits"},
};
constexpr int kRuleTokens = int(std::size(kRuleFields));
// A rule takes up this many token positions: in a row "name:word r:rule4" name is token 2, seq
// token 3 and sgt_mask token 20.
static_assert(kRuleTokens == 18);

// Whether the column starts with the word `mark` ("@1", "@all"); takes it off.
constexpr bool takeMark(std::string_view &tokens, std::string_view mark) {
    if (!tokens.starts_with(mark)) return false;
    tokens.remove_prefix(mark.size());
    // Without this test "@10" would pass as "@1" followed by an item named "0".
    if (!tokens.empty() && tokens[0] != ' ') malformedRow("a mark is followed by a space");
    if (!tokens.empty()) tokens.remove_prefix(1);
    return true;
}

// Calls `item(name, spelling, key)` for every item of a tokens column, the
// rules expanded; returns the first token (2, or 1 after "@1").
template <class Item> constexpr int eachItem(std::string_view tokens, Item item) {
    // The order is fixed: "@all" is taken first, so "@1 @all" leaves "@all" behind as an item
    // without a colon, which stops the build.
    takeMark(tokens, "@all");
    int first = takeMark(tokens, "@1") ? 1 : 2;
    while (!tokens.empty()) {
        size_t end = tokens.find(' ');
        std::string_view word = tokens.substr(0, end);
        tokens.remove_prefix(end == std::string_view::npos ? tokens.size() : end + 1);
        // A space was found but nothing follows it. Two spaces in a row are caught further down,
        // as an empty word has no colon.
        if (end != std::string_view::npos && tokens.empty()) malformedRow("a space at the end");
        bool key = word.starts_with("*");
        if (key) word.remove_prefix(1);
        size_t colon = word.find(':');
        if (colon == std::string_view::npos || colon == 0) malformedRow("an item is name:type");
        std::string_view name = word.substr(0, colon), type = word.substr(colon + 1);
        if (type == "rule4" || type == "rule6") {
            // Only the sequence number names a rule: it is the rule's key.
            for (int i = 0; i < kRuleTokens; i++) {
                const RuleField &r = kRuleFields[i];
                // The name of the rule item itself is dropped; refusals name the single field,
                // such as "sport".
                item(std::string_view(r.name),
                     std::string_view(type == "rule4" ? r.type4 : r.type6), key && i == 0);
            }
        } else {
            item(name, type, key);
        }
    }
    return first;
}

// A dry run over the same walk as build(), because the item array needs its size before it can be
// filled.
constexpr size_t countItems() {
    size_t n = 0;
    for (const RawRow &r : kRaw)
        eachItem(r.tokens, [&n](std::string_view, std::string_view, bool) { n++; });
    return n;
}

constexpr size_t kItemCount = countItems();

// All items lie in one flat array and a row refers to its stretch by itemStart and itemCount.
// Sorting moves the rows but not the items, so these indexes stay right.
struct Grammar {
    std::array<CommandRow, kRowCount> rows; // keyword order
    std::array<TokenItem, kItemCount> items;
};

constexpr Grammar build() {
    Grammar g{};
    size_t n = 0;
    for (size_t i = 0; i < kRowCount; i++) {
        const RawRow &r = kRaw[i];
        CommandRow &row = g.rows[i];
        row.keyword = r.keyword;
        row.tokens = r.tokens;
        row.help = r.help;
        row.delReadsAll = std::string_view(r.tokens).starts_with("@all");
        row.secret = r.secret;
        row.handler = r.handler;
        row.itemStart = int(n);
        bool restSeen = false;
        row.first =
            eachItem(r.tokens, [&](std::string_view name, std::string_view spelling, bool key) {
                // Tested before restSeen is updated, so the rest item itself passes and whatever
                // follows it fails. checkTokens() stops at a rest item and would never look at a
                // later one.
                if (restSeen) malformedRow("a rest item must be the last");
                Type t = simpleType(spelling);
                restSeen = t.type == TokenType::rest;
                g.items[n++] = TokenItem{name, spelling, t.type, key, t.lo, t.hi};
            });
        row.itemCount = int(n) - row.itemStart;
        if (row.keyword.empty()) malformedRow("an empty keyword");
        // 0 means the row has no secret. Any other value must not lie before the first item,
        // because refused lines are masked from there.
        if (row.secret != 0 && row.secret < row.first) malformedRow("a key token before the items");
        // Keeps every item's position inside cmd.tok: a row starting at token 2 can have at most
        // 126 items.
        if (row.first + row.itemCount > kMaxTokens) malformedRow("more items than tokens");
    }
    // findCommand() searches by halves and keywordsDistinct() compares neighbours only; both
    // depend on this order.
    std::sort(g.rows.begin(), g.rows.end(),
              [](const CommandRow &a, const CommandRow &b) { return a.keyword < b.keyword; });
    return g;
}

constexpr Grammar kGrammar = build();

constexpr bool keywordsDistinct() {
    for (size_t i = 1; i < kRowCount; i++)
        if (kGrammar.rows[i - 1].keyword == kGrammar.rows[i].keyword) return false;
    return true;
}
static_assert(keywordsDistinct(), "a keyword is in the command rows twice");

// ---- the check of one token -------------------------------------------------

bool isSeparator(unsigned char c) { return c == ' ' || c == '/' || c == '_'; }
bool isTerminator(unsigned char c) { return c == 0 || c == '\n' || c == '\r'; }
// strchr also finds the terminating NUL of its list, so c == 0 has to be ruled out separately.
bool isHexDigit(char c) { return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0; }

// Base-10 with an optional sign and at least one digit; false for anything
// else. Values far outside 64 bits saturate (they are out of every range).
bool readInteger(const char *s, int64_t &out) {
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    if (*s == 0) return false;
    int64_t v = 0;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9') return false;
        // Once v reaches 2^40 it stops growing, which avoids overflow and still lies beyond every
        // permitted range. The remaining digits are checked all the same, so a long number with a
        // letter in it is "not a number" rather than out of range.
        if (v < (int64_t(1) << 40)) v = v * 10 + (*s - '0');
    }
    out = negative ? -v : v;
    return true;
}

// A decimal floating-point number, whole and finite: strtod's form without
// its hexadecimal, infinite and not-a-number spellings.
bool readReal(const char *s) {
    if (std::strpbrk(s, "xXnNiI") != nullptr) return false;
    // strtod skips leading white space; a tab is no separator here and could otherwise slip
    // through in front of the number.
    if (*s != '-' && *s != '+' && *s != '.' && (*s < '0' || *s > '9')) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    double v = std::strtod(s, &end);
    return end != s && *end == 0 && errno != ERANGE && std::isfinite(v);
}

// Six fields of one or two hexadecimal digits separated by ':'.
bool readMac(const char *s) {
    for (int field = 0; field < 6; field++) {
        int digits = 0;
        // Stops at the third digit, which is enough to tell that the field is too long.
        while (isHexDigit(*s) && digits < 3) {
            s++;
            digits++;
        }
        if (digits < 1 || digits > 2) return false;
        // At the end of the text this compares NUL with ':' and returns, so s is not read past the
        // terminator.
        if (field < 5 && *s++ != ':') return false;
    }
    return *s == 0;
}

bool readHex(const char *s) {
    size_t n = std::strlen(s);
    // An odd digit has to be refused here, since Command::key() would silently leave it out.
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i++)
        if (!isHexDigit(s[i])) return false;
    return true;
}

// Returns false so that a check can be written as "test || refuse(...)". The text is cut to the
// size of out.why.
bool refuse(Refusal &out, Drop reason, int token, const char *why) {
    out.reason = reason;
    out.token = token;
    std::snprintf(out.why, sizeof(out.why), "%s", why);
    return false;
}

// Whether token `s` is well formed for `item`.
bool checkToken(const TokenItem &item, const char *s, int token, Refusal &out) {
    switch (item.type) {
    case TokenType::integer: {
        int64_t v = 0;
        if (!readInteger(s, v)) return refuse(out, Drop::command_bad_number, token, "not a number");
        if (v >= item.lo && v <= item.hi) return true;
        // Sets the reason and token with an empty text; the line below writes the text, which
        // needs the item's name and bounds. The name is a string_view without a terminator of its
        // own, hence the explicit length.
        refuse(out, Drop::command_number_out_of_range, token, "");
        std::snprintf(out.why, sizeof(out.why), "%.*s out of range %lld..%lld",
                      int(item.name.size()), item.name.data(), (long long)item.lo,
                      (long long)item.hi);
        return false;
    }
    case TokenType::real:
        return readReal(s) || refuse(out, Drop::command_bad_number, token, "not a decimal number");
    case TokenType::ip4: {
        in_addr a;
        return inet_pton(AF_INET, s, &a) == 1 ||
               refuse(out, Drop::command_bad_address, token, "not an IPv4 address");
    }
    case TokenType::ip6: {
        in6_addr a;
        return inet_pton(AF_INET6, s, &a) == 1 ||
               refuse(out, Drop::command_bad_address, token, "not an IPv6 address");
    }
    case TokenType::mac:
        return readMac(s) || refuse(out, Drop::command_bad_mac, token,
                                    "not a MAC address (six hexadecimal fields)");
    case TokenType::hex:
        return readHex(s) ||
               refuse(out, Drop::command_bad_hex, token, "not hexadecimal byte pairs");
    case TokenType::word:
    case TokenType::rest:
        return true;
    }
    return true;
}

// A missing token reads as 0, the empty word or no bytes; an address or a
// MAC has no such reading, nor a number whose range leaves out 0.
bool hasEmptyReading(const TokenItem &item) {
    switch (item.type) {
    case TokenType::ip4:
    case TokenType::ip6:
    case TokenType::mac:
        return false;
    case TokenType::integer:
        // A num(1..4094) item must be given, while a missing num(0..255) reads as 0.
        return item.lo <= 0 && item.hi >= 0;
    default:
        return true;
    }
}

} // namespace

// Works in place: separators become NUL and the slots point into line, which must hold kLineSize
// bytes and outlive cmd. "x del 7" gives three started tokens, and the other slots share the final
// NUL. cmd.del is not set here, though checkTokens() reads it.
void tokenize(unsigned char *line, Command &cmd) {
    char *text = reinterpret_cast<char *>(line);
    cmd.tok[0] = text;
    cmd.started = 1;
    char *empty = nullptr;
    for (int32_t i = 0; i < kLineSize - 1; i++) {
        unsigned char c = line[i];
        if (isTerminator(c)) {
            line[i] = 0;
            empty = text + i;
            break;
        }
        if (!isSeparator(c)) continue;
        line[i] = 0;
        // All slots are taken, so the line is cut at this separator and what follows it is not
        // looked at.
        if (cmd.started == kMaxTokens) {
            empty = text + i;
            break;
        }
        cmd.tok[cmd.started++] = text + i + 1;
    }
    // Neither a terminator nor a full slot array ended the loop; the last byte is overwritten to
    // close the text.
    if (empty == nullptr) {
        line[kLineSize - 1] = 0;
        empty = text + kLineSize - 1;
    }
    // Gives unstarted slots an empty string, so reading a missing token is valid and stale
    // pointers from an earlier line are gone.
    for (int t = cmd.started; t < kMaxTokens; t++)
        cmd.tok[t] = empty;
}

const CommandRow *findCommand(std::string_view keyword) {
    const auto &rows = kGrammar.rows;
    auto it =
        std::lower_bound(rows.begin(), rows.end(), keyword,
                         [](const CommandRow &r, std::string_view k) { return r.keyword < k; });
    return it != rows.end() && it->keyword == keyword ? &*it : nullptr;
}

int commandCount() { return int(kRowCount); }
// The index is not checked: i must lie in 0 to commandCount() - 1.
const CommandRow &commandAt(int i) { return kGrammar.rows[size_t(i)]; }
const TokenItem *rowItems(const CommandRow &row) { return &kGrammar.items[size_t(row.itemStart)]; }

bool checkTokens(const Command &cmd, const CommandRow *row, Refusal &out) {
    if (row == nullptr) return refuse(out, Drop::command_unknown_keyword, 0, "unknown keyword");
    if (row->handler < 0)
        return refuse(out, Drop::command_not_built, 0, "not built into this dataplane");
    // Empty tokens at the end are a trailing separator: the line ends before them.
    int last = cmd.started;
    // "x add 5 " starts four tokens, the last one empty, and last becomes 3. The keyword at 0 is
    // never taken off, even when empty.
    while (last > 1 && cmd.tok[last - 1][0] == 0)
        last--;
    // A "del" names what it removes by its key tokens and reads no other.
    bool keysOnly = row->first == 2 && cmd.del && !row->delReadsAll;
    // In a row marked "@1" token 1 is data, so the word "del" there removes nothing and the full
    // check applies.
    bool del = row->first == 2 && cmd.del;
    // Token 1 belongs to no item in such a row, so the loop below would not notice that it is
    // empty.
    if (row->first == 2 && last > 2 && cmd.tok[1][0] == 0)
        return refuse(out, Drop::command_empty_token, 1, "empty token (two separators in a row)");
    const TokenItem *items = rowItems(*row);
    int t = row->first;
    // t advances for skipped items too: a key stands at the same position in a "del" line as in
    // the full one.
    for (int i = 0; i < row->itemCount; i++, t++) {
        const TokenItem &item = items[i];
        // Accepts whatever is left, even nothing or empty tokens, and so bypasses the test for
        // extra tokens.
        if (item.type == TokenType::rest) return true;
        if (keysOnly && !item.key) continue;
        if (t >= last) {
            // A key is always required. Another item may be absent on a "del", or when it has an
            // empty reading: for "*id:int addr:ip4" the line "x add 5" ends at token 3 and is
            // refused with "addr missing".
            if (item.key || (!del && !hasEmptyReading(item))) {
                refuse(out, Drop::command_missing_token, t, "");
                std::snprintf(out.why, sizeof(out.why), "%.*s missing", int(item.name.size()),
                              item.name.data());
                return false;
            }
            continue;
        }
        const char *s = cmd.tok[t];
        if (*s == 0)
            return refuse(out, Drop::command_empty_token, t,
                          "empty token (two separators in a row)");
        if (!checkToken(item, s, t, out)) return false;
    }
    // Applies to a "del" as well: its unread tokens may be present, but not more of them than the
    // row has items.
    if (t < last)
        return refuse(out, Drop::command_extra_token, t, "more tokens than the command reads");
    return true;
}

int firstMaskedToken(const CommandRow *row, bool refused) {
    // A misspelled keyword may be a keyed command's: where its keys stand is
    // unknown, so only the keyword shows.
    if (row == nullptr) return 1;
    // An index past the last token, so nothing is masked.
    if (row->secret == 0) return kMaxTokens;
    // A refused line may lack a token or have one too many, which moves the key away from its
    // column; everything from the first item on is hidden then.
    return refused ? row->first : row->secret;
}

int refusalText(char *out, size_t size, const char *keyword, int token, const char *why) {
    // Room for 32 characters of the keyword and the NUL; a longer one is cut.
    char shown[33];
    size_t n = 0;
    for (; keyword[n] != 0 && n < sizeof(shown) - 1; n++) {
        unsigned char c = static_cast<unsigned char>(keyword[n]);
        // Control characters, bytes outside ASCII and the quote become '?', which keeps the
        // message on one line and the quoted keyword unambiguous.
        shown[n] = c >= 0x20 && c < 0x7f && c != '\'' ? char(c) : '?';
    }
    shown[n] = 0;
    // The result is snprintf's: the length the whole text needs, which can exceed size when the
    // text was cut.
    if (token < 0) return std::snprintf(out, size, "command '%s' refused: %s", shown, why);
    return std::snprintf(out, size, "command '%s' refused at token %d: %s", shown, token, why);
}

} // namespace vantl
