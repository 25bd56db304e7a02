// Neighbours: the next hop's MAC pair, output interface and encapsulation.
#pragma once

#include "control/command.h"
#include "forward/frame.h"
#include "tables/lookup.h"

namespace vantl {

// The stored neighbour with `id`, or null.
inline neigh_entry *findNeigh(int32_t id) { return find<neigh_entry>(neigh_table, id); }

// send2neigh with the record of the neighbour's `aclport` the caller already holds (null: none).
void sendToNeigh(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec, int32_t start,
                 int32_t end, int32_t ethertype);

// "neigh4" and "neigh6": the neighbour and its host route, added or removed together.
int neigh4Cmd(packet_context *ctx, Command &cmd);
int neigh6Cmd(packet_context *ctx, Command &cmd);

} // namespace vantl
