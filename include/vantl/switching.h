/* vantl public interface: label switching and the pseudowire headend.
 * Included by vantl/vantl.h. */
#ifndef VANTL_SWITCHING_H
#define VANTL_SWITCHING_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Label actions (mpls_entry.cmd). */
enum {
    MPLS_ROUTE = 1,     /* pop; route the payload in vrf, or go on with the next label */
    MPLS_UNLABEL = 2,   /* pop; send the rest to neighbour nexthop */
    MPLS_SWAP = 3,      /* swap to swap; send to nexthop */
    MPLS_XCONNECT = 4,  /* pop; the Ethernet frame below out of port */
    MPLS_BRIDGE = 5,    /* pop; the Ethernet frame below into bridge port */
    MPLS_CPU = 6,       /* to the control plane */
    MPLS_DUPLICATE = 7, /* replicate through flood */
    MPLS_BIER = 8,      /* BIER replication */
    MPLS_VPN = 9,       /* swap to label2, push swap above it; send to nexthop */
    MPLS_PWHE = 10      /* pop; the carried frame re-enters as received on port */
};

/* Incoming label, element of mpls_table (key: label). */
typedef struct mpls_entry {
    int32_t label;
    int32_t cmd;
    uint64_t pack, byte;
    int32_t nexthop;
    int32_t port;
    int32_t vrf;
    int32_t ip;
    int32_t swap;
    int32_t label2;
    int32_t mask[8];
    sorted_table flood;
} mpls_entry;

/* "mpls_cnt" line of one mpls_entry. */
VANTL_API void doStatRound_mpls(void *entry, int32_t arg);
/* Console row of one mpls_entry: label, ip, vrf, cmd, swap, nexthop. */
VANTL_API void doConsoleCommand_mpls(void *entry, int32_t arg);

#ifdef __cplusplus
}
#endif

#endif
