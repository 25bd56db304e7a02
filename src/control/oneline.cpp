// One command line: tokenise in place, echo, verb, dispatch.
#include <cstdio>
#include <cstring>

#include "control/command.h"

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
    for (int t = cmd.started; t < kMaxTokens; t++) cmd.tok[t] = empty;
}

void echo(const Command &cmd) {
    std::fputs("rx: ", stdout);
    for (int t = 0; t < cmd.started; t++) {
        if (isSecretToken(cmd.tok[0], t))
            std::fputs("'***' ", stdout);
        else
            std::printf("'%s' ", cmd.tok[t]);
    }
    std::fputc('\n', stdout);
}

} // namespace

bool isSecretToken(const char *keyword, int index) {
    (void)keyword;
    (void)index;
    return false;
}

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
