/*
 * Turns a drop site's number into its name, using a table built at compile time from the same site
 * list that makes up the Drop enumeration.
 */
#include "runtime/drops.h"

#include <array>

namespace vantl {
namespace {

constexpr std::array<const char *, 4096> buildNames() {
    std::array<const char *, 4096> names{};
#define VANTL_DROP(name, number) names[number] = #name;
#include "runtime/modules.inc"
#undef VANTL_DROP
    return names;
}

// Every site number is distinct, positive and below 4096.
constexpr bool sitesDistinct() {
    std::array<int, 4096> seen{};
    bool ok = true;
// The && tests the range before it indexes seen, and a second use of a number finds its count
// already at 1.
#define VANTL_DROP(name, number) ok = ok && number > 0 && number < 4096 && seen[number]++ == 0;
#include "runtime/modules.inc"
#undef VANTL_DROP
    return ok;
}
static_assert(sitesDistinct(), "two drop sites share a number");

constexpr auto kNames = buildNames();

} // namespace

const char *dropSiteName(int32_t number) {
    // Numbers in range that no site uses give null as well, since the table starts out all null.
    if (number < 0 || number >= int32_t(kNames.size())) return nullptr;
    return kNames[number];
}

} // namespace vantl
