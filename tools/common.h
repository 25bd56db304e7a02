// Socket helpers shared by the control-plane tools.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tools {

// Listens on "ADDR:PORT" or "[V6ADDR]:PORT"; returns the socket or -1.
int listenOn(const std::string &text, std::string &error);
// Accepts one connection, waiting at most `timeoutMs` (negative: forever).
int acceptOne(int listenFd, int timeoutMs, std::string &error);
bool writeAll(int fd, const char *data, size_t len);

// Cuts a byte stream into lines (LF, or CR LF, ended).
class LineBuffer {
  public:
    void append(const char *data, size_t n) { pending_.append(data, n); }
    // The next complete line, without its end; false when none is complete.
    bool next(std::string &line);
    // What is left after the last line end (a last line without one).
    std::string rest() { return std::exchange(pending_, std::string()); }

  private:
    std::string pending_;
};

// Reads the whole of `text` as a base-10 number within [min, max]; false for
// anything else ("", "12x", " 5", "0x10", out of range).
bool parseNumber(const char *text, long min, long max, long &out);

// parseNumber for the value of option `opt` of `program`; says what is
// wrong on standard error when it fails.
bool optionNumber(const char *program, const char *opt, const char *text, long min, long max,
                  long &out);

// Replaces `path` by a file holding `data`: written to a temporary file in
// the same directory and renamed over it, so that a reader sees the old file
// or the new one, whole (what the node exporter's textfile collector needs).
bool writeFileAtomic(const std::string &path, const std::string &data, std::string &error);

} // namespace tools
