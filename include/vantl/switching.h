/* vantl public interface: label switching, the pseudowire headend, bridging,
 * cross-connects and the replication engine. Included by vantl/vantl.h.
 * Records are stored by value in the tables; their key words come first. */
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

/* How frames to a bridge entry's MAC leave (bridge_entry.cmd). */
enum {
    BRIDGE_PORT = 1,   /* out of `port` */
    BRIDGE_VPLS = 2,   /* under two labels to `nexthop` */
    BRIDGE_ROUTED = 3, /* whole, as 0x6558, to `nexthop` */
    BRIDGE_VXLAN = 4,  /* the bridge tunnels, 4 to 8 */
    BRIDGE_PCKOUDP = 5,
    BRIDGE_SRETH = 6,
    BRIDGE_ETHERIP = 7,
    BRIDGE_EOIP = 8
};

/* A MAC address of a bridge, element of bridge_table (key: bridge, maclo,
 * machi). maclo holds MAC bytes 2..5 and machi bytes 0..1, each as the
 * big-endian value of those bytes. */
typedef struct bridge_entry {
    int32_t bridge;
    uint32_t maclo;
    uint32_t machi;
    int32_t cmd;
    int32_t ipver;
    uint64_t packRx, byteRx; /* frames from this MAC */
    uint64_t packTx, byteTx; /* frames to this MAC */
    int32_t port;
    int32_t nexthop;
    int32_t label1, label2;
    uint32_t src[4], dst[4]; /* outer addresses of the tunnel kinds, host order */
    uint32_t sport, dport;
    uint32_t vni;
} bridge_entry;

/* Copy kinds of a flood list (flood_entry.kind). */
enum {
    FLOOD_PORT = 1,        /* ethertype, payload: out of port `target` with dmac, smac */
    FLOOD_LABEL = 2,       /* one label, to neighbour `target` */
    FLOOD_BIER = 3,        /* one label over the received BIER header, bit-string masked */
    FLOOD_BIER_IMPOSE = 4, /* label, BIER header, the IP packet */
    FLOOD_NEIGH = 5,       /* ethertype, payload: to neighbour `target` */
    FLOOD_BIER_VPN = 6     /* label, BIER header, VPN label, the packet */
};

/* One copy of a flood list (a sorted_table keyed on kind, target, subkey). */
typedef struct flood_entry {
    int32_t kind;
    int32_t target;
    int32_t subkey;
    int32_t label;
    int32_t label2;
    uint32_t bfir;
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t mask[8];
} flood_entry;

/* Sends one copy of the payload at `offset` (to the frame's end, `end` its
 * length value) of ctx's frame per entry of `list`, each built in a spare
 * buffer of the context; the frame itself stays. `ethertype` is the
 * payload's, `labelBits` the low 12 bits of every label pushed. */
VANTL_API void doFlood(packet_context *ctx, sorted_table *list, int32_t offset, int32_t end,
                       int32_t ethertype, int32_t labelBits);

VANTL_API void doStatRound_bridge(void *entry, int32_t arg);
VANTL_API void doConsoleCommand_bridge(void *entry, int32_t arg);

/* ---- IP multicast ---------------------------------------------------------- */

/* A (source, group) flow of a VRF, element of an IPv4 VRF's `mcst` table
 * (key: group, source, host order): the one port it is accepted from, its
 * copies and whether the control plane also gets it. */
typedef struct mroute4_entry {
    uint32_t group;
    uint32_t source;
    int32_t ingress;
    uint32_t local;
    uint64_t pack, byte;
    sorted_table flood;
} mroute4_entry;

/* The same for an IPv6 VRF: group and source as four host-order words each,
 * most significant first (an 8-word key). */
typedef struct mroute6_entry {
    uint32_t group[4];
    uint32_t source[4];
    int32_t ingress;
    uint32_t local;
    uint64_t pack, byte;
    sorted_table flood;
} mroute6_entry;

/* "mroute4_cnt" / "mroute6_cnt" of one multicast entry of `vrf`. */
VANTL_API void doStatRound_mcst4(void *entry, int32_t vrf);
VANTL_API void doStatRound_mcst6(void *entry, int32_t vrf);

/* ---- PolKA ------------------------------------------------------------------ */

/* The CRC-16 table of a receiving port's polynomial, element of
 * polkaPoly_table (single path) or mpolkaPoly_table (multipath); key: port. */
typedef struct polkaPoly_entry {
    int32_t port;
    uint64_t pack, byte;
    uint32_t crc[256];
} polkaPoly_entry;

/* An output index of a VRF, element of the `polka` table of its IPv4 record
 * (single path) or of its IPv6 record (multipath); key: index. */
typedef struct polka4_entry {
    int32_t index;
    int32_t nexthop;
    uint64_t pack, byte;
} polka4_entry;
typedef polka4_entry polka6_entry;

/* Fills the 256 entries of the most-significant-bit-first CRC-16 table of
 * `polynomial` (its low 16 bits; the x^16 term is implicit). */
VANTL_API void crc16mktab(uint32_t *table, uint32_t polynomial);

/* "polka_cnt" / "mpolka_cnt" of one index entry of `vrf`. */
VANTL_API void doStatRound_polka4(void *entry, int32_t vrf);
VANTL_API void doStatRound_polka6(void *entry, int32_t vrf);

/* ---- NSH ------------------------------------------------------------------- */

/* What a (service path, service index) entry does (nsh_entry.cmd). */
enum { NSH_PORT = 1, NSH_LOCAL = 2, NSH_NEIGH = 3 };

/* A service path hop, element of nsh_table (key: sp, si). */
typedef struct nsh_entry {
    int32_t sp;
    int32_t si;
    int32_t cmd;
    int32_t target; /* output port (1) or neighbour (3) */
    int32_t vrf;    /* VRF of IPv4 and IPv6 payloads (2) */
    uint32_t next;  /* new service path << 8 | new service index (1, 3) */
    unsigned char dmac[6];
    unsigned char smac[6];
    uint64_t pack, byte;
} nsh_entry;

/* "nsh_cnt" of one nsh_entry. */
VANTL_API void doStatRound_nsh(void *entry, int32_t arg);

#ifdef __cplusplus
}
#endif

#endif
