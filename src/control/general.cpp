// The general commands. Token 1 is always the port, which must be a data port.
#include "path/command.h"

#include <algorithm>
#include <cstdio>

#include "control/reply.h"

namespace vantl {
namespace {

constexpr int32_t kLineLimit = 128;

// A port outside 0 .. dataPorts-1 makes the line do nothing but its refusal.
bool dataPort(const Command &cmd) {
    int32_t port = cmd.num(1);
    if (port >= 0 && port < dataPorts) return true;
    refuseCommand(cmd, 1, "not a data port");
    return false;
}

using HostReport = int (*)(int32_t port, char *buffer, const char *prefix, int32_t *length);

// Appends "<word>_<part> <port>\r\n" at `length` (room for it is kept free).
int32_t appendLine(char *text, int32_t length, const char *word, const char *part, int32_t port) {
    int n = std::snprintf(text + length, kLineLimit, "%s_%s %i\r\n", word, part, port);
    return length + std::clamp(n, 0, kLineLimit - 1);
}

// The begin line, the host's lines and the end line, built in a private
// buffer and published whole: the reporter never sees a reply in the making.
int portReport(const Command &cmd, const char *word, HostReport report) {
    if (!dataPort(cmd)) return 0;
    int32_t port = cmd.num(1);
    char text[VANTL_STATS_BUF];
    int32_t length = appendLine(text, 0, word, "beg", port);
    char prefix[kLineLimit];
    std::snprintf(prefix, sizeof(prefix), "%s_txt %i ", word, port);
    report(port, text, prefix, &length);
    // The host promises room for the end line; hold it to that.
    length = std::clamp<int32_t>(length, 0, VANTL_STATS_BUF - kLineLimit);
    length = appendLine(text, length, word, "end", port);
    publishReply(text, length);
    return 0;
}

} // namespace

int quitCmd(packet_context *, Command &) { return 1; }

int xcvrsCmd(packet_context *, Command &cmd) { return portReport(cmd, "xcvrs", getXcvrs); }

int statsCmd(packet_context *, Command &cmd) { return portReport(cmd, "stats", getStats); }

int stateCmd(packet_context *, Command &cmd) {
    if (dataPort(cmd)) setState(cmd.num(1), cmd.num(2));
    return 0;
}

int mtuCmd(packet_context *, Command &cmd) {
    if (dataPort(cmd)) setMtu(cmd.num(1), cmd.num(2));
    return 0;
}

} // namespace vantl
