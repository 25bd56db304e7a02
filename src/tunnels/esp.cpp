// IPsec ESP in tunnel mode (RFC 4303): the encapsulation of neighbour kind
// 6, the decapsulation of entry kind 7 and the "ipsec4", "ipsec6" commands.
//
// SPI, sequence number, IV, the encrypted payload with its padding, pad
// length and next header, then the AEAD tag (AES-GCM, RFC 4106: a 4-byte
// salt and an 8-byte explicit IV form the nonce, SPI and sequence number are
// the additional data) or the truncated HMAC over everything before it
// (block-cipher mode: encrypt, then MAC).
//
// Sequence numbers start at 1 (receivers reject 0) and stop at 2^32 - 1:
// a sequence number never cycles under one key. The explicit IV of GCM is a
// 64-bit counter, never random: a random 64-bit IV repeats after about 2^32
// packets, and a repeated nonce gives away GCM's authentication key. The
// counter starts at a random value (a dataplane restarted with the same key
// starts somewhere else). A command that installs the same keys and SPI
// again goes on with both counters. In AEAD mode the tag is the integrity
// check: no ICV is written or expected, whatever the ICV length says.
// Receivers keep a sliding window over the sequence numbers of authentic
// packets.
#include "tunnels/esp.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utility>

#include "tunnels/keyed.h"
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr uint32_t kEsp = 50;
constexpr int32_t kEspHeader = 8; // SPI, sequence number
constexpr int32_t kTrailer = 2;   // pad length, next header
constexpr int32_t kAeadIv = 8, kAeadPadding = 4, kSalt = 4;
constexpr uint64_t kLastSequence = 0xffffffff;

constexpr HmacSites kTxSites{Drop::esp_tx_hmac_init, Drop::esp_tx_hmac_update,
                             Drop::esp_tx_hmac_final};
constexpr HmacSites kRxSites{Drop::esp_rx_hmac_init, Drop::esp_rx_hmac_update,
                             Drop::esp_rx_hmac_final};

void put64(unsigned char *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// The nonce of RFC 4106: the salt, then the explicit IV.
void nonceOf(unsigned char nonce[12], const KeyState &k, const unsigned char *iv) {
    std::memcpy(nonce, k.salt, kSalt);
    std::memcpy(nonce + kSalt, iv, kAeadIv);
}

// GCM over `len` bytes at `data`, with SPI and sequence number (at `esp`) as
// additional data and the tag written behind the data.
bool sealAead(EVP_CIPHER_CTX *c, const KeyState &k, unsigned char *esp, unsigned char *data,
              int32_t len) {
    unsigned char *iv = esp + kEspHeader;
    put64(iv, takeNumber(k.counters->nonces));
    unsigned char nonce[12];
    nonceOf(nonce, k, iv);
    if (!setIv(c, nonce)) return failOut(Drop::esp_tx_cipher_init);
    int outl = 0;
    if (EVP_CipherUpdate(c, nullptr, &outl, esp, kEspHeader) != 1) return failOut(Drop::esp_tx_aad);
    if (!cryptInPlace(c, data, len)) return failOut(Drop::esp_tx_encrypt);
    if (EVP_CipherFinal_ex(c, data + len, &outl) != 1 || outl != 0)
        return failOut(Drop::esp_tx_final);
    if (EVP_CIPHER_CTX_ctrl(c, kGetTag, k.tag, data + len) != 1)
        return failOut(Drop::esp_tx_get_tag);
    return true;
}

// The block-cipher mode: an unpredictable IV, the data in place, then the ICV over
// header, IV and ciphertext behind them.
bool sealBlock(Frame &f, EVP_CIPHER_CTX *c, const KeyState &k, unsigned char *esp,
               unsigned char *data, int32_t len) {
    unsigned char *iv = esp + kEspHeader;
    if (!unpredictableBytes(iv, k.blk)) return failOut(Drop::esp_tx_random);
    if (!setIv(c, iv)) return failOut(Drop::esp_tx_cipher_init);
    if (!cryptInPlace(c, data, len)) return failOut(Drop::esp_tx_encrypt);
    if (k.icv == 0) return true;
    unsigned char digest[kMaxDigest];
    Drop failed{};
    size_t covered = size_t(data + len - esp);
    if (!computeHmac(k.hmac, f.ctx->digest, {{esp, covered}}, digest, kTxSites, failed))
        return failOut(failed);
    std::memcpy(data + len, digest, size_t(k.icv));
    return true;
}

} // namespace

