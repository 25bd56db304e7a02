// What the command loop and the offline check (vantl-ctl --check) both say
// of a line before its keyword's row is looked at.
#pragma once

#include "path/command.h"

namespace vantl {

// The reason a line that does not fit the line buffer is refused with.
constexpr const char kLineTooLong[] = "line longer than 16383 bytes, discarded";
static_assert(kLineSize == 16384, "kLineTooLong names the longest line");

// A line of nothing but separators: it names nothing and does nothing, unrefused.
inline bool blankLine(const Command &cmd) {
    for (int t = 0; t < cmd.started; t++)
        if (cmd.tok[t][0] != 0) return false;
    return true;
}

} // namespace vantl
