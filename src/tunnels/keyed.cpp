// The prepared states of keyed directions, the threads' keyed cipher
// contexts, the prepared HMAC and the replay window.
#include "tunnels/keyed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "path/records.h"
#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "vantl/tunnels.h"

// The low-level digest functions are deprecated in OpenSSL 3, but only they
// let a digest state be copied without an allocation; EVP_MD_CTX_copy_ex
// allocates the copy's state, and every EVP digest initialisation allocates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vantl {

// ---- HMAC ---------------------------------------------------------------------

namespace {

using Kind = PreparedHmac::Kind;

Kind kindOf(const EVP_MD *md) {
    switch (EVP_MD_get_type(md)) {
    case NID_md5:
        return Kind::md5;
    case NID_sha1:
        return Kind::sha1;
    case NID_sha224:
    case NID_sha256:
        return Kind::sha256;
    case NID_sha384:
    case NID_sha512:
        return Kind::sha512;
    default:
        return Kind::evp;
    }
}

// A state initialised for `md` with one pad block absorbed.
void absorbPad(PreparedHmac::States &s, int nid, const unsigned char *pad, int32_t len) {
    switch (nid) {
    case NID_md5:
        MD5_Init(&s.md5);
        MD5_Update(&s.md5, pad, size_t(len));
        break;
    case NID_sha1:
        SHA1_Init(&s.sha1);
        SHA1_Update(&s.sha1, pad, size_t(len));
        break;
    case NID_sha224:
        SHA224_Init(&s.sha256);
        SHA224_Update(&s.sha256, pad, size_t(len));
        break;
    case NID_sha256:
        SHA256_Init(&s.sha256);
        SHA256_Update(&s.sha256, pad, size_t(len));
        break;
    case NID_sha384:
        SHA384_Init(&s.sha512);
        SHA384_Update(&s.sha512, pad, size_t(len));
        break;
    case NID_sha512:
        SHA512_Init(&s.sha512);
        SHA512_Update(&s.sha512, pad, size_t(len));
        break;
    default:
        break;
    }
}

void update(Kind k, PreparedHmac::States &s, const unsigned char *p, size_t n) {
    switch (k) {
    case Kind::md5:
        MD5_Update(&s.md5, p, n);
        break;
    case Kind::sha1:
        SHA1_Update(&s.sha1, p, n);
        break;
    case Kind::sha256:
        SHA256_Update(&s.sha256, p, n); // the state's length tells SHA-224 from SHA-256
        break;
    case Kind::sha512:
        SHA512_Update(&s.sha512, p, n);
        break;
    case Kind::evp:
        break;
    }
}

void finish(Kind k, PreparedHmac::States &s, unsigned char *out) {
    switch (k) {
    case Kind::md5:
        MD5_Final(out, &s.md5);
        break;
    case Kind::sha1:
        SHA1_Final(out, &s.sha1);
        break;
    case Kind::sha256:
        SHA256_Final(out, &s.sha256);
        break;
    case Kind::sha512:
        SHA512_Final(out, &s.sha512);
        break;
    case Kind::evp:
        break;
    }
}

bool evpHmac(const PreparedHmac &h, EVP_MD_CTX *dc, std::initializer_list<Bytes> pieces,
             unsigned char *out, const HmacSites &sites, Drop &failed) {
    if (myHmacInit(dc, h.md, h.pads, h.block) != 1) {
        failed = sites.init;
        return false;
    }
    for (const Bytes &b : pieces) {
        if (EVP_DigestUpdate(dc, b.p, b.n) != 1) {
            failed = sites.update;
            return false;
        }
    }
    if (myHmacEnd(dc, h.md, h.pads, h.block, out) != 1) {
        failed = sites.final;
        return false;
    }
    return true;
}

} // namespace

void prepareHmac(PreparedHmac &h, const EVP_MD *md, const unsigned char *pads, int32_t len) {
    std::memset(&h, 0, sizeof(h));
    h.md = md;
    h.kind = md != nullptr ? kindOf(md) : Kind::evp;
    h.size = md != nullptr ? EVP_MD_get_size(md) : 0;
    h.block = len > 0 && len <= int32_t(sizeof(h.pads) / 2) ? len : 0;
    std::memcpy(h.pads, pads, size_t(2 * h.block));
    if (h.kind == Kind::evp) return;
    int nid = EVP_MD_get_type(md);
    absorbPad(h.inner, nid, h.pads, h.block);
    absorbPad(h.outer, nid, h.pads + h.block, h.block);
}

