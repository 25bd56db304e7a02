// The command table: every module's commands by keyword.
#pragma once

#include <cstdint>

#include "path/command.h"

namespace vantl {

// The handler of a keyword, or null for a word that names no command.
Handler findHandler(const char *keyword);

// The tokens of a keyword's lines that carry secrets, one bit per token.
uint32_t secretTokens(const char *keyword);

} // namespace vantl
