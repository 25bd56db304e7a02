// One command line: tokenise in place, echo, verb, dispatch.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control/dispatch.h"

namespace vantl {
namespace {

bool isSeparator(unsigned char c) { return c == ' ' || c == '/' || c == '_'; }
bool isTerminator(unsigned char c) { return c == 0 || c == '\n' || c == '\r'; }

// Cuts `line` into tokens. The scan stops at the first terminator; a
// separator that would start token 128 ends it too. Slots after the last
// started token point at the empty string where the scan ended.
void tokenize(unsigned char *line, Command &cmd) {
    char *text = reinterpret_cast<char *>(line);
    cmd.tok[0] = text;
    cmd.started = 1;
    char *empty = nullptr;
    for (int32_t i = 0; i < kLineSize - 1; i++) {
        unsigned char c = line[i];
        if (isTerminator(c)) {
            line[i] = 0;
            empty = text + i;
            break;
        }
        if (!isSeparator(c)) continue;
        line[i] = 0;
        if (cmd.started == kMaxTokens) {
            empty = text + i;
            break;
        }
        cmd.tok[cmd.started++] = text + i + 1;
    }
    if (empty == nullptr) {
        line[kLineSize - 1] = 0;
        empty = text + kLineSize - 1;
    }
    for (int t = cmd.started; t < kMaxTokens; t++)
        cmd.tok[t] = empty;
}

// "rx: " and every started token quoted, secrets as '***'.
void echo(const Command &cmd) {
    uint32_t secret = secretTokens(cmd.tok[0]);
    std::fputs("rx: ", stdout);
    for (int t = 0; t < cmd.started; t++) {
        bool masked = t < 32 && (secret >> t & 1) != 0;
        std::printf("'%s' ", masked ? "***" : cmd.tok[t]);
    }
    std::fputc('\n', stdout);
}

} // namespace

} // namespace vantl

using namespace vantl;

extern "C" int doOneCommand(packet_context *ctx, unsigned char *line) {
    Command cmd;
    tokenize(line, cmd);
    if (printCmds) echo(cmd);
    cmd.del = std::strcmp(cmd.tok[1], "del") == 0;
    Handler h = findHandler(cmd.tok[0]);
    if (h == nullptr) return 0;
    return h(ctx, cmd);
}
