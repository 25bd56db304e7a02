/* vantl public interface: forwarding core records and functions.
 * Included by vantl/vantl.h. Records are stored by value in the tables;
 * their key words come first. */
#ifndef VANTL_FORWARD_H
#define VANTL_FORWARD_H

#include "vantl/tunnels.h" /* the neighbour's tunnel group */
#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Port modes (port2vrf_entry.cmd). */
enum {
    PORT_MODE_NONE = 0,
    PORT_MODE_ROUTED = 1,
    PORT_MODE_BRIDGED = 2,
    PORT_MODE_XCONNECT = 3,
    PORT_MODE_LOCONNIFC = 4,
    PORT_MODE_LOCONNNEI = 5,
    PORT_MODE_NSHCONN = 6
};

/* Per-port record, element of port2vrf_table (key: port). */
typedef struct port2vrf_entry {
    int32_t port;
    int32_t cmd;
    int32_t vrf;
    int32_t bridge;
    int32_t nexthop, label1, label2, target;
    int32_t sp, si;
    int32_t tcpmss4in, tcpmss6in, tcpmss4out, tcpmss6out;
    int32_t verify4, verify6;
    int32_t pmtud4in, pmtud6in, pmtud4out, pmtud6out;
    int32_t flowdis4, flowdis6;
    int32_t mplsttl4, mplsttl6;
    int32_t ttlset4in, ttlset6in, ttlset4out, ttlset6out;
    int32_t ratein, rateout;
    int32_t mplspack;
    int32_t nshpack;
    int32_t monitor, monitorSample, monitorTrunc, monitorCount;
    int32_t sgtset;
    int32_t sgttag;
    flow_table insp4, insp6;
    sorted_table inacl4, inacl6, outacl4, outacl6;
    sorted_table inqos4, inqos6, outqos4, outqos6;
    /* MACsec */
    int32_t macsec;
    int32_t encrKeyLenTx, encrKeyLenRx;
    int32_t hashKeyLenTx, hashKeyLenRx;
    int32_t ivLenTx, ivLenRx;
    int32_t encrBlkLen;
    int32_t encrTagLen;
    int32_t hashOutLen;
    int32_t needMacs;
    int32_t needAead;
    uint32_t seqTx;
    uint64_t packRx, byteRx;
    uint64_t packOk, byteOk;
    uint64_t packTx, byteTx;
    const struct evp_cipher_st *encrAlg;
    const struct evp_md_st *hashAlg;
    unsigned char encrKeyDatTx[384];
    unsigned char encrKeyDatRx[384];
    unsigned char hashKeyDatTx[384];
    unsigned char hashKeyDatRx[384];
    unsigned char ivDatTx[384];
    unsigned char ivDatRx[384];
    /* The packet numbers themselves: the table moves and copies records
     * while frames are sent, and a number must never be given out twice
     * (a repeated IV breaks the cipher), so they are drawn from a counter
     * that stays put; seqTx above follows it. Set by "macsec". */
    uint32_t *seqTxCell;
} port2vrf_entry;

/* Per-VRF record, element of vrf2rib4_table / vrf2rib6_table (key: vrf). */
typedef struct vrf2rib_entry {
    int32_t vrf;
    int32_t sampler;
    uint64_t pack, byte;
    prefix_tree rou;
    flow_table nat;
    sorted_table tun;
    sorted_table mcst;
    sorted_table polka;
    sorted_table coppacl;
    sorted_table flowspec;
    sorted_table pbracl;
    sorted_table natacl;
} vrf2rib_entry;

/* Route kinds (rou4_entry.cmd / rou6_entry.cmd). */
enum {
    ROUTE_NEIGHBOUR = 1,
    ROUTE_LOCAL = 2,
    ROUTE_LABEL = 3,
    ROUTE_VPN = 4,
    ROUTE_SRV6 = 5,
    ROUTE_MYSRV4 = 6,
    ROUTE_MYSRV6 = 7,
    ROUTE_BRIDGESRV = 8,
    ROUTE_POLKA = 9,
    ROUTE_MPOLKA = 10,
    ROUTE_DROP = 11
};

/* Route entries: the tree key is (msk, addr words). */
typedef struct rou4_entry {
    int32_t msk;
    uint32_t addr;
    int32_t cmd;
    uint64_t packTx, byteTx;
    uint64_t packRx, byteRx;
    int32_t nexthop;
    int32_t label1, label2;
    union {
        uint32_t sid[4];     /* kind 5: segment-routing target */
        uint32_t routeid[4]; /* kinds 9, 10: PolKA route id */
        int32_t target;      /* kinds 6 to 8: VRF or bridge */
    };
} rou4_entry;

