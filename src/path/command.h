// One tokenised command line as every handler sees it, with lenient parsers.
//
// Each module lists its commands in its .def file as
// VANTL_COMMAND("keyword", handler, secret, "tokens", "help") beside its drop
// sites (the columns are described in runtime/modules.inc); the control
// channel builds its dispatch table from those lists, and every line is
// checked against its row's tokens (path/grammar.h) before its handler runs,
// so the parsers below only ever read well-formed tokens.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vantl/vantl.h"

namespace vantl {

constexpr int kMaxTokens = 128;
constexpr int kLineSize = 16384;

struct Command {
    char *tok[kMaxTokens]; // every slot points at a NUL-terminated string
    int started;           // tokens actually started on the line
    bool del;              // token 1 is exactly "del"

    const char *str(int i) const { return (i >= 0 && i < kMaxTokens) ? tok[i] : ""; }
    // Base-10 integer, leniently: leading digits count, empty or non-numeric
    // text reads as 0, and the value is strtol's (saturated at the 64-bit
    // range) cut to its low 32 bits: "4294967297" reads as 1, "-1" as -1.
    int32_t num(int i) const;
    // 64-bit base-10 integer, same leniency.
    int64_t num64(int i) const;
    // strtod; empty or non-numeric text reads as 0.
    double real(int i) const;
    // IPv4 address in host order; false (and 0) when inet_pton refuses it.
    bool addr4(int i, uint32_t &out) const;
    // IPv6 address as four host-order words, most significant first.
    bool addr6(int i, uint32_t out[4]) const;
    // "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx"; bytes of missing fields stay unchanged.
    void mac(int i, unsigned char out[6]) const;
    // Hexadecimal byte pairs into out (at most max bytes); the byte count,
    // or -1 when the text holds more than max bytes (out is then untouched).
    int32_t key(int i, unsigned char *out, int32_t max) const;
    // Whether token i is exactly `word`.
    bool is(int i, const char *word) const;
};

// A command's handler: 0, or non-zero to end the command loop ("quit").
using Handler = int (*)(packet_context *ctx, Command &cmd);

// The secret column of a row written as a list of key tokens: the lowest of
// them, from where the echo masks every token to the end of the line.
constexpr int tokenBits(std::initializer_list<int> indexes) {
    int first = 0;
    for (int i : indexes)
        first = first == 0 || i < first ? i : first;
    return first;
}

// Refusal of a command by its handler (a value its type allows but the
// command cannot take): one line on standard error with the keyword, the
// token when one is given (-1: none) and the reason, never the key material;
// counted at the site command_value_refused.
void refuseCommand(const Command &cmd, int token, const char *reason);
void refuseCommand(const Command &cmd, const char *reason);

} // namespace vantl
