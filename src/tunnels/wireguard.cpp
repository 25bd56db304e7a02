// WireGuard transport: the encapsulation of neighbour kind 8, the
// decapsulation of entry kind 9 and the "wireguard4", "wireguard6" commands.
// The handshake is the control plane's: every other message (types 1 to 3)
// is punted to it unchanged, and it installs the keys the handshake gave.
//
// A transport data message: type 4, three zero bytes, the receiver index,
// the 64-bit counter (least significant byte first), the inner packet with
// zero padding to a multiple of 16, encrypted with ChaCha20-Poly1305 under a
// nonce of 4 zero bytes and the counter, then the tag.
//
// The counter starts at 0 and counts on through all 64 bits (a 32-bit count
// that wrapped would repeat nonces under the same key); at the protocol's
// limit, 2^64 - 2^13 - 1, the tunnel stops sending until new keys come. A
// command that installs the very same sending key and index again goes on
// counting.
// Receivers keep a sliding window over the counters of authentic messages.
#include "tunnels/wireguard.h"

#include <cstring>
#include <openssl/evp.h>
#include <utility>

#include "tunnels/keyed.h"
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr int32_t kHeader = 16, kTag = 16, kPadding = 16, kKeyBytes = 32;
constexpr int32_t kSmallest = kHeader + kTag; // a keepalive: no packet at all
constexpr uint32_t kTransportData = 4;
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

uint32_t getLe32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t getLe64(const unsigned char *p) {
    return uint64_t(getLe32(p)) | uint64_t(getLe32(p + 4)) << 32;
}
void putLe64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// The cipher, fetched once from its provider.
const EVP_CIPHER *chacha20Poly1305() {
    static EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched;
}

} // namespace

bool wireguardPush(Frame &f, neigh_entry &n) {
    KeyState *k = loadPtr(n.tunnel.keys.prepared);
    if (k == nullptr) return failOut(Drop::wireguard_tx_no_keys);
    uint64_t counter = takeNumber(k->counters->numbers);
    if (counter >= kRejectAfterMessages) return failOut(Drop::wireguard_tx_counter_exhausted);
    int32_t payload = f.start + 2;
    int32_t len = f.limit() - payload;
    int32_t pad = kPadding - len % kPadding;
    if (!claimTail(f.buf, f.limit(), pad + kTag)) return failOut(Drop::wireguard_tx_no_tailroom);
    std::memset(f.buf + f.limit(), 0, size_t(pad));
    f.end += pad + kTag;
    Outer o = outerOf(n);
    if (!outerFits(f, o, kHeader - 2 + kUdpHeader, Drop::wireguard_tx_no_headroom)) return false;
    unsigned char *msg = f.buf + payload - kHeader;
    put32(msg, kTransportData << 24);
    put32(msg + 4, k->session);
    putLe64(msg + 8, counter);
    unsigned char nonce[12] = {};
    std::memcpy(nonce + 4, msg + 8, 8);
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr || !setIv(c, nonce)) return failOut(Drop::wireguard_tx_cipher_init);
    unsigned char *data = f.buf + payload;
    int32_t text = len + pad;
    if (!cryptInPlace(c, data, text)) return failOut(Drop::wireguard_tx_encrypt);
    int outl = 0;
    if (EVP_CipherFinal_ex(c, data + text, &outl) != 1 || outl != 0)
        return failOut(Drop::wireguard_tx_final);
    if (EVP_CIPHER_CTX_ctrl(c, kGetTag, kTag, data + text) != 1)
        return failOut(Drop::wireguard_tx_get_tag);
    f.start = payload - kHeader;
    pushOuterUdp(f, o);
    pushOuterIp(f, o, kUdpProtocol);
    return true;
}

namespace {

Next dropReplay(Frame &f, Replay r) {
    return drop(f, r == Replay::seen ? Drop::wireguard_rx_replayed
                                     : Drop::wireguard_rx_outside_window);
}

} // namespace