typedef struct rou6_entry {
    int32_t msk;
    uint32_t addr[4];
    int32_t cmd;
    uint64_t packTx, byteTx;
    uint64_t packRx, byteRx;
    int32_t nexthop;
    int32_t label1, label2;
    union {
        uint32_t sid[4];
        uint32_t routeid[4];
        int32_t target;
    };
} rou6_entry;

/* Neighbour encapsulation kinds (neigh_entry.cmd). */
enum { NEIGH_PLAIN = 1, NEIGH_PWHE = 13, NEIGH_LABELS = 14 };

/* Labels a labelled neighbour pushes at most. */
enum { NEIGH_MAX_LABELS = 10 };

/* Neighbour, element of neigh_table (key: id). Kind-specific fields of the
 * tunnel and label kinds follow the common ones, one group per kind in the
 * union: each kind uses only its own. */
typedef struct neigh_entry {
    int32_t id;
    int32_t vrf;
    int32_t cmd;
    int32_t ipver;
    uint64_t pack, byte;
    int32_t port;
    int32_t aclport;
    int32_t session;
    unsigned char dmac[6];
    unsigned char smac[6];
    union {
        neigh_tunnel tunnel; /* the IP tunnel kinds (vantl/tunnels.h) */
        struct { /* kind 14: labels to push, innermost first */
            int32_t labcnt;
            int32_t lablist[NEIGH_MAX_LABELS];
        };
        struct { /* pseudowire kinds: the outer MAC pair and the two labels */
            unsigned char pwdmac[6];
            unsigned char pwsmac[6];
            int32_t label1; /* outer (transport) */
            int32_t label2; /* inner (pseudowire) */
        };
    };
} neigh_entry;

/* VLAN ingress mapping, element of vlanin_table (key: vlan, port). */
typedef struct vlanin_entry {
    int32_t vlan;
    int32_t port;
    int32_t subif;
    uint64_t pack, byte;
} vlanin_entry;

/* VLAN egress mapping, element of vlanout_table (key: subif). */
typedef struct vlanout_entry {
    int32_t subif;
    int32_t vlan;
    int32_t outer;
    int32_t port;
    int32_t mid;
    uint64_t pack, byte;
} vlanout_entry;

enum { BUNDLE_BUNDLE = 1, BUNDLE_HAIRPIN = 2 };

/* Bundle or hairpin, element of bundle_table (key: bundle). */
typedef struct bundle_entry {
    int32_t bundle;
    int32_t cmd;
    uint64_t pack, byte;
    int32_t members[16];
} bundle_entry;

VANTL_API port2vrf_entry *port2vrf_init(port2vrf_entry *tmpl);
VANTL_API void port2vrf_deinit(port2vrf_entry *tmpl);
VANTL_API vrf2rib_entry *vrf2rib_init(sorted_table *table, vrf2rib_entry *tmpl, int32_t rouSize,
                                      int32_t natSize, int32_t tunSize, int32_t mcstSize,
                                      int32_t natKeys, int32_t tunKeys, int32_t mcstKeys);
VANTL_API int calcIPsum(const unsigned char *buffer, int32_t offset, int32_t length, int32_t sum);
VANTL_API void str2mac(unsigned char *mac, const char *text);
VANTL_API void mac2str(const unsigned char *mac, char *text);
VANTL_API void send2neigh(packet_context *ctx, neigh_entry *neigh, int32_t start, int32_t end,
                          int32_t ethertype);
VANTL_API int send2subif(packet_context *ctx, int32_t port, int32_t start, int32_t end,
                         int32_t ethertype);
VANTL_API int hashDataPacket(const unsigned char *frame);

/* Port output stage: output policer, security group tag, MACsec.
 * 0: the frame goes on (possibly changed); 1: dropped. */
VANTL_API int macsec_apply(packet_context *ctx, int32_t port, int32_t *start, int32_t *end,
                           int32_t *ethertype);

/* Reporters (one line per record on commandTx) and console row printers. */
VANTL_API void doStatRound_bundle(void *entry, int32_t arg);
VANTL_API void doStatRound_vlan(void *entry, int32_t arg);
VANTL_API void doStatRound_rou4(void *entry, int32_t vrf);
VANTL_API void doStatRound_rou6(void *entry, int32_t vrf);
VANTL_API void doStatRound_neigh(void *entry, int32_t arg);
VANTL_API void doConsoleCommand_ipv4(void *entry, int32_t vrf);
VANTL_API void doConsoleCommand_ipv6(void *entry, int32_t vrf);
VANTL_API void doConsoleCommand_neigh(void *entry, int32_t arg);
VANTL_API void doConsoleCommand_port(void *entry, int32_t arg);
VANTL_API void doConsoleCommand_vlan(void *entry, int32_t arg);

#ifdef __cplusplus
}
#endif

#endif