bool espPush(Frame &f, neigh_entry &n) {
    KeyState *k = loadPtr(n.tunnel.keys.prepared);
    if (k == nullptr) return failOut(Drop::esp_tx_no_keys);
    int32_t proto = ipProtocolOf(f.ethertype);
    if (proto < 0) return failOut(Drop::esp_tx_payload_unknown);
    uint64_t seq = takeNumber(k->counters->numbers);
    if (seq > kLastSequence) return failOut(Drop::esp_tx_sequence_exhausted);
    bool aead = k->tag > 0;
    int32_t modulus = aead ? kAeadPadding : k->blk;
    int32_t ivLen = aead ? kAeadIv : k->blk;
    int32_t payload = f.start + 2;
    int32_t len = f.limit() - payload;
    int32_t pad = modulus - (len + kTrailer) % modulus;
    int32_t tail = pad + kTrailer + (aead ? k->tag : k->icv);
    if (!claimTail(f.buf, f.limit(), tail)) return failOut(Drop::esp_tx_no_tailroom);
    unsigned char *trailer = f.buf + f.limit();
    for (int32_t i = 0; i < pad; i++)
        trailer[i] = uint8_t(i + 1);
    trailer[pad] = uint8_t(pad);
    trailer[pad + 1] = uint8_t(proto);
    int32_t text = len + pad + kTrailer;
    f.end += tail; // the tag or ICV is written below
    Outer o = outerOf(n);
    if (!outerFits(f, o, kEspHeader + ivLen - 2, Drop::esp_tx_no_headroom)) return false;
    unsigned char *esp = f.buf + payload - ivLen - kEspHeader;
    put32(esp, k->session);
    put32(esp + 4, uint32_t(seq));
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr) return failOut(Drop::esp_tx_cipher_init);
    unsigned char *data = f.buf + payload;
    if (aead ? !sealAead(c, *k, esp, data, text) : !sealBlock(f, c, *k, esp, data, text))
        return false;
    f.start = payload - ivLen - kEspHeader;
    pushOuterIp(f, o, kEsp);
    return true;
}

namespace {

Next dropReplay(Frame &f, Replay r) {
    return drop(f, r == Replay::seen ? Drop::esp_rx_replayed : Drop::esp_rx_outside_window);
}

bool openAead(Frame &f, EVP_CIPHER_CTX *c, const KeyState &k, unsigned char *esp, int32_t text) {
    unsigned char nonce[12];
    nonceOf(nonce, k, esp + kEspHeader);
    unsigned char *data = esp + kEspHeader + kAeadIv;
    if (!setIv(c, nonce)) return left(drop(f, Drop::esp_rx_cipher_init));
    int outl = 0;
    if (EVP_CipherUpdate(c, nullptr, &outl, esp, kEspHeader) != 1)
        return left(drop(f, Drop::esp_rx_aad));
    if (!cryptInPlace(c, data, text)) return left(drop(f, Drop::esp_rx_decrypt));
    if (EVP_CIPHER_CTX_ctrl(c, kSetTag, k.tag, data + text) != 1)
        return left(drop(f, Drop::esp_rx_set_tag));
    unsigned char none[kMaxAeadTag];
    if (EVP_CipherFinal_ex(c, none, &outl) != 1) return left(drop(f, Drop::esp_rx_tag_check));
    return true;
}

// The ICV over header, IV and ciphertext (`covered` bytes), before any decryption.
bool icvMatches(Frame &f, const KeyState &k, unsigned char *esp, int32_t covered) {
    unsigned char digest[kMaxDigest];
    Drop failed{};
    if (!computeHmac(k.hmac, f.ctx->digest, {{esp, size_t(covered)}}, digest, kRxSites, failed))
        return left(drop(f, failed));
    if (CRYPTO_memcmp(digest, esp + covered, size_t(k.icv)) != 0)
        return left(drop(f, Drop::esp_rx_icv_mismatch));
    return true;
}

} // namespace

Next espInput(Frame &f, const TunnelHit &t) {
    KeyState *k = t.keys;
    if (k == nullptr) return drop(f, Drop::esp_rx_no_keys);
    bool aead = k->tag > 0;
    int32_t ivLen = aead ? kAeadIv : k->blk;
    int32_t icv = aead ? 0 : k->icv;
    int32_t h = f.l4;
    int32_t covered = f.limit() - h - icv; // everything the ICV covers
    if (covered <= 0) return drop(f, Drop::esp_rx_not_longer_than_icv);
    int32_t text = covered - kEspHeader - ivLen - (aead ? k->tag : 0);
    if (text < kTrailer) return drop(f, Drop::esp_rx_short_for_iv);
    if (!aead && text % k->cipherBlock != 0) return drop(f, Drop::esp_rx_misaligned);
    unsigned char *esp = f.buf + h;
    uint32_t seq = get32(esp + 4);
    Replay r = seq == 0 ? Replay::outside : k->window.check(seq);
    if (r != Replay::fresh) return dropReplay(f, r);
    if (icv > 0 && !icvMatches(f, *k, esp, covered)) return Next::done;
    EVP_CIPHER_CTX *c = keyedContext(*k);
    if (c == nullptr) return drop(f, Drop::esp_rx_cipher_init);
    unsigned char *data = esp + kEspHeader + ivLen;
    if (aead) {
        if (!openAead(f, c, *k, esp, text)) return Next::done;
    } else {
        if (!setIv(c, esp + kEspHeader)) return drop(f, Drop::esp_rx_cipher_init);
        if (!cryptInPlace(c, data, text)) return drop(f, Drop::esp_rx_decrypt);
    }
    r = k->window.accept(seq);
    if (r != Replay::fresh) return dropReplay(f, r);
    int32_t pad = data[text - 2];
    if (pad + kTrailer > text) return drop(f, Drop::esp_rx_pad_too_long);
    int32_t ethertype = ethertypeOfIpProtocol(data[text - 1]);
    if (ethertype < 0) return drop(f, Drop::esp_rx_next_header_unknown);
    int32_t payload = h + kEspHeader + ivLen;
    return reenterDecrypted(f, t.port, payload, payload + text - pad - kTrailer, ethertype);
}