bool computeHmac(const PreparedHmac &h, EVP_MD_CTX *dc, std::initializer_list<Bytes> pieces,
                 unsigned char out[kMaxDigest], const HmacSites &sites, Drop &failed) {
    if (h.kind == Kind::evp) return evpHmac(h, dc, pieces, out, sites, failed);
    PreparedHmac::States s = h.inner;
    for (const Bytes &b : pieces)
        update(h.kind, s, b.p, b.n);
    unsigned char inner[kMaxDigest];
    finish(h.kind, s, inner);
    s = h.outer;
    update(h.kind, s, inner, size_t(h.size));
    finish(h.kind, s, out);
    return true;
}

// ---- replay window -------------------------------------------------------------

namespace {

constexpr uint64_t kTagShift = 16;
constexpr uint64_t kBitsMask = 0xffff;
constexpr uint64_t kTagMask = (uint64_t(1) << 48) - 1;

std::atomic_ref<uint64_t> atomic(uint64_t &v) { return std::atomic_ref<uint64_t>(v); }

bool outsideOf(uint64_t n, uint64_t top) { return n + ReplayWindow::kSize <= top; }

} // namespace

Replay ReplayWindow::check(uint64_t n) {
    if (outsideOf(n, atomic(top).load(std::memory_order_acquire))) return Replay::outside;
    uint64_t run = n >> 4;
    uint64_t v = atomic(slot[run % kSlots]).load(std::memory_order_acquire);
    uint64_t bit = uint64_t(1) << (n & 15);
    if ((v >> kTagShift) == (run & kTagMask) && (v & bit) != 0) return Replay::seen;
    return Replay::fresh;
}

Replay ReplayWindow::accept(uint64_t n) {
    // The highest number first: a slot taken over for a newer run is then
    // never seen before the number that made its old run fall outside.
    uint64_t t = atomic(top).load(std::memory_order_acquire);
    while (n > t && !atomic(top).compare_exchange_weak(t, n, std::memory_order_acq_rel)) {
    }
    uint64_t run = n >> 4, tag = run & kTagMask;
    uint64_t bit = uint64_t(1) << (n & 15);
    std::atomic_ref<uint64_t> s = atomic(slot[run % kSlots]);
    uint64_t v = s.load(std::memory_order_acquire);
    for (;;) {
        if (outsideOf(n, atomic(top).load(std::memory_order_acquire))) return Replay::outside;
        uint64_t next;
        if ((v >> kTagShift) == tag) {
            if ((v & bit) != 0) return Replay::seen;
            next = v | bit;
        } else {
            // An older run: had a newer one taken the slot, `n` would be outside by now.
            next = tag << kTagShift | bit;
        }
        if (s.compare_exchange_weak(v, next, std::memory_order_acq_rel)) return Replay::fresh;
    }
}

static_assert((ReplayWindow::kSlots & (ReplayWindow::kSlots - 1)) == 0);
static_assert(kBitsMask == (uint64_t(1) << kTagShift) - 1);

// ---- the threads' keyed contexts ---------------------------------------------------

