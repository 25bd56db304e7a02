// What the dataplane's grammar says of command lines, offline: the same
// tokenizer and rows (src/path/grammar.cpp is compiled into the tools).
#pragma once

#include <string>
#include <vector>

namespace tools {

// The refusal line the dataplane would print for `line` (without "vantl: "),
// or empty when the grammar accepts it. Handler checks that need the running
// dataplane (a port that is no data port, an unknown cipher) are not made.
std::string refusalOf(const std::string &line);

// A command line of a file and where it is.
struct FileLine {
    std::string file;
    int number;
    std::string text;
};

// The command lines of a file as vantl-ctl sends them: whole lines, without
// their line end and leading blanks, comments ('#') and blank lines left out.
// False (and a message on standard error) when the file cannot be read.
bool readCommandLines(const std::string &name, std::vector<FileLine> &out);

// The command reference (docs/COMMANDS.md) generated from the rows.
std::string commandReference();

} // namespace tools
