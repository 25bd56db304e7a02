// What the keyed packet paths share (ESP, OpenVPN, WireGuard, MACsec): the
// state a command prepares from one direction's keys, the calling thread's
// cipher context keyed for it, the prepared HMAC, the replay window and the
// counters that give every packet its own number.
//
// A command builds a fresh state for every direction it installs (new keys,
// new counters, a new replay window) and publishes it in the record; the
// state it replaces is freed after the readers' grace period. Each state
// carries a generation number that no other state ever had. Each packet
// thread keeps a small cache of cipher contexts of its own, tagged with the
// generation they were keyed for: the first packet a thread handles for a
// state computes the key schedule into the cache slot of that generation,
// later packets find it there and only set their IV. A command therefore
// never touches another thread's contexts: a new generation is all a thread
// needs to see to re-key. Two states whose generations share a slot (more
// states in use by one thread than the cache has slots) take turns re-keying.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include <openssl/types.h>

#include "path/command.h"
#include "path/frame.h"
#include "tunnels/cipher.h"
#include "tunnels/tunnel.h"

// OpenSSL's low-level digest states, for the HMAC states prepared once.
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace vantl {

constexpr int32_t kMaxCipherKey = 64; // above every key length of the cipher table
constexpr int32_t kMaxDigest = 64;    // above every digest size of the digest table
constexpr int kGetTag = 16;           // EVP_CTRL_AEAD_GET_TAG
constexpr int kSetTag = 17;           // EVP_CTRL_AEAD_SET_TAG
constexpr int32_t kMaxAeadTag = 16;

// ---- HMAC ---------------------------------------------------------------------

// An HMAC key in its prepared form. For MD5, SHA-1 and SHA-2 the inner and
// outer hash states after the pad blocks are computed once: a packet starts
// from a copy of them, two compressions fewer and without the allocation an
// EVP digest initialisation makes. Other digests (SHA-3) run the two-pass
// EVP construction over the pads on the thread's digest context.
struct PreparedHmac {
    enum class Kind : uint8_t { evp, md5, sha1, sha256, sha512 };
    union States {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256; // SHA-224 too: the state knows its length
        SHA512_CTX sha512; // SHA-384 too
    };
    Kind kind;
    int32_t size;  // digest bytes
    int32_t block; // the pads' length each (the digest's block length)
    const EVP_MD *md;
    unsigned char pads[2 * 144];
    States inner, outer;
};

// Prepares `h` for digest `md` from pads made by myHmacSetup (`len` their block length).
void prepareHmac(PreparedHmac &h, const EVP_MD *md, const unsigned char *pads, int32_t len);

// The HMAC's steps, each with its drop site in one direction.
struct HmacSites {
    Drop init, update, final;
};

struct Bytes {
    const unsigned char *p;
    size_t n;
};

// The HMAC of the pieces, the full digest to `out`; false with the failing
// step's site in `failed`. `dc` is the thread's digest context (SHA-3 only).
bool computeHmac(const PreparedHmac &h, EVP_MD_CTX *dc, std::initializer_list<Bytes> pieces,
                 unsigned char out[kMaxDigest], const HmacSites &sites, Drop &failed);

// ---- replay window -------------------------------------------------------------

// A sliding window over received packet numbers: a number at least kSize
// behind the highest one accepted is outside it, one accepted before is
// seen. Packet threads of one tunnel may receive at once, so it works
// without a lock: 256 slots, each a 48-bit tag naming a run of 16 numbers
// and 16 bits for them, changed by compare-and-swap; a slot still holding
// an older run is taken over, one holding a newer run means the number is
// outside (its owner raised the highest number first).
enum class Replay { fresh, outside, seen };

struct ReplayWindow {
    static constexpr uint32_t kSlots = 256;
    static constexpr uint64_t kSize = (kSlots - 1) * 16; // 4080 numbers
    uint64_t top;                                        // highest number accepted
    uint64_t slot[kSlots];

    // Whether `n` could be accepted: checked before the packet is authenticated.
    Replay check(uint64_t n);
    // Marks `n` received, after the packet proved authentic: false (outside
    // or seen) when another thread took it meanwhile or the window moved on.
    Replay accept(uint64_t n);
};

// ---- the prepared state of one direction ------------------------------------------

// The counters of a transmit direction: the sequence number, packet id or
// message counter every packet carries, and ESP's GCM explicit IV. Nonces
// must never repeat under one key, and the peers drop numbers they have seen:
// a command that installs a direction again with the very same keys and
// identifier hands the counters on instead of restarting them; the last
// state using them frees them.
struct alignas(64) TxCounters {
    uint64_t numbers; // the next number to send
    uint64_t nonces;  // the next GCM explicit IV
    int32_t users;    // states holding them (command thread only)
};

} // namespace vantl

// One direction of a keyed tunnel or MACsec port, as its command prepared it.
// Everything a packet needs comes from here, never from the record, which a
// command may be rewriting meanwhile.
struct key_state {
    uint64_t generation;
    const EVP_CIPHER *cipher; // the fetched implementation
    int enc;                  // 1 encrypts (transmit), 0 decrypts (receive)
    unsigned char key[vantl::kMaxCipherKey];
    int32_t blk;         // padding modulus; the IV field's length in the block-cipher modes
    int32_t ivLen;       // bytes of it the cipher reads
    int32_t cipherBlock; // the cipher's own block: received data must be a multiple
    int32_t tag;         // AEAD tag length; 0 in the block-cipher modes
    int32_t icv;         // HMAC bytes carried; 0 none
    unsigned char salt[4];
    uint32_t session;            // ESP SPI, OpenVPN's second packet-id word, WireGuard's index
    vantl::TxCounters *counters; // transmit (see TxCounters), null on receive
    vantl::PreparedHmac hmac;
    alignas(64) uint64_t epoch; // receive, OpenVPN: the last time word << 32 | its epoch
    vantl::ReplayWindow window; // receive
};

