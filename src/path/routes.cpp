// Route changes of the commands.
#include "path/routes.h"

#include "path/records.h"

namespace vantl {
namespace {

// Both families share the record type, so the compiler cannot catch a mix-up: `rec` must come from
// the table of R's family.
template <class R> void changeRouteIn(const Command &cmd, vrf2rib_entry *rec, const R &route) {
    if (cmd.del)
        tree_del(&rec->rou, &route);
    else
        tree_add(&rec->rou, &route);
}

} // namespace

void readAddress(const Command &cmd, int i, rou4_entry &route) { cmd.addr4(i, route.addr); }
void readAddress(const Command &cmd, int i, rou6_entry &route) { cmd.addr6(i, route.addr); }

void changeRoute(const Command &cmd, int32_t vrf, const rou4_entry &route) {
    // Tested before vrf4(), which creates a missing record, so a refused line leaves no new VRF
    // behind.
    if (route.msk < 0 || route.msk > 32) return refuseCommand(cmd, "prefix length out of range");
    changeRouteIn(cmd, vrf4(vrf), route);
}

void changeRoute(const Command &cmd, int32_t vrf, const rou6_entry &route) {
    if (route.msk < 0 || route.msk > 128) return refuseCommand(cmd, "prefix length out of range");
    // Even a "del" creates a missing VRF record here, and then runs on its empty tree.
    changeRouteIn(cmd, vrf6(vrf), route);
}

} // namespace vantl
