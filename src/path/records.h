// The records every module reaches: port records, VRF records, neighbours.
#pragma once

#include <cstdint>

#include "path/command.h"
#include "path/frame.h"
#include "tables/lookup.h"

namespace vantl {

// The stored record of `port`, or null.
inline port2vrf_entry *findPort(int32_t port) { return find<port2vrf_entry>(port2vrf_table, port); }
// The record of `port`, created on first use: option commands of every module take it this way.
port2vrf_entry *portRecord(int32_t port);

// The option commands' common form: token 2 the port, token 3 the value of `field`.
int setPortOption(const Command &cmd, int32_t port2vrf_entry::*field);

// The port-mode commands' common form: token 2 the port. "del" removes the
// whole record with every option and list. Otherwise the record (created on
// first use) gets `vrf` and `bridge`, then the mode's own fields from
// `set(record)`, and the mode last: a reader never sees the new mode with the
// fields of the old one.
template <class Set>
int setPortMode(const Command &cmd, int32_t mode, int32_t vrf, int32_t bridge, Set set) {
    port2vrf_entry tmpl{};
    tmpl.port = cmd.num(2);
    if (cmd.del) {
        port2vrf_deinit(&tmpl);
        return 0;
    }
    port2vrf_entry *rec = port2vrf_init(&tmpl);
    storeRelaxed(rec->vrf, vrf);
    storeRelaxed(rec->bridge, bridge);
    set(*rec);
    storeRelaxed(rec->cmd, mode);
    return 0;
}

// An option of the ingress port's record; 0 (off) when the frame's port has none.
inline int32_t portOption(const Frame &f, int32_t port2vrf_entry::*field) {
    return f.rec != nullptr ? loadRelaxed(f.rec->*field) : 0;
}

// The VRF record of the family's table, or null.
inline vrf2rib_entry *findVrf4(int32_t vrf) { return find<vrf2rib_entry>(vrf2rib4_table, vrf); }
inline vrf2rib_entry *findVrf6(int32_t vrf) { return find<vrf2rib_entry>(vrf2rib6_table, vrf); }
// ... created on first use.
vrf2rib_entry *vrf4(int32_t vrf);
vrf2rib_entry *vrf6(int32_t vrf);

// The bridge entry commands' common form: token 2 the bridge, token 3 the
// MAC (the key), destination kind `kind`, every other field 0.
bridge_entry bridgeEntryOf(const Command &cmd, int32_t kind);
// Adds it, overwriting an entry of the same key counters included, or on
// "del" removes the entry of its key.
void changeBridgeEntry(const Command &cmd, const bridge_entry &e);

// The stored neighbour with `id`, or null.
inline neigh_entry *findNeigh(int32_t id) { return find<neigh_entry>(neigh_table, id); }

} // namespace vantl
