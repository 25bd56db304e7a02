/* vantl public interface: tunnels. Included by vantl/vantl.h. */
#ifndef VANTL_TUNNELS_H
#define VANTL_TUNNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tunnel records ------------------------------------------------------ */
/* Before vantl.h: the neighbour record of vantl/forward.h holds the tunnel
 * group by value, whichever header a program includes first. */

/* Neighbour encapsulation kinds of the IP tunnels (neigh_entry.cmd). */
enum { NEIGH_GRE = 3, NEIGH_IPIP = 5 };
/* ... of the UDP and PPP tunnels, and of the PPPoE sessions. */
enum { NEIGH_L2TP = 4, NEIGH_AMT = 9, NEIGH_GTP = 10, NEIGH_L3TP = 11, NEIGH_TMUX = 12 };
enum { NEIGH_PPPOE = 2, NEIGH_PPPWHE = 15 };
/* ... of the keyed tunnels. */
enum { NEIGH_ESP = 6, NEIGH_OPENVPN = 7, NEIGH_WIREGUARD = 8 };

struct evp_cipher_st;
struct evp_md_st;
struct key_state; /* the library's own: what a command prepared from the keys */

/* One direction of a keyed tunnel (ESP, OpenVPN, WireGuard) as its command
 * gave it: the neighbour holds the transmit direction, the tunnel entry the
 * receive direction. hashKeyDat holds the prepared HMAC key (the inner pad
 * block, then the outer one; hashKeyLen is the digest's block length). The
 * packet path reads only `prepared`, which the command builds from the rest
 * and replaces whole: sequence numbers, nonce counters and the replay window
 * live there, outside the tables that copy records. */
typedef struct tunnel_keys {
    const struct evp_cipher_st *encrAlg;
    const struct evp_md_st *hashAlg;
    int32_t encrKeyLen, hashKeyLen;
    int32_t encrBlkLen; /* padding modulus, and the IV length of the block-cipher modes */
    int32_t encrTagLen; /* AEAD tag length */
    int32_t hashOutLen; /* HMAC bytes carried; 0 none */
    unsigned char encrKeyDat[384];
    unsigned char hashKeyDat[384];
    struct key_state *prepared;
} tunnel_keys;

/* The tunnel group of a neighbour (neigh_entry.tunnel): the outer header.
 * Addresses are host-order words, most significant first; IPv4 uses word 0. */
typedef struct neigh_tunnel {
    uint32_t src[4];
    uint32_t dst[4];
    int32_t sport, dport; /* outer UDP ports (UDP kinds) */
    uint32_t seqTx;   /* first transmit sequence number (keyed kinds; counted in keys.prepared) */
    tunnel_keys keys; /* the transmit direction (keyed kinds) */
} neigh_tunnel;

/* Decapsulation kinds (tun4_entry.cmd / tun6_entry.cmd). */
enum { TUN_GRE = 1, TUN_IPIP = 4 };
enum { TUN_L2TP = 2, TUN_AMT = 10, TUN_GTP = 11, TUN_L3TP = 12, TUN_TMUX = 13 };
/* ... of the bridge tunnels: the carried Ethernet frame enters the bridge of
 * the entry's port (VXLAN, EtherIP, Ethernet in UDP, EoIP, Ethernet over IP). */
enum { TUN_VXLAN = 3, TUN_ETHERIP = 5, TUN_PCKOUDP = 6, TUN_EOIP = 14, TUN_SRETH = 15 };
/* ... of the keyed tunnels. */
enum { TUN_ESP = 7, TUN_OPENVPN = 8, TUN_WIREGUARD = 9 };

/* Tunnel endpoint, element of an IPv4 VRF's `tun` table. The key is the
 * arriving packet's (source port, destination port, source, destination,
 * protocol): the remote end's port and address first, then the local ones. */
typedef struct tun4_entry {
    uint32_t sport, dport;
    uint32_t src, dst;
    uint32_t proto;
    int32_t cmd;
    uint64_t pack, byte; /* packets and bytes decapsulated */
    int32_t port;        /* the tunnel's interface: where the inner packet re-enters */
    int32_t neighbor;    /* the tunnel's neighbour, for the counter report */
    tunnel_keys keys;    /* the receive direction (keyed kinds) */
} tun4_entry;

/* The same for an IPv6 VRF: an 11-word key. */
typedef struct tun6_entry {
    uint32_t sport, dport;
    uint32_t src[4], dst[4];
    uint32_t proto;
    int32_t cmd;
    uint64_t pack, byte;
    int32_t port;
    int32_t neighbor;
    tunnel_keys keys;
} tun6_entry;

/* PPPoE session, element of pppoe_table (key: port, session). */
typedef struct pppoe_entry {
    int32_t port;        /* where the session's frames arrive (port or pseudowire interface) */
    int32_t session;     /* PPPoE session id */
    int32_t aclport;     /* the session's interface: where the inner packets re-enter */
    int32_t neighbor;    /* the session's neighbour, for the counter report */
    uint64_t pack, byte; /* frames and bytes received in the session */
} pppoe_entry;

#ifdef __cplusplus
}
#endif

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tunnel reports ------------------------------------------------------ */

/* "tunnel4_cnt" / "tunnel6_cnt" of one tunnel entry of `vrf`, then its
 * "counter" line when its neighbour exists. */
VANTL_API void doStatRound_tun4(void *entry, int32_t vrf);
VANTL_API void doStatRound_tun6(void *entry, int32_t vrf);

/* ---- PPPoE sessions ------------------------------------------------------ */

/* The "counter" line of a pppoe_entry's interface when its neighbour exists. */
VANTL_API void doStatRound_pppoe(void *entry, int32_t arg);
/* The console row of a pppoe_entry: session, port, aclport, neighbor. */
VANTL_API void doConsoleCommand_pppoe(void *entry, int32_t arg);

/* ---- cipher and digest selection, keys, HMAC --------------------------- */

/* The EVP cipher named by a short word ("aes128gcm"), null for an unknown word. */
VANTL_API const struct evp_cipher_st *getEncrAlg(const char *name);
/* The EVP digest named by a short word ("sha256"), null for an unknown word. */
VANTL_API const struct evp_md_st *getHashAlg(const char *name);
/* Hexadecimal pairs to bytes; the number of bytes written, (strlen + 1) / 2. */
VANTL_API int32_t str2key(const char *text, unsigned char *out);
/* Prepares a raw HMAC key of *len bytes in place: the inner pad block, then
 * the outer one; *len becomes the digest's block length. */
VANTL_API void myHmacSetup(const struct evp_md_st *md, unsigned char *key, int32_t *len);
/* Starts an HMAC with a prepared key of block length len: 1 success, 0 failure. */
VANTL_API int myHmacInit(struct evp_md_ctx_st *ctx, const struct evp_md_st *md,
                         const unsigned char *key, int32_t len);
/* Finishes it, writing the full digest to out: 1 success, 0 failure. */
VANTL_API int myHmacEnd(struct evp_md_ctx_st *ctx, const struct evp_md_st *md,
                        const unsigned char *key, int32_t len, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
