// The replication engine as the modules that keep flood lists (label
// duplication, BIER, multicast) and make copies (multipath PolKA) reach it.
#pragma once

#include "path/command.h"
#include "path/frame.h"

namespace vantl {

// doFlood: one copy of the payload at `offset` (to the frame's end, `end` its
// length value) of ctx's frame per entry of `list`, each in a spare buffer;
// `ethertype` is the payload's, `bits` the low 12 bits of every label pushed.
void flood(packet_context *ctx, const sorted_table &list, int32_t offset, int32_t end,
           uint32_t ethertype, uint32_t bits);

// One copy of the `length` bytes at `payload` behind the ethertype field
// `ethertype`, built in the spare buffer of a shifted context and sent to
// neighbour `n`; false when no spare buffer was left (no more copies).
bool copyToNeighbour(packet_context *ctx, neigh_entry &n, const unsigned char *payload,
                     int32_t length, uint32_t ethertype);

// An empty flood list, keyed on kind, target and subkey.
void initFloodList(sorted_table &list);
// Adds the flood entry `e` to `list`, or removes the entry with its key on "del".
void changeFlood(const Command &cmd, sorted_table &list, const flood_entry &e);

} // namespace vantl
