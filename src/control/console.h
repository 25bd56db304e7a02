// The local console's commands, apart from the loop that reads them.
#pragma once

namespace vantl {

// Runs the console command of `word` (its first character): a listing on
// standard output, the help, the "unknown command" line, or the exit.
void consoleCommand(const char *word);

} // namespace vantl
