// The command language: the tokenizer, every command's row (keyword, the
// tokens it reads with their types, the first token that carries key
// material, its help) and the strict check of a line against its row.
//
// This file and grammar.cpp need nothing of the library but the rows
// (runtime/modules.inc) and the C library, so that vantl-ctl --check and the
// command reference use the very same grammar offline.
//
// The rules a line must meet are the reference's (docs/COMMANDS.md, written
// by tools/reference.cpp): every token present well formed for its type,
// no empty token between two others, key tokens ('*' in the row) present,
// missing trailing tokens read as 0 or empty unless they are addresses, MACs
// or numbers whose range leaves out 0, no tokens beyond the row's unless it
// ends in "rest"; a "del" line is checked on its key tokens only, unless
// the row starts with "@all" (its "del" reads every token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "path/command.h"
#include "runtime/drops.h"

namespace vantl {

enum class TokenType : uint8_t {
    integer, // base-10, within [lo, hi]
    real,    // decimal floating point, finite
    ip4,
    ip6,
    mac,
    hex,
    word, // any text
    rest, // every remaining token, not read
};

struct TokenItem {
    std::string_view name;
    std::string_view spelling; // the type as the row writes it ("num(0..32)")
    TokenType type;
    bool key;
    int64_t lo, hi; // integer range
};

struct CommandRow {
    std::string_view keyword;
    std::string_view tokens; // the row's tokens column as written
    std::string_view help;
    int first;        // the token the first item describes: 2, or 1 for "@1" rows
    bool delReadsAll; // "@all": a "del" line is read (and checked) like any other
    int secret;       // the first token that carries key material, 0 for none
    int handler;      // the row's place in the modules' list, -1 when not built
    int itemStart, itemCount;
};

// Cuts `line` (kLineSize bytes) into tokens in place: separators ' ', '/'
// and '_' start a new token, NUL, LF and CR end the line, at most 128 tokens.
void tokenize(unsigned char *line, Command &cmd);

// The row of `keyword`, or null.
const CommandRow *findCommand(std::string_view keyword);
// Every row, in keyword order.
int commandCount();
const CommandRow &commandAt(int i);
// The items of a row, itemCount of them.
const TokenItem *rowItems(const CommandRow &row);

struct Refusal {
    Drop reason;  // one of the command_* sites
    int token;    // the token it concerns, -1 for the whole line
    char why[96]; // in words; never a token's text
};

// True when `cmd` is well formed for `row` (null: an unknown keyword);
// otherwise `out` says why.
bool checkTokens(const Command &cmd, const CommandRow *row, Refusal &out);

// The tokens of a line the echo must mask: from the returned token on, or
// none when it returns kMaxTokens. For a keyed command that is its first key
// token, and token `first` when the line was refused (its positions cannot
// be trusted); token 1 for an unknown keyword.
int firstMaskedToken(const CommandRow *row, bool refused);

// One refusal line without its end: "command 'KEYWORD' refused at token N:
// WHY" (no token part when token < 0). The keyword is cut to 32 printable
// characters.
int refusalText(char *out, size_t size, const char *keyword, int token, const char *why);

} // namespace vantl
