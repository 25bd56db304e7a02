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

#ifdef __cplusplus
}
#endif

#endif
