// The command table: the handler of every built command row.
#pragma once

#include "path/command.h"
#include "path/grammar.h"

namespace vantl {

// The handler of a row, or null for a keyword that is not built.
Handler handlerOf(const CommandRow &row);

} // namespace vantl