namespace vantl {

using KeyState = key_state;

// The calling thread's cipher context keyed for `k` (computed once per state
// and thread); the caller sets the IV of each packet with setIv. Null when
// it could not be set up.
EVP_CIPHER_CTX *keyedContext(const KeyState &k);
inline bool setIv(EVP_CIPHER_CTX *c, const unsigned char *iv) {
    return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) == 1;
}
// `n` unpredictable bytes (the IVs of the block-cipher modes) from the
// thread's own generator; false when it could not be set up.
bool unpredictableBytes(unsigned char *out, int32_t n);
// En- or decrypts `len` bytes in place; every byte must come out at once.
bool cryptInPlace(EVP_CIPHER_CTX *c, unsigned char *data, int32_t len);

// Takes the next number of a transmit counter (unique across threads).
inline uint64_t takeNumber(uint64_t &counter) {
    return std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// The decrypted packet at [payload, end) re-enters the layer loop on `port`
// with `ethertype` written into the two bytes in front of it.
inline Next reenterDecrypted(Frame &f, int32_t port, int32_t payload, int32_t end,
                             int32_t ethertype) {
    f.end = end - kHeadroom;
    put16(f.buf + payload - 2, uint32_t(ethertype));
    return reenterLayer(f, port, payload - 2);
}

// ---- commands -----------------------------------------------------------------------

// A fresh state of one direction from `keys` (cipher, key, block, tag and
// HMAC lengths, prepared HMAC pads), with its own generation; `enc` 1 for the
// transmit direction. The kind sets its own fields before publishing it.
KeyState *newKeyState(const tunnel_keys &keys, int enc);
// The same in place, from a raw key and HMAC pads (MACsec keeps its keys in
// the port record).
void prepareKeyState(KeyState &k, const EVP_CIPHER *alg, const unsigned char *key, const EVP_MD *md,
                     const unsigned char *pads, int32_t padLen, int enc);
// Zeroed memory aligned for the states (their counters sit on cache lines
// of their own); the process ends when there is none. Freed with free().
constexpr size_t kStateAlign = 64;
void *allocAligned(size_t size);
// Gives the transmit state `fresh` the counters of `old` when both have the
// same cipher, key, salt, HMAC key and identifier (`session`), else counters
// of its own starting at `number` and `nonce`.
void takeCounters(KeyState &fresh, const KeyState *old, uint64_t number, uint64_t nonce);
// Frees a state once no packet thread can still hold it; null does nothing.
void retireKeyState(KeyState *k);

// Token checks every keyed command makes (a refusal's reason, or null): key
// text of an odd number of digits, or more than a key buffer holds.
const char *invalidKeyText(const Command &cmd, std::initializer_list<int> tokens);
// The block-cipher mode's geometry: a padding modulus of 1 to 255 that is a
// multiple of the cipher's block and holds its IV, and no AEAD cipher.
const char *invalidBlockMode(const EVP_CIPHER *alg, int32_t blk);
// A cipher key of at least the cipher's key length.
const char *invalidKeyLength(const EVP_CIPHER *alg, int32_t len);
// An HMAC length of 0 up to the digest's size.
const char *invalidHmacLength(const EVP_MD *md, int32_t len);

// The states a keyed tunnel command replaces: those of the neighbour with
// its id and of the tunnel entry with its key for `proto`, when they are of a
// keyed kind.
struct ReplacedStates {
    KeyState *tx, *rx;
    int32_t txKind, rxKind; // the records' kinds
};
ReplacedStates replacedStates(const TunnelHalves<tun4_entry> &h, uint32_t proto);
ReplacedStates replacedStates(const TunnelHalves<tun6_entry> &h, uint32_t proto);

// Adds (or on "del" removes) both halves of a keyed tunnel with the states
// `tx` and `rx` (null on "del"), then retires the states they replaced.
void changeKeyedTunnel(const Command &cmd, TunnelHalves<tun4_entry> &h, uint32_t proto,
                       KeyState *tx, KeyState *rx);
void changeKeyedTunnel(const Command &cmd, TunnelHalves<tun6_entry> &h, uint32_t proto,
                       KeyState *tx, KeyState *rx);

// The course of a keyed tunnel command once its halves are read: on "del"
// both go; keys that cannot work (`why`) are refused and nothing changes;
// otherwise `prepare(h)` fills the halves' keys and returns the transmit
// and receive states, and both halves are installed with them.
template <class E, class Prepare>
int installKeyed(const Command &cmd, TunnelHalves<E> &h, uint32_t proto, const char *why,
                 Prepare prepare) {
    if (cmd.del) {
        changeKeyedTunnel(cmd, h, proto, nullptr, nullptr);
        return 0;
    }
    if (why != nullptr) {
        refuseCommand(cmd, why);
        return 0;
    }
    auto [tx, rx] = prepare(h);
    changeKeyedTunnel(cmd, h, proto, tx, rx);
    return 0;
}

// Reads key token `i` into a record's buffer; HMAC keys are prepared (myHmacSetup).
void readKey(const Command &cmd, int i, unsigned char dat[kKeyBufSize], int32_t &len);
void readHmacKey(const Command &cmd, int i, const EVP_MD *md, unsigned char dat[kKeyBufSize],
                 int32_t &len);

} // namespace vantl
