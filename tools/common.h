// Socket helpers shared by the control-plane tools.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// Listens on "ADDR:PORT" or "[V6ADDR]:PORT"; returns the socket or -1.
int listenOn(const std::string &text, std::string &error);
// Accepts one connection, waiting at most `seconds` (0: forever).
int acceptOne(int listenFd, int seconds, std::string &error);
bool writeAll(int fd, const char *data, size_t len);

} // namespace tools
