/* vantl public interface: control. Included by vantl/vantl.h.
 * Reporters write their lines on commandTx; console row printers write on
 * standard output. Each walker callback has the (entry, argument) form of
 * table_walk and tree_walk. */
#ifndef VANTL_CONTROL_H
#define VANTL_CONTROL_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The VRF report of a vrf2rib_entry; `version` is 4 or 6. */
VANTL_API void doStatRound_vrf(void *entry, int32_t version);
/* The port report of a port2vrf_entry: its lists, then its MACsec line. */
VANTL_API void doStatRound_port(void *entry, int32_t arg);
/* One "<name> <number> <seq> <pack> <byte>" line per rule of an access list
 * (acl4_entry or acl6_entry); an empty or never-created list writes nothing. */
VANTL_API void doStatRound_acl(const char *name, int32_t number, sorted_table *list);
/* Refill of one policer_entry: its budget for the next 100 ms is its rate. */
VANTL_API void doStatRound_policer(void *entry, int32_t arg);

VANTL_API void doConsoleCommand_policer(void *entry, int32_t arg);

#ifdef __cplusplus
}
#endif

#endif
