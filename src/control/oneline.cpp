// One command line: tokenise in place, check the tokens against the
// command's row, echo (keys masked), then refuse or dispatch.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control/dispatch.h"
#include "control/line.h"
#include "path/frame.h"

namespace vantl {
namespace {

// "rx: " and every started token quoted, from the first masked one on as '***'.
void echo(const Command &cmd, int masked) {
    std::fputs("rx: ", stdout);
    for (int t = 0; t < cmd.started; t++)
        std::printf("'%s' ", t >= masked ? "***" : cmd.tok[t]);
    std::fputc('\n', stdout);
}

// One line on standard error and one count at the reason's site: the line
// does nothing else.
void refuse(const Command &cmd, const Refusal &r) {
    countDrop(r.reason);
    char text[256];
    refusalText(text, sizeof(text), cmd.tok[0], r.token, r.why);
    std::fprintf(stderr, "vantl: %s\n", text);
}

} // namespace
} // namespace vantl

using namespace vantl;

extern "C" int doOneCommand(packet_context *ctx, unsigned char *line) {
    Command cmd;
    tokenize(line, cmd);
    cmd.del = std::strcmp(cmd.tok[1], "del") == 0;
    if (cmd.tok[0][0] == 0 && blankLine(cmd)) {
        if (printCmds) echo(cmd, kMaxTokens);
        return 0;
    }
    const CommandRow *row = findCommand(cmd.tok[0]);
    Refusal refusal;
    bool wellFormed = checkTokens(cmd, row, refusal);
    if (printCmds) echo(cmd, firstMaskedToken(row, !wellFormed));
    if (!wellFormed) {
        refuse(cmd, refusal);
        return 0;
    }
    return handlerOf(*row)(ctx, cmd);
}
