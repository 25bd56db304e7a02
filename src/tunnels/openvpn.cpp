// The OpenVPN data channel in its static-key form: the encapsulation of
// neighbour kind 7, the decapsulation of entry kind 8 and the "openvpn4",
// "openvpn6" commands.
//
// A UDP datagram: the HMAC over everything behind it, a random IV, then the
// block-cipher encryption of the packet id (the id, then a second word the
// receiver takes for a time), the IP packet and PKCS#7 padding. No opcode
// or compression byte precedes the packet. Ids start at 1 (receivers drop
// id 0 as a replay), stop at 2^32 - 1, and go on when a command installs the
// same keys and second word again (the peer drops ids it has seen).
//
// Received datagrams are authenticated before anything is decrypted. The
// receiver follows the sender's (id, time) pairs as OpenVPN does: a time
// word smaller than the last one seen is refused, a larger one starts a new
// window (the sender restarted), and within one time the ids pass a sliding
// window.
#include "tunnels/openvpn.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utility>

#include "tunnels/keyed.h"
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr int32_t kPacketId = 8;
constexpr uint64_t kLastId = 0xffffffff;

constexpr HmacSites kTxHmac{Drop::openvpn_tx_hmac_init, Drop::openvpn_tx_hmac_update,
                            Drop::openvpn_tx_hmac_final};
constexpr HmacSites kRxHmac{Drop::openvpn_rx_hmac_init, Drop::openvpn_rx_hmac_update,
                            Drop::openvpn_rx_hmac_final};

} // namespace

bool openvpnPush(Frame &f, neigh_entry &n) {
    KeyState *k = loadPtr(n.tunnel.keys.prepared);
    if (k == nullptr) return failOut(Drop::openvpn_tx_no_keys);
    uint64_t id = takeNumber(k->counters->numbers);
    if (id > kLastId) return failOut(Drop::openvpn_tx_id_exhausted);
    // The packet id ends where the payload begins, over its ethertype field.
    int32_t plain = f.start + 2 - kPacketId;
    int32_t len = f.limit() - plain;
    int32_t pad = k->blk - len % k->blk;
    if (!claimTail(f.buf, f.limit(), pad)) return failOut(Drop::openvpn_tx_no_tailroom);
    std::memset(f.buf + f.limit(), pad, size_t(pad));
    f.end += pad;
    Outer o = outerOf(n);
    int32_t front = kPacketId - 2 + k->blk + k->icv + kUdpHeader;
    if (!outerFits(f, o, front, Drop::openvpn_tx_no_headroom)) return false;
    unsigned char *text = f.buf + plain;
    put32(text, uint32_t(id));
    put32(text + 4, k->session);
    unsigned char *iv = text - k->blk;
    if (!unpredictableBytes(iv, k->blk)) return failOut(Drop::openvpn_tx_random);
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr || !setIv(c, iv)) return failOut(Drop::openvpn_tx_cipher_init);
    if (!cryptInPlace(c, text, len + pad)) return failOut(Drop::openvpn_tx_encrypt);
    if (k->icv > 0) {
        unsigned char digest[kMaxDigest];
        Drop failed{};
        size_t covered = size_t(k->blk + len + pad);
        if (!computeHmac(k->hmac, f.ctx->digest, {{iv, covered}}, digest, kTxHmac, failed))
            return failOut(failed);
        std::memcpy(iv - k->icv, digest, size_t(k->icv));
    }
    f.start = plain - k->blk - k->icv;
    pushOuterUdp(f, o);
    pushOuterIp(f, o, kUdpProtocol);
    return true;
}

namespace {

// The epoch of a received time word. The last time seen and its epoch are
// one word (time << 32 | epoch): a later time starts the next epoch, whose
// packet numbers (epoch << 32 | id) lie beyond every earlier one, so the
// window starts afresh; an earlier time is refused.
bool epochOf(KeyState &k, uint32_t time, uint64_t &epoch) {
    std::atomic_ref<uint64_t> word(k.epoch);
    uint64_t v = word.load(std::memory_order_acquire);
    for (;;) {
        uint32_t last = uint32_t(v >> 32), n = uint32_t(v);
        if (time == last) {
            epoch = n;
            return true;
        }
        if (time < last) return false;
        if (word.compare_exchange_weak(v, uint64_t(time) << 32 | (n + 1),
                                       std::memory_order_acq_rel)) {
            epoch = n + 1;
            return true;
        }
    }
}

Next dropReplay(Frame &f, Replay r) {
    return drop(f, r == Replay::seen ? Drop::openvpn_rx_replayed : Drop::openvpn_rx_outside_window);
}

} // namespace

