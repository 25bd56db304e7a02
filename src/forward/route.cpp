// IPv4 and IPv6 routing.
#include "forward/route.h"

#include <cstring>

#include "tables/lookup.h"

using namespace vantl;

extern "C" vrf2rib_entry *vrf2rib_init(sorted_table *table, vrf2rib_entry *tmpl, int32_t rouSize,
                                       int32_t natSize, int32_t tunSize, int32_t mcstSize,
                                       int32_t natKeys, int32_t tunKeys, int32_t mcstKeys) {
    auto found = static_cast<vrf2rib_entry *>(hasht_find(table, tmpl));
    if (found != nullptr) return found;
    tree_init(&tmpl->rou, rouSize);
    table_init(&tmpl->nat, natSize, natKeys);
    table_init(&tmpl->tun, tunSize, tunKeys);
    table_init(&tmpl->mcst, mcstSize, mcstKeys);
    table_init(&tmpl->polka, 24, 1);
    return static_cast<vrf2rib_entry *>(table_add(table, tmpl));
}

namespace vantl {

Next forwardIpv4(Frame &, int32_t) { return Next::done; }
Next forwardIpv6(Frame &, int32_t) { return Next::done; }

} // namespace vantl
