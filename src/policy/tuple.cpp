// Strict reading of the five-tuple tokens of the per-flow commands.
#include "policy/tuple.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vantl {
namespace {

// snprintf cuts the text to the 96 bytes of the buffer, so a long description is shortened and
// never overruns it.
void refuseToken(const Command &cmd, int i, const char *what) {
    char reason[96];
    std::snprintf(reason, sizeof(reason), "token %d is not %s", i, what);
    refuseCommand(cmd, reason);
}

} // namespace

bool readBounded(const Command &cmd, int i, uint32_t most, const char *what, uint32_t &out) {
    const char *text = cmd.str(i);
    char *end = nullptr;
    // strtoull reports overflow through errno but never clears it, so an old error would make a
    // good number look bad.
    errno = 0;
    // Base 10 throughout: "010" reads as 10, while "0x10" stops at the x and fails the end-of-text
    // test.
    unsigned long long v = std::strtoull(text, &end, 10);
    // Digits only: strtoull would take a sign or leading blanks.
    bool digits = text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
    // The comparison is made on the wide value, before narrowing: 4294967296 is refused here,
    // where a cast first would have turned it into 0.
    if (!digits || v > most) {
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%s (0 to %u)", what, most);
        refuseToken(cmd, i, expected);
        return false;
    }
    out = uint32_t(v);
    return true;
}

bool readAddress4(const Command &cmd, int i, uint32_t &out) {
    if (cmd.addr4(i, out)) return true;
    refuseToken(cmd, i, "an IPv4 address");
    return false;
}

bool readAddress6(const Command &cmd, int i, uint32_t (&out)[4]) {
    if (cmd.addr6(i, out)) return true;
    refuseToken(cmd, i, "an IPv6 address");
    return false;
}

// The && chain stops at the first bad token, so one refusal is reported and the fields read before
// it stay filled. Tokens follow the command's order, not the order of the struct, which puts the
// ports first.
bool readTuple4(const Command &cmd, Tuple4 &t) {
    return readBounded(cmd, 3, 255, "a protocol", t.proto) && readAddress4(cmd, 4, t.src) &&
           readPort(cmd, 5, t.sport) && readAddress4(cmd, 6, t.dst) && readPort(cmd, 7, t.dport);
}

bool readTuple6(const Command &cmd, Tuple6 &t) {
    return readBounded(cmd, 3, 255, "a protocol", t.proto) && readAddress6(cmd, 4, t.src) &&
           readPort(cmd, 5, t.sport) && readAddress6(cmd, 6, t.dst) && readPort(cmd, 7, t.dport);
}

} // namespace vantl
