// The command table, built from every module's command list (its .def
// file): keyword, handler and secret tokens. Lookup is a binary search over
// the keywords sorted at compile time.
#include "control/dispatch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace vantl {

// Every handler, declared from the lists; each module defines its own.
#define VANTL_COMMAND(keyword, handler, secret, tokens, help)                                      \
    int handler(packet_context *ctx, Command &cmd);
#include "runtime/modules.inc"

namespace {

struct Entry {
    const char *keyword;
    Handler handler;
    uint32_t secret;
    const char *tokens; // what the command reads, "name:type" each (runtime/modules.inc)
    const char *help;
};

constexpr Entry kCommands[] = {
#define VANTL_COMMAND(keyword, handler, secret, tokens, help)                                      \
    {keyword, handler, secret, tokens, help},
#include "runtime/modules.inc"
};

constexpr size_t kKeywords = std::size(kCommands);

// The same keywords sorted, built at compile time: a line costs a binary
// search, not a comparison with every keyword ahead of its own.
constexpr std::array<Entry, kKeywords> sortedCommands() {
    std::array<Entry, kKeywords> sorted{};
    for (size_t i = 0; i < kKeywords; i++)
        sorted[i] = kCommands[i];
    std::sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) {
        return std::string_view(a.keyword) < std::string_view(b.keyword);
    });
    return sorted;
}

constexpr auto kSorted = sortedCommands();

constexpr bool keywordsDistinct() {
    for (size_t i = 1; i < kKeywords; i++)
        if (std::string_view(kSorted[i - 1].keyword) == kSorted[i].keyword) return false;
    return true;
}
static_assert(keywordsDistinct(), "a keyword is in the table twice");

const Entry *lookup(const char *keyword) {
    std::string_view word(keyword);
    auto it = std::lower_bound(
        kSorted.begin(), kSorted.end(), word,
        [](const Entry &e, std::string_view w) { return std::string_view(e.keyword) < w; });
    return it != kSorted.end() && it->keyword == word ? &*it : nullptr;
}

} // namespace

Handler findHandler(const char *keyword) {
    const Entry *e = lookup(keyword);
    return e != nullptr ? e->handler : nullptr;
}

uint32_t secretTokens(const char *keyword) {
    const Entry *e = lookup(keyword);
    return e != nullptr ? e->secret : 0;
}

} // namespace vantl
