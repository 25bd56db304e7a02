// Parsers of the Command view and the handlers' refusals.
#include "path/command.h"

#include "path/frame.h"
#include "path/grammar.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantl {

// Reads single tokens of a split line as values and reports what a handler refuses. Every parser
// takes its text from str(), so an index outside the token array reads as an empty string. The
// numeric readers give no sign of failure, so bad text and a real 0 look alike; the address
// parsers and key() do tell the caller.
int32_t Command::num(int i) const { return int32_t(uint32_t(std::strtol(str(i), nullptr, 10))); }

int64_t Command::num64(int i) const { return std::strtoll(str(i), nullptr, 10); }

double Command::real(int i) const { return std::strtod(str(i), nullptr); }

bool Command::is(int i, const char *word) const { return std::strcmp(str(i), word) == 0; }

bool Command::addr4(int i, uint32_t &out) const {
    in_addr a{};
    if (inet_pton(AF_INET, str(i), &a) != 1) {
        out = 0;
        return false;
    }
    out = ntohl(a.s_addr);
    return true;
}

bool Command::addr6(int i, uint32_t out[4]) const {
    unsigned char b[16] = {};
    // One result governs all four words: a refused address leaves out zeroed, not half filled.
    bool ok = inet_pton(AF_INET6, str(i), b) == 1;
    for (int w = 0; w < 4; w++)
        out[w] = ok ? uint32_t(b[4 * w]) << 24 | uint32_t(b[4 * w + 1]) << 16 |
                          uint32_t(b[4 * w + 2]) << 8 | b[4 * w + 3]
                    : 0;
    return ok;
}

void Command::mac(int i, unsigned char out[6]) const {
    std::sscanf(str(i), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &out[0], &out[1], &out[2], &out[3],
                &out[4], &out[5]);
}

int32_t Command::key(int i, unsigned char *out, int32_t max) const {
    const char *s = str(i);
    // Halving ignores an odd last digit, so "abc" gives one byte, 0xab.
    int32_t n = int32_t(std::strlen(s) / 2);
    if (n > max) return -1;
    for (int32_t k = 0; k < n; k++) {
        unsigned v = 0;
        std::sscanf(s + 2 * k, "%2x", &v);
        out[k] = uint8_t(v);
    }
    return n;
}

void refuseCommand(const Command &cmd, int token, const char *reason) {
    countDrop(Drop::command_value_refused);
    char text[256];
    // Only the keyword and the caller's reason are handed on; of the other tokens at most the
    // index shows.
    refusalText(text, sizeof(text), cmd.str(0), token, reason);
    std::fprintf(stderr, "vantl: %s\n", text);
}

void refuseCommand(const Command &cmd, const char *reason) { refuseCommand(cmd, -1, reason); }

} // namespace vantl
