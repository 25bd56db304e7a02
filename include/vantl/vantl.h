/* vantl: packet-forwarding core of a software router. Public C interface.
 *
 * A host program owns ports, buffers and threads; it hands each received
 * Ethernet frame to processDataPacket() and supplies the seven callbacks
 * declared at the end of this file. */
#ifndef VANTL_VANTL_H
#define VANTL_VANTL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VANTL_BUILDING)
#define VANTL_API __attribute__((visibility("default")))
#else
#define VANTL_API
#endif

#if defined(__cplusplus)
/* The GNU form: clang accepts no [[...]] after the visibility attribute. */
#define VANTL_NORETURN __attribute__((noreturn))
#else
#define VANTL_NORETURN _Noreturn
#endif

/* Frame buffers: 69632 bytes, the frame sits behind a 512-byte head room. */
enum {
    VANTL_HEADROOM = 512,
    VANTL_BUFSIZE = 69632,
    VANTL_MACS_SIZE = 512,
    VANTL_MAX_PORTS = 128,
    VANTL_DROP_SITES = 4096,
    VANTL_STATS_BUF = 16384
};

/* ---- lookup structures ------------------------------------------------ */

/* Fixed-size elements, ascending by their leading 32-bit key words (compared
 * signed, word by word). `elems` is the library's own copy-on-write storage:
 * one array up to 1,024 elements, above that a directory of chunks; read and
 * change it only through the table_ functions. */
typedef struct sorted_table {
    int32_t elemSize;
    int32_t keyWords;
    void *elems;
    int32_t count;
    int32_t capacity;
} sorted_table;

/* Prefix tree: a byte-stride lookup cache in an arena shared by all trees,
 * addressed by 32-bit indices of 8-byte units (unit i at base + 8 * i).
 * A cache is 256 slots, one per value of the next address byte. */
typedef struct prefix_node {
    uint32_t best; /* element of the longest prefix ending in this byte, 0 if none */
    uint32_t next; /* cache of the next byte, a lone route (top bit set), 0, or, when
                      nothing lies below, best's forwarding word (bit 30 set) */
} prefix_node;

typedef struct prefix_tree {
    int32_t elemSize;
    uint32_t spare;       /* routes stored (kept by the writer) */
    uint32_t best;       /* element of the zero-length prefix, 0 if none */
    uint32_t cache;      /* the first byte's cache, 0 if none */
    unsigned char *base; /* the arena */
    uint64_t reserved[3]; /* keeps the records that embed a tree at their size */
} prefix_tree;

/* Per-flow exact-match table (NAT translations, inspection sessions): a hash
 * table behind a handle, so that the records embedding one stay small and
 * copy freely. Elements are stored by value, their key words first; the
 * library's own functions change and search it. */
typedef struct flow_table {
    void *impl; /* the table; null until it is created */
    int32_t elemSize;
    int32_t keyWords;
    int32_t count; /* elements stored */
    int32_t reserved;
} flow_table;

typedef void (*table_walk_cb)(void *element, int32_t arg);

VANTL_API void table_init(sorted_table *table, int32_t elemSize, int32_t keyWords);
VANTL_API void table_deinit(sorted_table *table);
VANTL_API int table_find(sorted_table *table, const void *key);
VANTL_API void *table_add(sorted_table *table, const void *element);
VANTL_API void table_del(sorted_table *table, const void *key);
VANTL_API void table_walk(sorted_table *table, table_walk_cb callback, int32_t arg);
VANTL_API void table_resize(sorted_table *table, int32_t needed);

VANTL_API void hasht_init(sorted_table *table, int32_t elemSize, int32_t keyWords);
VANTL_API void hasht_deinit(sorted_table *table);
VANTL_API void *hasht_find(sorted_table *table, const void *key);
VANTL_API void *hasht_add(sorted_table *table, const void *element);
VANTL_API void hasht_del(sorted_table *table, const void *key);
VANTL_API void hasht_walk(sorted_table *table, table_walk_cb callback, int32_t arg);
VANTL_API void *hasht_addinited(sorted_table *table, const void *element, sorted_table *subtable,
                                int32_t elemSize, int32_t keyWords);

