// Cipher and digest names, key text and the two-pass HMAC over prepared pads.
#include "tunnels/cipher.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <openssl/evp.h>

#include "runtime/bytes.h"
#include "vantl/tunnels.h"

namespace vantl {
namespace {

struct CipherName {
    const char *name;
    const EVP_CIPHER *(*get)();
};

// A row's index is also its slot in fetchedCiphers, which is sized from this table. Names match
// whole and case-sensitively.
constexpr CipherName kCiphers[] = {
    {"none", EVP_enc_null},
    {"des", EVP_des_cbc},
    {"rc2", EVP_rc2_cbc},
    {"3des", EVP_des_ede3_cbc},
    {"blowfish", EVP_bf_cbc},
    {"aes128cbc", EVP_aes_128_cbc},
    {"aes192cbc", EVP_aes_192_cbc},
    {"aes256cbc", EVP_aes_256_cbc},
    {"aes128cfb", EVP_aes_128_cfb128},
    {"aes192cfb", EVP_aes_192_cfb128},
    {"aes256cfb", EVP_aes_256_cfb128},
    {"aes128ecb", EVP_aes_128_ecb},
    {"aes192ecb", EVP_aes_192_ecb},
    {"aes256ecb", EVP_aes_256_ecb},
    {"aes128gcm", EVP_aes_128_gcm},
    {"aes192gcm", EVP_aes_192_gcm},
    {"aes256gcm", EVP_aes_256_gcm},
    {"aes128ctr", EVP_aes_128_ctr},
    {"aes192ctr", EVP_aes_192_ctr},
    {"aes256ctr", EVP_aes_256_ctr},
    {"aes128ofb", EVP_aes_128_ofb},
    {"aes192ofb", EVP_aes_192_ofb},
    {"aes256ofb", EVP_aes_256_ofb},
};

struct DigestName {
    const char *name;
    const EVP_MD *(*get)();
};

constexpr DigestName kDigests[] = {
    {"none", EVP_md_null},     {"md5", EVP_md5},          {"sha1", EVP_sha1},
    {"sha224", EVP_sha224},    {"sha256", EVP_sha256},    {"sha384", EVP_sha384},
    {"sha512", EVP_sha512},    {"sha3224", EVP_sha3_224}, {"sha3256", EVP_sha3_256},
    {"sha3384", EVP_sha3_384}, {"sha3512", EVP_sha3_512},
};

// Provider implementations of the named algorithms, fetched once when a
// command names them: a legacy handle makes OpenSSL fetch on every init.
template <class Alg> struct Fetched {
    const Alg *legacy;
    Alg *impl; // published with release after `legacy`
};
// Static storage starts zeroed, so a null `impl` means nothing has been fetched for that row yet.
Fetched<EVP_CIPHER> fetchedCiphers[std::size(kCiphers)];
Fetched<EVP_MD> fetchedDigests[std::size(kDigests)];

// Gives null when no loaded provider offers the algorithm, as can happen with des, rc2 and
// blowfish, which OpenSSL 3 keeps in its legacy provider.
EVP_CIPHER *fetchImpl(const EVP_CIPHER *c) {
    return EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(c), nullptr);
}
EVP_MD *fetchImpl(const EVP_MD *md) { return EVP_MD_fetch(nullptr, EVP_MD_get0_name(md), nullptr); }

template <class Row, size_t N, class Alg>
const Alg *lookup(const Row (&rows)[N], Fetched<Alg> (&fetched)[N], const char *name) {
    for (size_t i = 0; i < N; i++) {
        if (std::strcmp(rows[i].name, name) != 0) continue;
        const Alg *legacy = rows[i].get();
        std::atomic_ref<Alg *> impl(fetched[i].impl);
        if (impl.load(std::memory_order_acquire) == nullptr) {
            // Written before the release store, so a packet path that sees a non-null `impl` in
            // implOf also sees the handle it belongs to.
            fetched[i].legacy = legacy;
            // A failed fetch stores null: implOf then falls back to the handle, and the next
            // command naming the algorithm tries again.
            impl.store(fetchImpl(legacy), std::memory_order_release);
        }
        // Callers get the legacy handle, not the fetched one, because implOf finds the slot by
        // comparing this pointer.
        return legacy;
    }
    return nullptr;
}

// The fetched implementation of a handle that a command resolved, else the handle.
template <class Alg, size_t N> const Alg *implOf(Fetched<Alg> (&fetched)[N], const Alg *alg) {
    for (Fetched<Alg> &f : fetched) {
        Alg *impl = std::atomic_ref<Alg *>(f.impl).load(std::memory_order_acquire);
        if (impl != nullptr && f.legacy == alg) return impl;
    }
    return alg;
}

// Rounds up as str2key does: 5 digits make (5 + 1) / 2 = 3 bytes.
int32_t keyBytes(const char *text) { return int32_t((std::strlen(text) + 1) / 2); }

} // namespace

