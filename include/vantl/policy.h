/* vantl public interface: access lists, policers and per-port options.
 * Included by vantl/vantl.h. */
#ifndef VANTL_POLICY_H
#define VANTL_POLICY_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rule actions. */
enum { ACL_PERMIT = 0, ACL_DENY = 1, ACL_PUNT = 2 };

/* Access-list rule, element of every rule list (key: seq). */
typedef struct acl4_entry {
    int32_t seq;
    int32_t act;
    uint64_t pack, byte;
    int32_t cmd, vrf, nexthop, label;
    uint32_t src, srcMsk;
    uint32_t dst, dstMsk;
    uint32_t proto, protoMsk;
    uint32_t sport, sportMsk;
    uint32_t dport, dportMsk;
    uint32_t tos, tosMsk;
    uint32_t flow, flowMsk;
    uint32_t sgt, sgtMsk;
} acl4_entry;

typedef struct acl6_entry {
    int32_t seq;
    int32_t act;
    uint64_t pack, byte;
    int32_t cmd, vrf, nexthop, label;
    uint32_t src[4], srcMsk[4];
    uint32_t dst[4], dstMsk[4];
    uint32_t proto, protoMsk;
    uint32_t sport, sportMsk;
    uint32_t dport, dportMsk;
    uint32_t tos, tosMsk;
    uint32_t flow, flowMsk;
    uint32_t sgt, sgtMsk;
} acl6_entry;

/* Policy routing actions (acl4_entry.cmd / acl6_entry.cmd of a pbracl rule). */
enum { PBR_NORMAL = 1, PBR_VRF = 2, PBR_HOP = 3, PBR_LABEL = 4 };

/* Per-packet match keys, built once by the IPv4/IPv6 paths. */
typedef struct acl_key4 {
    uint32_t src, dst;
    uint32_t proto, sport, dport, tos, flow, sgt;
} acl_key4;

typedef struct acl_key6 {
    uint32_t src[4], dst[4];
    uint32_t proto, sport, dport, tos, flow, sgt;
} acl_key6;

/* Policer kinds (policer_entry.dir). */
enum {
    POLICER_INQOS = 1,
    POLICER_OUTQOS = 2,
    POLICER_FLOWSPEC4 = 3,
    POLICER_FLOWSPEC6 = 4,
    POLICER_RATEIN = 5,
    POLICER_RATEOUT = 6
};

/* Policer, element of policer_table (key: vrf, dir, meter). */
typedef struct policer_entry {
    int32_t vrf;
    int32_t dir;
    int32_t meter;
    int64_t rate;   /* budget per 100 ms, bytes */
    int64_t tokens; /* left in the current cycle; may go negative */
} policer_entry;

/* NAT translation, element of a VRF's `nat` table (key: the untranslated
 * sport, dport, src, dst, proto). Ports and the ICMP identifier (dport) as
 * numbers, addresses in host order. sumAdjIp and sumAdjL4 are the checksum
 * adjustments of the translation, computed when it is installed. */
typedef struct nat4_entry {
    uint32_t sport, dport;
    uint32_t src, dst;
    uint32_t proto;
    uint32_t newSrc, newDst;
    uint32_t newSport, newDport;
    uint32_t sumAdjIp, sumAdjL4;
    uint64_t pack, byte; /* translated packets and their frame bytes */
} nat4_entry;

typedef struct nat6_entry {
    uint32_t sport, dport;
    uint32_t src[4], dst[4];
    uint32_t proto;
    uint32_t newSrc[4], newDst[4];
    uint32_t newSport, newDport;
    uint32_t sumAdjL4;
    uint64_t pack, byte;
} nat6_entry;

/* Stateful-inspection session, element of a port's `insp4`/`insp6` (key: the
 * peer's port, the local port, the peer's address, the local address, the
 * protocol). Received packets find it with their own five-tuple, sent ones
 * with the reversed five-tuple. Byte counters count frame lengths. */
typedef struct insp4_entry {
    uint32_t sport, dport;
    uint32_t src, dst;
    uint32_t proto;
    uint64_t packRx, byteRx;
    uint64_t packTx, byteTx;
} insp4_entry;

typedef struct insp6_entry {
    uint32_t sport, dport;
    uint32_t src[4], dst[4];
    uint32_t proto;
    uint64_t packRx, byteRx;
    uint64_t packTx, byteTx;
} insp6_entry;

/* ---- access lists --------------------------------------------------- */

/* 0 when the packet key matches the rule, 1 otherwise. */
typedef int (*acl_matcher_fn)(const void *key, const void *rule);

/* Fill a zeroed rule from command tokens; tokens[0] is the caller's base
 * token, so tokens[2] is the sequence number, tokens[3] the action, ... */
VANTL_API void readAcl4(acl4_entry *rule, char **tokens);
VANTL_API void readAcl6(acl6_entry *rule, char **tokens);
/* "permit" 0, "punt" 2, any other word 1 (deny). */
VANTL_API int readAclMod(const char *word);
VANTL_API int acl4_matcher(const void *key, const void *rule);
VANTL_API int acl6_matcher(const void *key, const void *rule);
/* First match in ascending sequence order: counts the rule (1 packet and
 * `length` bytes) and returns its action; 1 (deny) when nothing matches. */
VANTL_API int apply_acl(sorted_table *list, const void *key, acl_matcher_fn matcher, int32_t length);
/* The same walk, returning the counted rule, or null. */
VANTL_API void *search_ace(sorted_table *list, const void *key, acl_matcher_fn matcher,
                           int32_t length);
/* Create an empty list (capacity one) when the list has no storage yet. */
VANTL_API void acl4init(sorted_table *list);
VANTL_API void acl6init(sorted_table *list);

/* ---- policers and options ------------------------------------------ */

/* Budget per 100 ms of `bytes` every `interval` ms: bytes * 100 / interval in
 * double, rounded to float, truncated (saturated at the 64-bit range).
 * 0 and the rate in *rate; 1 when the interval is 0 or the quotient is not a
 * number (*rate untouched). */
VANTL_API int readRate(const char *bytes, const char *interval, int64_t *rate);
/* Clamps the MSS option of the TCP header at `offset` to `mss`, keeping the
 * TCP checksum valid; reads and writes only below `limit` (one past the
 * frame's last byte). 1 when the option was changed, else 0. */
VANTL_API int adjustMss(unsigned char *buffer, int32_t offset, int32_t mss, int32_t limit);

/* ---- report lines ------------------------------------------------- */

/* "nattrns4_cnt"/"nattrns6_cnt" line of a translation with its VRF number. */
VANTL_API void doStatRound_nat4(void *entry, int32_t vrf);
VANTL_API void doStatRound_nat6(void *entry, int32_t vrf);
/* "inspect4_cnt"/"inspect6_cnt" line of a session with its port number. */
VANTL_API void doStatRound_insp4(void *entry, int32_t port);
VANTL_API void doStatRound_insp6(void *entry, int32_t port);

#ifdef __cplusplus
}
#endif

#endif