/* Flow tables. flowt_init creates an empty table behind a handle that has
 * none, for elements of elemSize bytes whose first keyWords 32-bit words are
 * the key and whose 64-bit counters (those packet threads add to) start at
 * offset `counters` (elemSize for none). flowt_add stores a copy of the
 * element (replacing the one with its key, counters included) and returns
 * the stored copy;
 * flowt_find returns the stored element whose key words equal `key`, or
 * null; flowt_walk visits every element in no particular order; flowt_deinit
 * takes the table from the handle and frees it once no reader can hold it.
 * Readers on threads of their own bracket these with beginTableRead. */
VANTL_API void flowt_init(flow_table *table, int32_t elemSize, int32_t keyWords,
                          int32_t counters);
VANTL_API void flowt_deinit(flow_table *table);
VANTL_API void *flowt_add(flow_table *table, const void *element);
VANTL_API void flowt_del(flow_table *table, const void *key);
VANTL_API void *flowt_find(flow_table *table, const void *key);
VANTL_API void flowt_walk(flow_table *table, table_walk_cb callback, int32_t arg);

VANTL_API void tree_init(prefix_tree *tree, int32_t elemSize);
/* From now on the slots whose route is the last a lookup finds carry that
 * element's forwarding word in `next`: 0x40000000 | (1 + its 32-bit word at
 * valueOffset), when its word at kindOffset equals `kind` (kindOffset < 0:
 * always) and the value lies in 0 .. 0x3ffffffe. Call it on an empty tree,
 * right after tree_init; the packet path's route trees carry their routes'
 * neighbours this way. */
VANTL_API void tree_forwardWord(prefix_tree *tree, int32_t valueOffset, int32_t kindOffset,
                                int32_t kind);
VANTL_API void tree_deinit(prefix_tree *tree);
VANTL_API void tree_add(prefix_tree *tree, const void *element);
VANTL_API void tree_del(prefix_tree *tree, const void *key);
VANTL_API void *tree_lpm(prefix_tree *tree, const void *key);
VANTL_API void tree_cache(prefix_node *node);
VANTL_API void tree_cacheNode(prefix_node **array, prefix_node *node, void *best, int32_t lo, int32_t hi);
VANTL_API void tree_walk(prefix_tree *tree, table_walk_cb callback, int32_t arg);
VANTL_API void tree_walkNode(prefix_node *node, table_walk_cb callback, int32_t arg);

/* Threads other than the library's own (packet threads inside
 * processDataPacket, the reporter, the console) that look up tables or trees
 * directly bracket their lookups with these: memory a change unpublished is
 * freed only once every such section that began before has ended.
 * beginTableRead returns what endTableRead takes (0 inside a section already). */
VANTL_API int beginTableRead(void);
VANTL_API void endTableRead(int entered);

/* ---- counters and per-thread context ---------------------------------- */

typedef struct iface_stat {
    uint64_t byteRx, packRx;
    uint64_t byteTx, packTx;
    uint64_t byteDr, packDr;
    uint64_t byteMpls, packMpls;
    uint64_t byteVlan, packVlan;
    uint64_t byteIpv4, packIpv4;
    uint64_t byteIpv6, packIpv6;
    uint64_t bytePppoe, packPppoe;
    uint64_t byteBridge, packBridge;
    uint64_t bytePolka, packPolka;
    uint64_t byteNsh, packNsh;
} iface_stat;

/* OpenSSL types by their struct tags, so that this header needs no OpenSSL. */
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;
struct evp_cipher_st;
struct evp_md_st;

typedef struct packet_context {
    iface_stat *stat;           /* ingress port's counters */
    uint32_t hash;              /* flow hash, 0 at each ingress frame */
    int32_t sgt;                /* security group tag; negative bypasses the output stage */
    unsigned char *buf[5];      /* buf[4] holds the frame; buf[0..3] are spares */
    unsigned char *macs;        /* 512-byte side buffer, first 12 bytes: MAC pair to write */
    void *handle[6];            /* host handles of buf[0..4] and macs */
    void *hostArg;              /* passed to every allocPack of this context */
    struct evp_cipher_ctx_st *cipher;
    struct evp_md_ctx_st *digest;
} packet_context;

/* ---- exported objects ------------------------------------------------- */