Next wireguardInput(Frame &f, const TunnelHit &t) {
    int32_t m = f.l4 + kUdpHeader;
    if (!f.has(m, 4)) return drop(f, Drop::wireguard_rx_too_short);
    unsigned char *msg = f.buf + m;
    // The handshake messages (and anything else) are the control plane's.
    if (getLe32(msg) != kTransportData) return punt(f, Drop::wireguard_rx_handshake);
    KeyState *k = t.keys;
    if (k == nullptr) return drop(f, Drop::wireguard_rx_no_keys);
    int32_t len = f.limit() - m;
    if (len < kSmallest) return drop(f, Drop::wireguard_rx_too_short);
    uint64_t counter = getLe64(msg + 8);
    Replay r = k->window.check(counter);
    if (r != Replay::fresh) return dropReplay(f, r);
    // The nonce in place: 4 zero bytes over the receiver index, then the counter.
    std::memset(msg + 4, 0, 4);
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr || !setIv(c, msg + 4)) return drop(f, Drop::wireguard_rx_cipher_init);
    unsigned char *data = msg + kHeader;
    int32_t text = len - kSmallest;
    if (!cryptInPlace(c, data, text)) return drop(f, Drop::wireguard_rx_decrypt);
    if (EVP_CIPHER_CTX_ctrl(c, kSetTag, kTag, data + text) != 1)
        return drop(f, Drop::wireguard_rx_set_tag);
    unsigned char none[kTag];
    int outl = 0;
    if (EVP_CipherFinal_ex(c, none, &outl) != 1) return drop(f, Drop::wireguard_rx_tag_check);
    r = k->window.accept(counter);
    if (r != Replay::fresh) return dropReplay(f, r);
    if (text == 0) return drop(f, Drop::wireguard_rx_keepalive);
    int32_t ethertype = ethertypeOfIpVersion(data[0]);
    if (ethertype < 0) return drop(f, Drop::wireguard_rx_not_ip);
    return reenterDecrypted(f, t.port, m + kHeader, f.limit() - kTag, ethertype);
}

// ---- the "wireguard4" and "wireguard6" commands ------------------------------------------

namespace {

// Tokens after the common ones (kPointToPoint): 10 local UDP port, 11 the
// peer's, 12 the peer's receiver index, 13 the sending key, 14 the receiving key.
enum : int { kLocalPort = 10, kPeerPort = 11, kIndex = 12, kSendKey = 13, kReceiveKey = 14 };

const char *invalidWireguard(const Command &cmd) {
    if (chacha20Poly1305() == nullptr) return "ChaCha20-Poly1305 unavailable";
    if (const char *why = invalidKeyText(cmd, {kSendKey, kReceiveKey})) return why;
    for (int i : {kSendKey, kReceiveKey}) {
        if (std::strlen(cmd.str(i)) != 2 * kKeyBytes) return "a key that is not 32 bytes";
    }
    return nullptr;
}

void readKeys(const Command &cmd, tunnel_keys &k, int token) {
    k.encrAlg = EVP_chacha20_poly1305();
    k.encrBlkLen = kPadding;
    k.encrTagLen = kTag;
    readKey(cmd, token, k.encrKeyDat, k.encrKeyLen);
}

KeyState *stateOf(const tunnel_keys &keys, int enc) {
    KeyState *k = newKeyState(keys, enc);
    k->cipher = chacha20Poly1305();
    return k;
}

template <class Read> int wireguardCommand(const Command &cmd, Read read) {
    auto h = read(cmd, kPointToPoint, NEIGH_WIREGUARD, TUN_WIREGUARD);
    udpPorts(h, cmd.num(kLocalPort), cmd.num(kPeerPort));
    return installKeyed(cmd, h, kUdpProtocol, invalidWireguard(cmd), [&](auto &h) {
        h.neigh.session = cmd.num(kIndex);
        readKeys(cmd, h.neigh.tunnel.keys, kSendKey);
        readKeys(cmd, h.entry.keys, kReceiveKey);
        KeyState *tx = stateOf(h.neigh.tunnel.keys, 1);
        tx->session = uint32_t(h.neigh.session);
        takeCounters(*tx, replacedStates(h, kUdpProtocol).tx, 0, 0);
        return std::pair{tx, stateOf(h.entry.keys, 0)};
    });
}

} // namespace

int wireguard4Cmd(packet_context *, Command &cmd) { return wireguardCommand(cmd, readTunnel4); }
int wireguard6Cmd(packet_context *, Command &cmd) { return wireguardCommand(cmd, readTunnel6); }

} // namespace vantl