void assembleIv(unsigned char *out, const unsigned char *prefix, int32_t prefixLen, uint32_t pn) {
    // The 4 spare bytes let put32 run past byte 16: with a 14-byte prefix the number fills bytes
    // 14 to 17, and only its upper two are copied out. A 16-byte prefix leaves no room for it.
    unsigned char iv[kScratchIvSize + 4] = {};
    int32_t n = prefixLen < kScratchIvSize ? (prefixLen > 0 ? prefixLen : 0) : kScratchIvSize;
    std::memcpy(iv, prefix, size_t(n));
    if (n < kScratchIvSize) put32(iv + n, pn);
    std::memcpy(out, iv, kScratchIvSize);
}

const EVP_CIPHER *cipherImpl(const EVP_CIPHER *alg) { return implOf(fetchedCiphers, alg); }
const EVP_MD *digestImpl(const EVP_MD *md) { return implOf(fetchedDigests, md); }

// Must pass before parseKey, since str2key has no bound of its own: 768 digits fill the 384 bytes,
// 769 need 385.
bool fitsKeyBuffer(const Command &cmd, int i) { return keyBytes(cmd.str(i)) <= kKeyBufSize; }

int32_t parseKey(const Command &cmd, int i, unsigned char out[kKeyBufSize]) {
    std::memset(out, 0, kKeyBufSize);
    return str2key(cmd.str(i), out);
}

} // namespace vantl

using namespace vantl;

extern "C" {

// Null means an unknown name; "none" is a known one and yields OpenSSL's null cipher.
const EVP_CIPHER *getEncrAlg(const char *name) { return lookup(kCiphers, fetchedCiphers, name); }

const EVP_MD *getHashAlg(const char *name) { return lookup(kDigests, fetchedDigests, name); }

// Takes two characters per byte and returns the byte count; an odd last digit becomes a byte by
// itself, so "abc" gives ab 0c.
int32_t str2key(const char *text, unsigned char *out) {
    int32_t n = 0;
    for (const char *p = text; p[0] != 0; p += 2) {
        char pair[3] = {p[0], p[1], 0};
        std::sscanf(pair, "%hhx", &out[n]);
        n++;
        // After an odd last digit, p += 2 would step over the terminator.
        if (p[1] == 0) break;
    }
    return n;
}

// Turns the key into the inner pad followed by the outer pad, so the buffer must hold two digest
// blocks: at most 2 * 144 = 288 bytes, for sha3224. Run it once per key, as a second run would XOR
// the pads again.
void myHmacSetup(const EVP_MD *md, unsigned char *key, int32_t *len) {
    int32_t b = EVP_MD_get_block_size(md);
    // The "none" digest has no block size; length 0 tells that no pads exist.
    if (b <= 0) {
        *len = 0;
        return;
    }
    if (*len < b) std::memset(key + *len, 0, size_t(b - *len));
    // Copied after the zero fill and before the XOR, since both pads start from the same padded
    // key. With sha256 a 20-byte key gets 44 zeros, is repeated at byte 64, and `*len` ends as 64.
    std::memcpy(key + b, key, size_t(b));
    for (int32_t i = 0; i < b; i++) {
        key[i] ^= 0x36;
        key[b + i] ^= 0x5c;
    }
    *len = b;
}

// Starts the inner hash with the first pad; the caller then feeds the message into `ctx` and
// closes with myHmacEnd, using the same digest, key and length.
int myHmacInit(EVP_MD_CTX *ctx, const EVP_MD *md, const unsigned char *key, int32_t len) {
    if (EVP_MD_CTX_reset(ctx) != 1) return 0;
    if (EVP_DigestInit_ex(ctx, digestImpl(md), nullptr) != 1) return 0;
    return EVP_DigestUpdate(ctx, key, size_t(len)) == 1 ? 1 : 0;
}

// `out` holds the inner digest before the final one, so it needs room for a full digest even if
// the caller keeps fewer bytes.
int myHmacEnd(EVP_MD_CTX *ctx, const EVP_MD *md, const unsigned char *key, int32_t len,
              unsigned char *out) {
    unsigned int size = 0;
    if (EVP_DigestFinal(ctx, out, &size) != 1) return 0;
    if (EVP_MD_CTX_reset(ctx) != 1) return 0;
    if (EVP_DigestInit_ex(ctx, digestImpl(md), nullptr) != 1) return 0;
    // The outer pad lies right behind the inner one, at the length myHmacSetup left.
    if (EVP_DigestUpdate(ctx, key + len, size_t(len)) != 1) return 0;
    if (EVP_DigestUpdate(ctx, out, size) != 1) return 0;
    return EVP_DigestFinal(ctx, out, &size) == 1 ? 1 : 0;
}

} // extern "C"