extern VANTL_API int32_t dataPorts;
extern VANTL_API int32_t cpuPort;
extern VANTL_API char *ifaceName[VANTL_MAX_PORTS];
extern VANTL_API iface_stat *ifaceStat[VANTL_MAX_PORTS];
extern VANTL_API int32_t dropStat[VANTL_DROP_SITES];
extern VANTL_API int32_t punts;
extern VANTL_API int32_t printCmds;
extern VANTL_API char portStatsBuf[VANTL_STATS_BUF];
extern VANTL_API int32_t portStatsLen;
extern VANTL_API int32_t commandSock;
extern VANTL_API FILE *commandRx;
extern VANTL_API FILE *commandTx;
extern VANTL_API void *commandScar;

extern VANTL_API sorted_table polkaPoly_table;
extern VANTL_API sorted_table mpolkaPoly_table;
extern VANTL_API sorted_table nsh_table;
extern VANTL_API sorted_table mpls_table;
extern VANTL_API sorted_table port2vrf_table;
extern VANTL_API sorted_table vrf2rib4_table;
extern VANTL_API sorted_table vrf2rib6_table;
extern VANTL_API sorted_table neigh_table;
extern VANTL_API sorted_table vlanin_table;
extern VANTL_API sorted_table vlanout_table;
extern VANTL_API sorted_table bridge_table;
extern VANTL_API sorted_table bundle_table;
extern VANTL_API sorted_table pppoe_table;
extern VANTL_API sorted_table policer_table;

/* ---- functions for the host ------------------------------------------- */

VANTL_API int initTables(void);
VANTL_API void initIface(int32_t port, const char *name);
VANTL_API int initContext(packet_context *ctx);
VANTL_API int refillContext(packet_context *ctx);
VANTL_API int shiftContext(packet_context *dst, packet_context *src);
VANTL_API void unshiftContext(packet_context *shifted, packet_context *orig);
VANTL_API void processDataPacket(packet_context *ctx, int32_t len, int32_t port);
/* The burst entry: n frames at once. Frame i lies at offset 512 of bufs[i]
 * (its handle handles[i]), lens[i] bytes long, received on data port
 * ports[i]. Each frame comes out as if the host had handed it to
 * processDataPacket in turn (ctx->stat set to ifaceStat[ports[i]], the
 * frame in buf[4], and refillContext afterwards): the same frames leave,
 * with the same counts, punts and drops. The library first looks at all of
 * them (fetching their bytes, looking up their routes one step per frame in
 * turn) so that memory misses of different frames overlap, and adds up the
 * counts of plain routed frames over each group of 32 before adding them to
 * the shared counters: another thread reading a counter in the middle of a
 * burst may find it up to one group behind. On return
 * bufs[i] and handles[i] are null for each buffer handed to the host through
 * sendPack, unchanged otherwise; ctx->buf[4] and ctx->handle[4] are as
 * before the call and ctx->stat is the last frame's. A null bufs[i] is
 * skipped; a frame on a port outside 0 .. dataPorts-1 is left untouched and
 * counted at its drop site. */
VANTL_API void processDataBurst(packet_context *ctx, int32_t n, unsigned char **bufs,
                                void **handles, const int32_t *lens, const int32_t *ports);

VANTL_API int doNegotiate(const char *version);
VANTL_API VANTL_NORETURN void doSockLoop(void);
VANTL_API VANTL_NORETURN void doStatLoop(void);
VANTL_API VANTL_NORETURN void doMainLoop(void);
VANTL_API int doOneCommand(packet_context *ctx, unsigned char *line);

/* ---- host callbacks: defined by the host program ---------------------- */

int sendPack(void *handle, unsigned char *data, int32_t length, int32_t port);
int allocPack(void **handleSlot, unsigned char **bufferSlot, int32_t size, void *hostArg);
int setMtu(int32_t port, int32_t mtu);
int setState(int32_t port, int32_t state);
int getState(int32_t port);
int getStats(int32_t port, char *buffer, const char *prefix, int32_t *length);
int getXcvrs(int32_t port, char *buffer, const char *prefix, int32_t *length);

#ifdef __cplusplus
}
#endif

#include "vantl/forward.h"
#include "vantl/control.h"
#include "vantl/policy.h"
#include "vantl/switching.h"
#include "vantl/tunnels.h"

#endif