Next openvpnInput(Frame &f, const TunnelHit &t) {
    KeyState *k = t.keys;
    if (k == nullptr) return drop(f, Drop::openvpn_rx_no_keys);
    int32_t h = f.l4 + kUdpHeader;
    int32_t text = f.limit() - h - k->icv - k->blk; // the ciphertext
    if (text <= 0) return drop(f, Drop::openvpn_rx_short);
    if (text % k->cipherBlock != 0) return drop(f, Drop::openvpn_rx_misaligned);
    unsigned char *iv = f.buf + h + k->icv;
    unsigned char *data = iv + k->blk;
    if (k->icv > 0) {
        unsigned char digest[kMaxDigest];
        Drop failed{};
        if (!computeHmac(k->hmac, f.ctx->digest, {{iv, size_t(k->blk + text)}}, digest, kRxHmac,
                         failed))
            return drop(f, failed);
        if (CRYPTO_memcmp(digest, f.buf + h, size_t(k->icv)) != 0)
            return drop(f, Drop::openvpn_rx_hmac_mismatch);
    }
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr || !setIv(c, iv)) return drop(f, Drop::openvpn_rx_cipher_init);
    if (!cryptInPlace(c, data, text)) return drop(f, Drop::openvpn_rx_decrypt);
    int32_t pad = data[text - 1];
    if (pad < 1 || pad > k->blk || pad > text - kPacketId)
        return drop(f, Drop::openvpn_rx_pad_invalid);
    uint32_t id = get32(data);
    uint64_t epoch = 0;
    if (!epochOf(*k, get32(data + 4), epoch)) return drop(f, Drop::openvpn_rx_time_behind);
    Replay r = id == 0 ? Replay::outside : k->window.accept(epoch << 32 | id);
    if (r != Replay::fresh) return dropReplay(f, r);
    int32_t len = text - kPacketId - pad;
    int32_t ethertype = len > 0 ? ethertypeOfIpVersion(data[kPacketId]) : -1;
    if (ethertype < 0) return drop(f, Drop::openvpn_rx_not_ip);
    int32_t payload = int32_t(data - f.buf) + kPacketId;
    return reenterDecrypted(f, t.port, payload, payload + len, ethertype);
}

// ---- the "openvpn4" and "openvpn6" commands ---------------------------------------------

namespace {

// Tokens after the common ones (kPointToPoint): 10 local UDP port, 11 the
// peer's, 12 the second packet-id word, 13 block length (the IV's too), 14
// HMAC length, 15 cipher, 16 digest, 17 the cipher key and 18 the HMAC key,
// both directions.
enum : int {
    kLocalPort = 10,
    kPeerPort = 11,
    kSecondWord = 12,
    kBlock = 13,
    kHmacLen = 14,
    kCipher = 15,
    kDigest = 16,
    kKey = 17,
    kHmacKey = 18
};

const char *invalidOpenvpn(const Command &cmd, const EVP_CIPHER *alg, const EVP_MD *md) {
    if (const char *why = invalidKeyText(cmd, {kKey, kHmacKey})) return why;
    if (const char *why = invalidBlockMode(alg, cmd.num(kBlock))) return why;
    if (const char *why = invalidHmacLength(md, cmd.num(kHmacLen))) return why;
    return invalidKeyLength(alg, int32_t(std::strlen(cmd.str(kKey)) / 2));
}

void readKeys(const Command &cmd, tunnel_keys &k, const EVP_CIPHER *alg, const EVP_MD *md) {
    k.encrAlg = alg;
    k.hashAlg = md;
    k.encrBlkLen = cmd.num(kBlock);
    k.hashOutLen = cmd.num(kHmacLen);
    readKey(cmd, kKey, k.encrKeyDat, k.encrKeyLen);
    readHmacKey(cmd, kHmacKey, md, k.hashKeyDat, k.hashKeyLen);
}

template <class Read> int openvpnCommand(const Command &cmd, Read read) {
    // An unknown cipher or digest: nothing changes, not even on "del".
    const EVP_CIPHER *alg = getEncrAlg(cmd.str(kCipher));
    const EVP_MD *md = getHashAlg(cmd.str(kDigest));
    if (alg == nullptr || md == nullptr) return 0;
    auto h = read(cmd, kPointToPoint, NEIGH_OPENVPN, TUN_OPENVPN);
    udpPorts(h, cmd.num(kLocalPort), cmd.num(kPeerPort));
    return installKeyed(cmd, h, kUdpProtocol, invalidOpenvpn(cmd, alg, md), [&](auto &h) {
        h.neigh.session = cmd.num(kSecondWord);
        h.neigh.tunnel.seqTx = 1;
        readKeys(cmd, h.neigh.tunnel.keys, alg, md);
        readKeys(cmd, h.entry.keys, alg, md);
        KeyState *tx = newKeyState(h.neigh.tunnel.keys, 1);
        tx->session = uint32_t(h.neigh.session);
        takeCounters(*tx, replacedStates(h, kUdpProtocol).tx, 1, 0);
        return std::pair{tx, newKeyState(h.entry.keys, 0)};
    });
}

} // namespace

int openvpn4Cmd(packet_context *, Command &cmd) { return openvpnCommand(cmd, readTunnel4); }
int openvpn6Cmd(packet_context *, Command &cmd) { return openvpnCommand(cmd, readTunnel6); }

} // namespace vantl
