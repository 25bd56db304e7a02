// The handlers of every module's command rows (their .def files), in the
// order of the rows: a row's `handler` number (path/grammar.h) indexes them.
#include "control/dispatch.h"

#include <iterator>

namespace vantl {

// Every handler, declared from the lists; each module defines its own.
#define VANTL_COMMAND(keyword, handler, secret, tokens, help)                                      \
    int handler(packet_context *ctx, Command &cmd);
#include "runtime/modules.inc"

namespace {

constexpr Handler kHandlers[] = {
#define VANTL_COMMAND(keyword, handler, secret, tokens, help) handler,
#include "runtime/modules.inc"
};

} // namespace

Handler handlerOf(const CommandRow &row) {
    if (row.handler < 0 || row.handler >= int(std::size(kHandlers))) return nullptr;
    return kHandlers[row.handler];
}

} // namespace vantl
