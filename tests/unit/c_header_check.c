/* Compiled as C11 with -pedantic: the public headers must be plain C, and the
 * records a host shares with the library must have the layout it expects. */
#include <stddef.h>

#include "vantl/vantl.h"

#define PTR sizeof(void *)

/* sorted_table: elemSize, keyWords, elems, count, capacity. */
_Static_assert(offsetof(sorted_table, elemSize) == 0, "sorted_table.elemSize");
_Static_assert(offsetof(sorted_table, keyWords) == 4, "sorted_table.keyWords");
_Static_assert(offsetof(sorted_table, elems) == 8, "sorted_table.elems");
_Static_assert(offsetof(sorted_table, count) == 8 + PTR, "sorted_table.count");
_Static_assert(offsetof(sorted_table, capacity) == 12 + PTR, "sorted_table.capacity");
_Static_assert(sizeof(sorted_table) == 16 + PTR, "sorted_table size");

/* flow_table: the handle takes a sorted table's place, so the records that
 * embed one (nat, insp4, insp6) keep the layout of every other field. */
_Static_assert(offsetof(flow_table, impl) == 0, "flow_table.impl");
_Static_assert(offsetof(flow_table, count) == PTR + 8, "flow_table.count");
_Static_assert(sizeof(flow_table) == sizeof(sorted_table), "flow_table size");

/* Translation and session records: the key words first, in lookup order. */
_Static_assert(offsetof(nat4_entry, proto) == 16 && offsetof(nat4_entry, newSrc) == 20,
               "nat4_entry key");
_Static_assert(offsetof(nat4_entry, sumAdjL4) == 40 && offsetof(nat4_entry, pack) == 48,
               "nat4_entry fields");
_Static_assert(sizeof(nat4_entry) == 64, "nat4_entry size");
_Static_assert(offsetof(nat6_entry, proto) == 40 && offsetof(nat6_entry, sumAdjL4) == 84,
               "nat6_entry fields");
_Static_assert(offsetof(insp4_entry, proto) == 16 && offsetof(insp4_entry, packRx) == 24,
               "insp4_entry fields");
_Static_assert(offsetof(insp6_entry, proto) == 40 && offsetof(insp6_entry, packRx) == 48,
               "insp6_entry fields");

/* prefix_node: a cache slot, two 32-bit arena indices; the tree record holds
 * the zero-length element, the first cache and the arena base. */
_Static_assert(offsetof(prefix_node, best) == 0, "prefix_node.best");
_Static_assert(offsetof(prefix_node, next) == 4, "prefix_node.next");
_Static_assert(sizeof(prefix_node) == 8, "prefix_node size");
_Static_assert(offsetof(prefix_tree, elemSize) == 0, "prefix_tree.elemSize");
_Static_assert(offsetof(prefix_tree, best) == 8, "prefix_tree.best");
_Static_assert(offsetof(prefix_tree, cache) == 12, "prefix_tree.cache");
_Static_assert(offsetof(prefix_tree, base) == 16, "prefix_tree.base");
_Static_assert(sizeof(prefix_tree) == 48, "prefix_tree size");