// ---- the "ipsec4" and "ipsec6" commands ------------------------------------------------

namespace {

// Tokens after the common ones (kPointToPoint): 10 block length, 11 tag
// length, 12 ICV length, 13 cipher, 14 digest, 15 not read, 16 and 17 the
// receive key and HMAC key (salt), 18 the SPI sent, 19 and 20 the transmit
// key and HMAC key (salt).
enum : int {
    kBlock = 10,
    kTag = 11,
    kIcv = 12,
    kCipher = 13,
    kDigest = 14,
    kRxKey = 16,
    kRxHmac = 17,
    kSpi = 18,
    kTxKey = 19,
    kTxHmac = 20
};

// Why the keys cannot take effect, or null.
const char *invalidEsp(const Command &cmd, const EVP_CIPHER *alg, const EVP_MD *md) {
    if (const char *why = invalidKeyText(cmd, {kRxKey, kRxHmac, kTxKey, kTxHmac})) return why;
    int32_t tag = cmd.num(kTag);
    bool aeadCipher = (EVP_CIPHER_get_flags(alg) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    if (tag < 0) return "negative tag length";
    if (tag > 0) {
        if (!aeadCipher) return "a tag length with a cipher that is not AEAD";
        if (tag > kMaxAeadTag) return "tag length above 16";
    } else {
        if (const char *why = invalidBlockMode(alg, cmd.num(kBlock))) return why;
        if (const char *why = invalidHmacLength(md, cmd.num(kIcv))) return why;
    }
    for (int i : {kRxKey, kTxKey}) {
        if (const char *why = invalidKeyLength(alg, int32_t(std::strlen(cmd.str(i)) / 2)))
            return why;
    }
    return nullptr;
}

void readKeys(const Command &cmd, tunnel_keys &k, const EVP_CIPHER *alg, const EVP_MD *md, int key,
              int hmac) {
    k.encrAlg = alg;
    k.hashAlg = md;
    k.encrBlkLen = cmd.num(kBlock);
    k.encrTagLen = cmd.num(kTag);
    k.hashOutLen = cmd.num(kIcv);
    readKey(cmd, key, k.encrKeyDat, k.encrKeyLen);
    readHmacKey(cmd, hmac, md, k.hashKeyDat, k.hashKeyLen);
}

// The direction's state: in AEAD mode the tag is the only integrity check.
KeyState *stateOf(const tunnel_keys &keys, int enc) {
    KeyState *k = newKeyState(keys, enc);
    if (k->tag > 0) k->icv = 0;
    return k;
}

uint64_t randomStart() {
    unsigned char b[8] = {};
    if (RAND_bytes(b, sizeof(b)) != 1) return 0;
    uint64_t v = 0;
    for (unsigned char c : b)
        v = v << 8 | c;
    return v;
}

template <class Read> int espCommand(const Command &cmd, Read read) {
    // An unknown cipher or digest: nothing changes, not even on "del".
    const EVP_CIPHER *alg = getEncrAlg(cmd.str(kCipher));
    const EVP_MD *md = getHashAlg(cmd.str(kDigest));
    if (alg == nullptr || md == nullptr) return 0;
    auto h = read(cmd, kPointToPoint, NEIGH_ESP, TUN_ESP);
    return installKeyed(cmd, h, kEsp, invalidEsp(cmd, alg, md), [&](auto &h) {
        uint32_t spi = uint32_t(cmd.num(kSpi));
        h.neigh.session = int32_t(spi);
        h.neigh.tunnel.seqTx = 1;
        readKeys(cmd, h.neigh.tunnel.keys, alg, md, kTxKey, kTxHmac);
        readKeys(cmd, h.entry.keys, alg, md, kRxKey, kRxHmac);
        KeyState *tx = stateOf(h.neigh.tunnel.keys, 1);
        tx->session = spi;
        takeCounters(*tx, replacedStates(h, kEsp).tx, 1, randomStart());
        return std::pair{tx, stateOf(h.entry.keys, 0)};
    });
}

} // namespace

int ipsec4Cmd(packet_context *, Command &cmd) { return espCommand(cmd, readTunnel4); }
int ipsec6Cmd(packet_context *, Command &cmd) { return espCommand(cmd, readTunnel6); }

} // namespace vantl
