// What the tests' independent dissectors share: temporary files and a child
// command whose standard output they read.
#pragma once

#include <string>
#include <vector>

namespace testprocess {

// A new, empty temporary file named `prefix` + a unique part + `suffix`, in
// $TMPDIR or /tmp; empty when it cannot be made.
std::string tempFile(const char *prefix, const char *suffix);

// Runs `command` through the shell and collects its standard output; the
// status pclose gives (0: the command succeeded).
int capture(const std::string &command, std::string &output);

// `s` cut at every `sep`; a trailing `sep` ends with an empty part.
std::vector<std::string> split(const std::string &s, char sep);

} // namespace testprocess