/* iface_stat: 22 counters in the order the reporter prints them. */
#define COUNTER(field, index)                                                                      \
    _Static_assert(offsetof(iface_stat, field) == 8 * (index), "iface_stat." #field)
COUNTER(byteRx, 0);
COUNTER(packRx, 1);
COUNTER(byteTx, 2);
COUNTER(packTx, 3);
COUNTER(byteDr, 4);
COUNTER(packDr, 5);
COUNTER(byteMpls, 6);
COUNTER(packMpls, 7);
COUNTER(byteVlan, 8);
COUNTER(packVlan, 9);
COUNTER(byteIpv4, 10);
COUNTER(packIpv4, 11);
COUNTER(byteIpv6, 12);
COUNTER(packIpv6, 13);
COUNTER(bytePppoe, 14);
COUNTER(packPppoe, 15);
COUNTER(byteBridge, 16);
COUNTER(packBridge, 17);
COUNTER(bytePolka, 18);
COUNTER(packPolka, 19);
COUNTER(byteNsh, 20);
COUNTER(packNsh, 21);
_Static_assert(sizeof(iface_stat) == 22 * 8, "iface_stat holds 22 counters");

/* packet_context: stat, hash, sgt, buf[5], macs, handle[6], hostArg, cipher, digest. */
_Static_assert(offsetof(packet_context, stat) == 0, "packet_context.stat");
_Static_assert(offsetof(packet_context, hash) == PTR, "packet_context.hash");
_Static_assert(offsetof(packet_context, sgt) == PTR + 4, "packet_context.sgt");
_Static_assert(offsetof(packet_context, buf) == PTR + 8, "packet_context.buf");
_Static_assert(sizeof(((packet_context *)0)->buf) == 5 * PTR, "packet_context.buf[5]");
_Static_assert(offsetof(packet_context, macs) == 6 * PTR + 8, "packet_context.macs");
_Static_assert(offsetof(packet_context, handle) == 7 * PTR + 8, "packet_context.handle");
_Static_assert(sizeof(((packet_context *)0)->handle) == 6 * PTR, "packet_context.handle[6]");
_Static_assert(offsetof(packet_context, hostArg) == 13 * PTR + 8, "packet_context.hostArg");
_Static_assert(offsetof(packet_context, cipher) == 14 * PTR + 8, "packet_context.cipher");
_Static_assert(offsetof(packet_context, digest) == 15 * PTR + 8, "packet_context.digest");

/* mpls_entry: the label key, action, counters, the action's fields, BIER
 * mask and replication list. */
_Static_assert(offsetof(mpls_entry, label) == 0, "mpls_entry.label");
_Static_assert(offsetof(mpls_entry, cmd) == 4, "mpls_entry.cmd");
_Static_assert(offsetof(mpls_entry, pack) == 8, "mpls_entry.pack");
_Static_assert(offsetof(mpls_entry, byte) == 16, "mpls_entry.byte");
_Static_assert(offsetof(mpls_entry, nexthop) == 24, "mpls_entry.nexthop");
_Static_assert(offsetof(mpls_entry, port) == 28, "mpls_entry.port");
_Static_assert(offsetof(mpls_entry, vrf) == 32, "mpls_entry.vrf");
_Static_assert(offsetof(mpls_entry, ip) == 36, "mpls_entry.ip");
_Static_assert(offsetof(mpls_entry, swap) == 40, "mpls_entry.swap");
_Static_assert(offsetof(mpls_entry, label2) == 44, "mpls_entry.label2");
_Static_assert(offsetof(mpls_entry, mask) == 48, "mpls_entry.mask");
_Static_assert(offsetof(mpls_entry, flood) == 80, "mpls_entry.flood");
_Static_assert(sizeof(mpls_entry) == 80 + sizeof(sorted_table), "mpls_entry size");

/* neigh_entry: the kind-specific groups share the bytes behind the MACs. */
_Static_assert(offsetof(neigh_entry, smac) == 50, "neigh_entry.smac");
_Static_assert(offsetof(neigh_entry, labcnt) == 56, "neigh_entry.labcnt");
_Static_assert(offsetof(neigh_entry, lablist) == 60, "neigh_entry.lablist");
_Static_assert(sizeof(((neigh_entry *)0)->lablist) == 10 * 4, "neigh_entry.lablist[10]");
_Static_assert(offsetof(neigh_entry, pwdmac) == 56, "neigh_entry.pwdmac");
_Static_assert(offsetof(neigh_entry, pwsmac) == 62, "neigh_entry.pwsmac");
_Static_assert(offsetof(neigh_entry, label1) == 68, "neigh_entry.label1");
_Static_assert(offsetof(neigh_entry, label2) == 72, "neigh_entry.label2");

/* The buffer geometry every host relies on. */
_Static_assert(VANTL_HEADROOM == 512 && VANTL_BUFSIZE == 69632 && VANTL_MACS_SIZE == 512,
               "buffer sizes");
_Static_assert(sizeof(ifaceName) / sizeof(ifaceName[0]) == 128, "128 port names");
_Static_assert(sizeof(dropStat) / sizeof(dropStat[0]) == 4096, "4096 drop sites");
_Static_assert(sizeof(portStatsBuf) == 16384, "reply buffer");

/* bridge_entry: the three key words (bridge, MAC bytes 2..5, bytes 0..1)
 * first; flood_entry: kind, target, subkey, then what each kind writes. */
_Static_assert(offsetof(bridge_entry, maclo) == 4 && offsetof(bridge_entry, machi) == 8,
               "bridge_entry key");
_Static_assert(offsetof(bridge_entry, packRx) == 24 && offsetof(bridge_entry, packTx) == 40,
               "bridge_entry counters");
_Static_assert(offsetof(bridge_entry, port) == 56 && offsetof(bridge_entry, label2) == 68,
               "bridge_entry targets");
_Static_assert(offsetof(bridge_entry, vni) == 112 && sizeof(bridge_entry) == 120,
               "bridge_entry tunnel fields");
_Static_assert(offsetof(flood_entry, subkey) == 8 && offsetof(flood_entry, bfir) == 20,
               "flood_entry key and labels");
_Static_assert(offsetof(flood_entry, dmac) == 24 && offsetof(flood_entry, mask) == 36 &&
                   sizeof(flood_entry) == 68,
               "flood_entry MACs and mask");
/* Tunnel entries: the key words first, in the order the lookup builds them. */
_Static_assert(offsetof(tun4_entry, sport) == 0 && offsetof(tun4_entry, dport) == 4 &&
                   offsetof(tun4_entry, src) == 8 && offsetof(tun4_entry, dst) == 12 &&
                   offsetof(tun4_entry, proto) == 16,
               "tun4_entry key: ports, remote, local, protocol");
_Static_assert(offsetof(tun4_entry, cmd) == 20 && offsetof(tun4_entry, pack) == 24,
               "tun4_entry behind its key");
_Static_assert(offsetof(tun6_entry, src) == 8 && offsetof(tun6_entry, dst) == 24 &&
                   offsetof(tun6_entry, proto) == 40 && offsetof(tun6_entry, cmd) == 44,
               "tun6_entry: an 11-word key");
_Static_assert(offsetof(neigh_entry, tunnel) == 56 && offsetof(neigh_tunnel, seqTx) == 40 &&
                   offsetof(neigh_tunnel, keys) == 48,
               "the neighbour's tunnel group after the MAC pair, its keys behind the ports");
/* A keyed direction: selections, lengths, the two key buffers, the prepared state. */
_Static_assert(offsetof(tunnel_keys, encrKeyLen) == 2 * PTR &&
                   offsetof(tunnel_keys, hashOutLen) == 2 * PTR + 16 &&
                   offsetof(tunnel_keys, encrKeyDat) == 2 * PTR + 20 &&
                   offsetof(tunnel_keys, hashKeyDat) == 2 * PTR + 20 + 384 &&
                   offsetof(tunnel_keys, prepared) == 2 * PTR + 20 + 768 + 4,
               "tunnel_keys");

/* Multicast flows: the (group, source) key first, the flood list last. */
_Static_assert(offsetof(mroute4_entry, source) == 4 && offsetof(mroute4_entry, ingress) == 8 &&
                   offsetof(mroute4_entry, local) == 12 && offsetof(mroute4_entry, pack) == 16 &&
                   offsetof(mroute4_entry, flood) == 32,
               "mroute4_entry");
_Static_assert(offsetof(mroute6_entry, source) == 16 && offsetof(mroute6_entry, ingress) == 32 &&
                   offsetof(mroute6_entry, pack) == 40 && offsetof(mroute6_entry, flood) == 56,
               "mroute6_entry: an 8-word key");
/* PolKA: the port's CRC table behind its counters; an index entry is 24 bytes. */
_Static_assert(offsetof(polkaPoly_entry, pack) == 8 && offsetof(polkaPoly_entry, crc) == 24 &&
                   sizeof(polkaPoly_entry) == 24 + 256 * 4,
               "polkaPoly_entry");
_Static_assert(offsetof(polka4_entry, nexthop) == 4 && offsetof(polka4_entry, pack) == 8 &&
                   sizeof(polka4_entry) == 24,
               "polka4_entry");
/* NSH: (sp, si) key, kind, target, VRF, new path, MACs, counters. */
_Static_assert(offsetof(nsh_entry, cmd) == 8 && offsetof(nsh_entry, next) == 20 &&
                   offsetof(nsh_entry, dmac) == 24 && offsetof(nsh_entry, smac) == 30 &&
                   offsetof(nsh_entry, pack) == 40 && sizeof(nsh_entry) == 56,
               "nsh_entry");

/* PPPoE sessions: the key (port, session id) first, the counters 8-aligned. */
_Static_assert(offsetof(pppoe_entry, port) == 0 && offsetof(pppoe_entry, session) == 4 &&
                   offsetof(pppoe_entry, aclport) == 8 && offsetof(pppoe_entry, neighbor) == 12 &&
                   offsetof(pppoe_entry, pack) == 16 && offsetof(pppoe_entry, byte) == 24 &&
                   sizeof(pppoe_entry) == 32,
               "pppoe_entry: key, interface, neighbour, counters");

/* Every callback a host supplies has the exact type the library calls. */
#define HAS_TYPE(fn, type) _Static_assert(_Generic(&fn, type : 1, default : 0), #fn " type")
HAS_TYPE(sendPack, int (*)(void *, unsigned char *, int32_t, int32_t));
HAS_TYPE(allocPack, int (*)(void **, unsigned char **, int32_t, void *));
HAS_TYPE(setMtu, int (*)(int32_t, int32_t));
HAS_TYPE(getState, int (*)(int32_t));
HAS_TYPE(getStats, int (*)(int32_t, char *, const char *, int32_t *));
HAS_TYPE(processDataPacket, void (*)(packet_context *, int32_t, int32_t));
HAS_TYPE(table_find, int (*)(sorted_table *, const void *));
HAS_TYPE(doFlood, void (*)(packet_context *, sorted_table *, int32_t, int32_t, int32_t, int32_t));
HAS_TYPE(crc16mktab, void (*)(uint32_t *, uint32_t));

int main(void) {
    packet_context ctx = {0};
    port2vrf_entry rec = {0};
    (void)ctx;
    (void)rec;
    return 0;
}
