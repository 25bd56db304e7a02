// Socket helpers shared by the control-plane tools.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// Listens on "ADDR:PORT" or "[V6ADDR]:PORT"; returns the socket or -1.
int listenOn(const std::string &text, std::string &error);
// Accepts one connection, waiting at most `timeoutMs` (negative: forever).
int acceptOne(int listenFd, int timeoutMs, std::string &error);
bool writeAll(int fd, const char *data, size_t len);

// Reads the whole of `text` as a base-10 number within [min, max]; false for
// anything else ("", "12x", " 5", "0x10", out of range).
bool parseNumber(const char *text, long min, long max, long &out);

// Replaces `path` by a file holding `data`: written to a temporary file in
// the same directory and renamed over it, so that a reader sees the old file
// or the new one, whole (what the node exporter's textfile collector needs).
bool writeFileAtomic(const std::string &path, const std::string &data, std::string &error);

} // namespace tools