namespace {

constexpr uint32_t kCacheSlots = 1024;

struct CachedContext {
    uint64_t generation; // the state it is keyed for; 0 none
    EVP_CIPHER_CTX *ctx;
};

// Unpredictable bytes for the block-cipher modes' IVs: the keystream of
// AES-128-CTR under a key and a start drawn from RAND_bytes when the thread
// first needs them (NIST SP 800-38A, appendix C, makes IVs this way), taken
// 512 bytes at a time. RAND_bytes itself costs about a microsecond per call
// and allocates when it reseeds.
struct IvPool {
    EVP_CIPHER_CTX *ctr;
    int32_t used; // bytes of `bytes` handed out
    unsigned char bytes[512];
};

struct ContextCache {
    CachedContext slot[kCacheSlots];
    IvPool ivs;
};

thread_local ContextCache *tlsContexts [[gnu::tls_model("initial-exec")]] = nullptr;

// Frees the thread's contexts (their key schedules cleansed) when it ends.
struct ContextCacheOwner {
    ContextCache *cache = nullptr;
    ~ContextCacheOwner() {
        if (cache == nullptr) return;
        tlsContexts = nullptr;
        for (CachedContext &c : cache->slot)
            EVP_CIPHER_CTX_free(c.ctx);
        EVP_CIPHER_CTX_free(cache->ivs.ctr);
        OPENSSL_cleanse(cache, sizeof(*cache));
        std::free(cache);
    }
};
thread_local ContextCacheOwner contextOwner;

// The thread's cache, made at its first keyed packet.
ContextCache *threadContexts() {
    if (ContextCache *c = tlsContexts) return c;
    auto *c = static_cast<ContextCache *>(std::calloc(1, sizeof(ContextCache)));
    if (c == nullptr) return nullptr;
    contextOwner.cache = c;
    tlsContexts = c;
    return c;
}

// Keys `c` for `k`: in place when it holds the same cipher already (no
// allocation), else from scratch. The tunnels pad themselves and never
// finish a block-cipher operation, so only decryption must turn padding
// off (it would hold the last block back); elsewhere it stays on, which
// spares every later IV setting OpenSSL's repeated padding parameter.
bool rekey(EVP_CIPHER_CTX *c, const KeyState &k) {
    if (EVP_CIPHER_CTX_get0_cipher(c) != k.cipher) {
        if (EVP_CIPHER_CTX_reset(c) != 1) return false;
        if (EVP_CipherInit_ex(c, k.cipher, nullptr, nullptr, nullptr, k.enc) != 1) return false;
    }
    if (EVP_CipherInit_ex(c, nullptr, nullptr, k.key, nullptr, k.enc) != 1) return false;
    bool aead = (EVP_CIPHER_get_flags(k.cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    int padding = k.enc == 0 && !aead && k.cipherBlock > 1 ? 0 : 1;
    return EVP_CIPHER_CTX_set_padding(c, padding) == 1;
}

bool startIvPool(IvPool &p) {
    static EVP_CIPHER *ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    unsigned char seed[32];
    bool ok = ctr != nullptr && RAND_bytes(seed, sizeof(seed)) == 1;
    p.ctr = ok ? EVP_CIPHER_CTX_new() : nullptr;
    ok = p.ctr != nullptr && EVP_EncryptInit_ex(p.ctr, ctr, nullptr, seed, seed + 16) == 1;
    OPENSSL_cleanse(seed, sizeof(seed));
    p.used = int32_t(sizeof(p.bytes));
    return ok;
}

bool refillIvPool(IvPool &p) {
    int outl = 0;
    std::memset(p.bytes, 0, sizeof(p.bytes));
    if (EVP_EncryptUpdate(p.ctr, p.bytes, &outl, p.bytes, int(sizeof(p.bytes))) != 1 ||
        outl != int(sizeof(p.bytes)))
        return false;
    p.used = 0;
    return true;
}

} // namespace

EVP_CIPHER_CTX *keyedContext(const KeyState &k) {
    ContextCache *cache = threadContexts();
    if (cache == nullptr) return nullptr;
    CachedContext &slot = cache->slot[k.generation % kCacheSlots];
    if (slot.generation == k.generation) return slot.ctx;
    slot.generation = 0;
    if (slot.ctx == nullptr && (slot.ctx = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
    if (!rekey(slot.ctx, k)) return nullptr;
    slot.generation = k.generation;
    return slot.ctx;
}

bool unpredictableBytes(unsigned char *out, int32_t n) {
    ContextCache *cache = threadContexts();
    if (cache == nullptr) return false;
    IvPool &p = cache->ivs;
    if (p.ctr == nullptr && !startIvPool(p)) return false;
    while (n > 0) {
        if (p.used == int32_t(sizeof(p.bytes)) && !refillIvPool(p)) return false;
        int32_t take = std::min(n, int32_t(sizeof(p.bytes)) - p.used);
        std::memcpy(out, p.bytes + p.used, size_t(take));
        p.used += take;
        out += take;
        n -= take;
    }
    return true;
}

bool cryptInPlace(EVP_CIPHER_CTX *c, unsigned char *data, int32_t len) {
    int outl = 0;
    return EVP_CipherUpdate(c, data, &outl, data, len) == 1 && outl == len;
}

// ---- states ----------------------------------------------------------------------------

namespace {

uint64_t lastGeneration = 0; // command thread only

void releaseCounters(TxCounters *c) {
    if (c != nullptr && --c->users == 0) std::free(c);
}

void releaseState(void *p, uintptr_t) {
    auto *k = static_cast<KeyState *>(p);
    releaseCounters(k->counters);
    OPENSSL_cleanse(k, sizeof(*k));
    std::free(k);
}

void blank(KeyState &k, const EVP_CIPHER *alg, int enc) {
    std::memset(&k, 0, sizeof(k));
    k.generation = ++lastGeneration;
    k.cipher = cipherImpl(alg);
    k.enc = enc;
    k.ivLen = EVP_CIPHER_get_iv_length(alg);
    k.cipherBlock = EVP_CIPHER_get_block_size(alg);
}

void copyCipherKey(KeyState &k, const EVP_CIPHER *alg, const unsigned char *key) {
    int32_t n = EVP_CIPHER_get_key_length(alg);
    std::memcpy(k.key, key, size_t(n < kMaxCipherKey ? n : kMaxCipherKey));
}

} // namespace

void *allocAligned(size_t size) {
    size_t rounded = (size + kStateAlign - 1) / kStateAlign * kStateAlign;
    void *p = std::aligned_alloc(kStateAlign, rounded);
    if (p == nullptr) fatal("error allocating memory");
    std::memset(p, 0, rounded);
    return p;
}

KeyState *newKeyState(const tunnel_keys &keys, int enc) {
    auto *k = static_cast<KeyState *>(allocAligned(sizeof(KeyState)));
    blank(*k, keys.encrAlg, enc);
    copyCipherKey(*k, keys.encrAlg, keys.encrKeyDat);
    k->blk = keys.encrBlkLen;
    k->tag = keys.encrTagLen;
    k->icv = keys.hashOutLen;
    std::memcpy(k->salt, keys.hashKeyDat, sizeof(k->salt));
    prepareHmac(k->hmac, keys.hashAlg, keys.hashKeyDat, keys.hashKeyLen);
    return k;
}

void prepareKeyState(KeyState &k, const EVP_CIPHER *alg, const unsigned char *key, const EVP_MD *md,
                     const unsigned char *pads, int32_t padLen, int enc) {
    blank(k, alg, enc);
    copyCipherKey(k, alg, key);
    prepareHmac(k.hmac, md, pads, padLen);
}

void takeCounters(KeyState &fresh, const KeyState *old, uint64_t number, uint64_t nonce) {
    if (old != nullptr && old->counters != nullptr && old->cipher == fresh.cipher &&
        old->session == fresh.session &&
        CRYPTO_memcmp(old->key, fresh.key, sizeof(fresh.key)) == 0 &&
        CRYPTO_memcmp(old->salt, fresh.salt, sizeof(fresh.salt)) == 0 &&
        CRYPTO_memcmp(old->hmac.pads, fresh.hmac.pads, sizeof(fresh.hmac.pads)) == 0) {
        fresh.counters = old->counters;
        fresh.counters->users++;
        return;
    }
    fresh.counters = static_cast<TxCounters *>(allocAligned(sizeof(TxCounters)));
    fresh.counters->numbers = number;
    fresh.counters->nonces = nonce;
    fresh.counters->users = 1;
}

void retireKeyState(KeyState *k) {
    if (k != nullptr) retire(releaseState, k);
}

// ---- command checks -------------------------------------------------------------------

const char *invalidKeyText(const Command &cmd, std::initializer_list<int> tokens) {
    for (int i : tokens) {
        if (std::strlen(cmd.str(i)) % 2 != 0) return "key text of an odd number of digits";
        if (!fitsKeyBuffer(cmd, i)) return "key longer than 384 bytes";
    }
    return nullptr;
}

const char *invalidBlockMode(const EVP_CIPHER *alg, int32_t blk) {
    if ((EVP_CIPHER_get_flags(alg) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0)
        return "an AEAD cipher without a tag length";
    if (blk < 1 || blk > 255) return "cipher block length outside 1 to 255";
    if (blk % EVP_CIPHER_get_block_size(alg) != 0)
        return "cipher block length not a multiple of the cipher's block";
    if (blk < EVP_CIPHER_get_iv_length(alg)) return "cipher block length shorter than the IV";
    return nullptr;
}

const char *invalidKeyLength(const EVP_CIPHER *alg, int32_t len) {
    int32_t need = EVP_CIPHER_get_key_length(alg);
    if (need > kMaxCipherKey) return "a cipher key longer than supported";
    return len < need ? "cipher key shorter than the cipher's key" : nullptr;
}

const char *invalidHmacLength(const EVP_MD *md, int32_t len) {
    if (len < 0 || len > EVP_MD_get_size(md)) return "HMAC length outside 0 to the digest size";
    return nullptr;
}

// ---- keyed tunnel commands ------------------------------------------------------------

namespace {

bool keyedNeighbour(int32_t kind) {
    return kind == NEIGH_ESP || kind == NEIGH_OPENVPN || kind == NEIGH_WIREGUARD;
}
bool keyedEntry(int32_t kind) {
    return kind == TUN_ESP || kind == TUN_OPENVPN || kind == TUN_WIREGUARD;
}

template <class E>
ReplacedStates replacedIn(const TunnelHalves<E> &h, vrf2rib_entry *vrf, uint32_t proto) {
    ReplacedStates r{nullptr, nullptr, 0, 0};
    // The union of another kind holds no state: only keyed kinds are read.
    neigh_entry *n = findNeigh(h.neigh.id);
    if (n != nullptr && keyedNeighbour(n->cmd)) {
        r.tx = n->tunnel.keys.prepared;
        r.txKind = n->cmd;
    }
    if (vrf == nullptr) return r;
    E key = h.entry;
    key.proto = proto;
    E *e = find<E>(vrf->tun, &key);
    if (e != nullptr && keyedEntry(e->cmd)) {
        r.rx = e->keys.prepared;
        r.rxKind = e->cmd;
    }
    return r;
}

vrf2rib_entry *vrfOf(const TunnelHalves<tun4_entry> &h) { return findVrf4(h.vrf); }
vrf2rib_entry *vrfOf(const TunnelHalves<tun6_entry> &h) { return findVrf6(h.vrf); }

void publish(key_state *&slot, KeyState *k) {
    // Release: a packet thread that loads the pointer sees the state whole.
    std::atomic_ref<key_state *>(slot).store(k, std::memory_order_release);
}

// A record that exists already is rewritten in place, which publishes
// nothing: the halves go in with the states they replace (a record of
// another kind with none), and the new ones follow with a release store into
// the stored records.
template <class E>
void changeKeyed(const Command &cmd, TunnelHalves<E> &h, uint32_t proto, KeyState *tx,
                 KeyState *rx) {
    ReplacedStates old = replacedStates(h, proto);
    bool keep = !cmd.del;
    h.neigh.tunnel.keys.prepared = keep && old.txKind == h.neigh.cmd ? old.tx : nullptr;
    h.entry.keys.prepared = keep && old.rxKind == h.entry.cmd ? old.rx : nullptr;
    const uint32_t protos[] = {proto};
    changeTunnel(cmd, h, protos);
    if (!cmd.del) {
        publish(findNeigh(h.neigh.id)->tunnel.keys.prepared, tx);
        E key = h.entry;
        key.proto = proto;
        publish(find<E>(vrfOf(h)->tun, &key)->keys.prepared, rx);
    }
    retireKeyState(old.tx);
    retireKeyState(old.rx);
}

} // namespace

ReplacedStates replacedStates(const TunnelHalves<tun4_entry> &h, uint32_t proto) {
    return replacedIn(h, findVrf4(h.vrf), proto);
}
ReplacedStates replacedStates(const TunnelHalves<tun6_entry> &h, uint32_t proto) {
    return replacedIn(h, findVrf6(h.vrf), proto);
}

void changeKeyedTunnel(const Command &cmd, TunnelHalves<tun4_entry> &h, uint32_t proto,
                       KeyState *tx, KeyState *rx) {
    changeKeyed(cmd, h, proto, tx, rx);
}
void changeKeyedTunnel(const Command &cmd, TunnelHalves<tun6_entry> &h, uint32_t proto,
                       KeyState *tx, KeyState *rx) {
    changeKeyed(cmd, h, proto, tx, rx);
}

void readKey(const Command &cmd, int i, unsigned char dat[kKeyBufSize], int32_t &len) {
    len = parseKey(cmd, i, dat);
}

void readHmacKey(const Command &cmd, int i, const EVP_MD *md, unsigned char dat[kKeyBufSize],
                 int32_t &len) {
    len = parseKey(cmd, i, dat);
    myHmacSetup(md, dat, &len);
}

} // namespace vantl
