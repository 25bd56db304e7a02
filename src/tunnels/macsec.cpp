// MACsec: the protection of the port output stage, the check of the ingress
// port stage, the "macsec" command and its report line.
//
// A protected frame: MAC pair, security tag (ethertype, TCI/AN 0x0C, short
// length, packet number), secure data (inner ethertype, payload, zero
// padding), the AEAD tag when in AEAD mode, the truncated HMAC when configured.
#include "tunnels/macsec.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "path/command.h"
#include "path/records.h"
#include "path/text.h"
#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tunnels/cipher.h"
#include "tunnels/keyed.h"
#include "vantl/tunnels.h"

namespace vantl {
namespace {

constexpr int32_t kTagLen = 8;
constexpr unsigned char kTciAn = 0x0C;
// Secure data below this length is announced in the short length octet.
constexpr int32_t kShortLimit = 48;
constexpr int32_t kMacPair = 12;

// What "macsec" sets up outside the port record, which the port table moves
// and copies while frames are sent: the packet numbers (first: the record's
// seqTxCell points at them; a number must never be given out twice, as a
// repeated IV breaks the cipher) and both directions' prepared keys.
struct MacsecState {
    uint32_t packetNumbers;
    KeyState tx, rx;
};
static_assert(offsetof(MacsecState, packetNumbers) == 0);

MacsecState *stateOf(port2vrf_entry &r) {
    return reinterpret_cast<MacsecState *>(loadPtr(r.seqTxCell));
}

// The port's MACsec settings, loaded once per frame: the command thread may
// rewrite them meanwhile, and every bound below is computed from this copy.
struct Settings {
    int32_t ethertype;
    int32_t blkLen;
    int32_t tagLen;
    int32_t hashOutLen;
    bool needMacs;
    bool needAead;
};

// The command refuses a block length below 1; 1 keeps the modulus safe regardless.
Settings settings(port2vrf_entry &r) {
    int32_t blk = loadRelaxed(r.encrBlkLen);
    return Settings{loadRelaxed(r.macsec),        blk < 1 ? 1 : blk,
                    loadRelaxed(r.encrTagLen),    loadRelaxed(r.hashOutLen),
                    loadRelaxed(r.needMacs) != 0, loadRelaxed(r.needAead) != 0};
}

// Exits of the ingress check and of the output stage after counting the site.
bool fail(Frame &f, Drop site) {
    drop(f, site);
    return false;
}

constexpr HmacSites kTxHmac{Drop::macsec_tx_hmac_init, Drop::macsec_tx_hmac_update,
                            Drop::macsec_tx_hmac_final};
constexpr HmacSites kRxHmac{Drop::macsec_rx_hmac_init, Drop::macsec_rx_hmac_update,
                            Drop::macsec_rx_hmac_final};

// HMAC over the MAC pair (when given), the security tag and `len` bytes of
// data; the full digest goes to `out`. False with the failing step's site.
bool hmacOver(EVP_MD_CTX *dc, const KeyState &k, const unsigned char *macs,
              const unsigned char *tag, const unsigned char *data, int32_t len, unsigned char *out,
              const HmacSites &sites, Drop &failed) {
    if (macs == nullptr)
        return computeHmac(k.hmac, dc, {{tag, kTagLen}, {data, size_t(len)}}, out, sites, failed);
    return computeHmac(k.hmac, dc, {{macs, kMacPair}, {tag, kTagLen}, {data, size_t(len)}}, out,
                       sites, failed);
}

// The thread's context keyed for the direction, with the IV (prefix, then
// the packet number) set; null when it could not be set up.
EVP_CIPHER_CTX *startCipher(const KeyState &k, const unsigned char *ivPrefix, int32_t ivLen,
                            uint32_t pn, unsigned char *buf) {
    unsigned char *iv = buf + kScratchIv;
    assembleIv(iv, ivPrefix, ivLen, pn);
    EVP_CIPHER_CTX *c = keyedContext(k);
    return c != nullptr && setIv(c, iv) ? c : nullptr;
}

// AEAD additional data: the MAC pair when authenticated, then the security tag.
bool feedAad(EVP_CIPHER_CTX *cc, const unsigned char *macs, const unsigned char *tag) {
    int outl = 0;
    if (macs != nullptr && EVP_CipherUpdate(cc, nullptr, &outl, macs, kMacPair) != 1) return false;
    return EVP_CipherUpdate(cc, nullptr, &outl, tag, kTagLen) == 1;
}

void writeTag(unsigned char *tag, int32_t ethertype, int32_t secureLen, uint32_t pn) {
    put16(tag, uint32_t(ethertype));
    tag[2] = kTciAn;
    tag[3] = uint8_t(secureLen < kShortLimit ? secureLen : 0);
    put32(tag + 4, pn);
}

// ---- output ---------------------------------------------------------------

int32_t paddingFor(int32_t len, int32_t blk) { return (blk - len % blk) % blk; }

// Whether padding, AEAD tag and the full digest fit behind the frame, and the
// security tag and MAC pair in front of it, clear of the scratch area.
bool outputRoom(packet_context *ctx, const Settings &s, int32_t start, int32_t end, int32_t pad) {
    if (start - kTagLen - kMacPair < kScratchEnd) return failOut(Drop::macsec_tx_no_headroom);
    int64_t tail = int64_t(pad) + (s.needAead ? s.tagLen : 0);
    if (s.hashOutLen > 0) tail += kScratchDigestSize;
    if (!claimTail(ctx->buf[4], int64_t(kHeadroom) + end, tail))
        return failOut(Drop::macsec_tx_no_tailroom);
    return true;
}

// AEAD: additional data, the data in place, finish, then the tag behind it.
bool encryptAead(EVP_CIPHER_CTX *cc, packet_context *ctx, const Settings &s,
                 const unsigned char *tag, unsigned char *data, int32_t len) {
    if (!feedAad(cc, s.needMacs ? ctx->macs : nullptr, tag)) return failOut(Drop::macsec_tx_aad);
    if (!cryptInPlace(cc, data, len)) return failOut(Drop::macsec_tx_encrypt);
    int outl = 0;
    if (EVP_CipherFinal_ex(cc, data + len, &outl) != 1 || outl != 0)
        return failOut(Drop::macsec_tx_final);
    if (EVP_CIPHER_CTX_ctrl(cc, kGetTag, s.tagLen, data + len) != 1)
        return failOut(Drop::macsec_tx_get_tag);
    return true;
}

// Steps 6 to 13 of the output stage on a port with MACsec on.
int macsecEncrypt(packet_context *ctx, port2vrf_entry &rec, const Settings &s, int32_t *start,
                  int32_t *end, int32_t *ethertype) {
    unsigned char *buf = ctx->buf[4];
    // Packet numbers come from the counter "macsec" set up, unique across
    // threads and across the copies of the record a table move leaves
    // behind; a record caught mid-move without one sends nothing.
    MacsecState *m = stateOf(rec);
    if (m == nullptr) {
        countDrop(Drop::macsec_tx_no_packet_numbers);
        return 1;
    }
    count(rec.packTx, rec.byteTx, *end);
    uint32_t pn =
        std::atomic_ref<uint32_t>(m->packetNumbers).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(rec.seqTx).fetch_add(1, std::memory_order_relaxed);
    int32_t d = kHeadroom + *end - *start;
    int32_t pad = paddingFor(d, s.blkLen);
    if (!outputRoom(ctx, s, *start, *end, pad)) return 1;
    std::memset(buf + kHeadroom + *end, 0, size_t(pad));
    *end += pad;
    d += pad;
    EVP_CIPHER_CTX *cc = startCipher(m->tx, rec.ivDatTx, loadRelaxed(rec.ivLenTx), pn, buf);
    if (cc == nullptr) {
        countDrop(Drop::macsec_tx_cipher_init);
        return 1;
    }
    unsigned char *tag = buf + kScratchTag;
    writeTag(tag, s.ethertype, d, pn);
    unsigned char *data = buf + *start;
    int32_t t = d;
    if (s.needAead) {
        if (!encryptAead(cc, ctx, s, tag, data, d)) return 1;
        *end += s.tagLen;
        t += s.tagLen;
    } else if (!cryptInPlace(cc, data, d)) {
        countDrop(Drop::macsec_tx_encrypt);
        return 1;
    }
    if (s.hashOutLen > 0) {
        Drop failed{};
        if (!hmacOver(ctx->digest, m->tx, s.needMacs ? ctx->macs : nullptr, tag, data, t, data + t,
                      kTxHmac, failed)) {
            countDrop(failed);
            return 1;
        }
        *end += s.hashOutLen;
    }
    *start -= kTagLen;
    std::memcpy(buf + *start, tag, kTagLen);
    *ethertype = s.ethertype;
    return 0;
}

// ---- input ----------------------------------------------------------------

// Length of the secure data (AEAD tag included) that the tag and the frame
// announce, or false after dropping a frame whose lengths do not add up.
bool secureLength(Frame &f, const Settings &s, int32_t &len) {
    int32_t avail = f.limit() - (f.start + kTagLen);
    if (s.hashOutLen > avail) return fail(f, Drop::macsec_rx_hmac_past_end);
    len = avail - s.hashOutLen;
    int32_t shortLen = f.buf[f.start + 3];
    if (shortLen > 0) {
        // In 64 bits: the tag length is the command's and may be near the 32-bit limit.
        int64_t announced = int64_t(shortLen) + s.tagLen;
        if (announced > len) return fail(f, Drop::macsec_rx_short_length_past_end);
        len = int32_t(announced);
    }
    if (len < 1) return fail(f, Drop::macsec_rx_data_empty);
    if (!s.needAead && len % s.blkLen != 0) return fail(f, Drop::macsec_rx_data_misaligned);
    // The decrypted data must at least hold the inner ethertype.
    if ((s.needAead ? len - s.tagLen : len) < 2) return fail(f, Drop::macsec_rx_data_short);
    return true;
}

// Compares the carried HMAC with one computed over MAC pair, tag and data.
bool checkHmac(Frame &f, const MacsecState &m, const Settings &s, int32_t len) {
    unsigned char *tag = f.buf + f.start;
    unsigned char *data = tag + kTagLen;
    unsigned char *digest = f.buf + kScratchDigest;
    Drop failed{};
    if (!hmacOver(f.ctx->digest, m.rx, s.needMacs ? f.buf + kHeadroom : nullptr, tag, data, len,
                  digest, kRxHmac, failed)) {
        return fail(f, failed);
    }
    if (CRYPTO_memcmp(digest, data + len, size_t(s.hashOutLen)) != 0)
        return fail(f, Drop::macsec_rx_hmac_mismatch);
    return true;
}

// AEAD: additional data, the data in place, then the tag check; `len` loses the tag.
bool decryptAead(Frame &f, EVP_CIPHER_CTX *cc, const Settings &s, int32_t &len) {
    unsigned char *tag = f.buf + f.start;
    unsigned char *data = tag + kTagLen;
    if (!feedAad(cc, s.needMacs ? f.buf + kHeadroom : nullptr, tag))
        return fail(f, Drop::macsec_rx_aad);
    len -= s.tagLen;
    if (!cryptInPlace(cc, data, len)) return fail(f, Drop::macsec_rx_decrypt);
    if (EVP_CIPHER_CTX_ctrl(cc, kSetTag, s.tagLen, data + len) != 1)
        return fail(f, Drop::macsec_rx_set_tag);
    int outl = 0;
    if (EVP_CipherFinal_ex(cc, f.buf + kScratchDigest, &outl) != 1)
        return fail(f, Drop::macsec_rx_tag_check);
    return true;
}

bool decrypt(Frame &f, port2vrf_entry &rec, const MacsecState &m, const Settings &s, uint32_t pn,
             int32_t &len) {
    EVP_CIPHER_CTX *cc = startCipher(m.rx, rec.ivDatRx, loadRelaxed(rec.ivLenRx), pn, f.buf);
    if (cc == nullptr) return fail(f, Drop::macsec_rx_cipher_init);
    if (s.needAead) return decryptAead(f, cc, s, len);
    if (!cryptInPlace(cc, f.buf + f.start + kTagLen, len)) return fail(f, Drop::macsec_rx_decrypt);
    return true;
}

} // namespace

bool macsecIngress(Frame &f) {
    port2vrf_entry &rec = *f.rec;
    Settings s = settings(rec);
    count(rec.packRx, rec.byteRx, f.end);
    if (f.ethertype != s.ethertype) return fail(f, Drop::macsec_rx_not_macsec);
    if (!f.has(f.start, kTagLen)) return fail(f, Drop::macsec_rx_tag_short);
    if (f.start < kScratchEnd) return fail(f, Drop::macsec_rx_no_headroom);
    if (f.buf[f.start + 2] != kTciAn) {
        punt(f, Drop::macsec_rx_tci_an);
        return false;
    }
    uint32_t pn = get32(f.buf + f.start + 4);
    int32_t len = 0;
    if (!secureLength(f, s, len)) return false;
    const MacsecState *m = stateOf(rec);
    if (m == nullptr) return fail(f, Drop::macsec_rx_cipher_init);
    if (s.hashOutLen > 0 && !checkHmac(f, *m, s, len)) return false;
    if (!decrypt(f, rec, *m, s, pn, len)) return false;
    f.start += kTagLen;
    f.end = f.start + len - kHeadroom;
    count(rec.packOk, rec.byteOk, f.end);
    f.ethertype = get16(f.buf + f.start);
    return true;
}

// ---- the "macsec" command ----------------------------------------------------

namespace {

constexpr int kFirstKeyToken = 10, kLastKeyToken = 15;

// Why the command cannot take effect, or null, and the token it concerns.
// Keys must fit their buffers, the padding modulus must be at least 1,
// lengths must not be negative, an HMAC cannot carry more than the digest,
// and AEAD mode needs an AEAD cipher.
const char *invalidMacsec(const Command &cmd, int &token) {
    for (token = kFirstKeyToken; token <= kLastKeyToken; token++) {
        if (!fitsKeyBuffer(cmd, token)) return "key, IV or HMAC key longer than 384 bytes";
    }
    token = 4;
    if (cmd.num(4) < 1) return "cipher block length below 1";
    token = 5;
    if (cmd.num(5) < 0) return "negative HMAC length";
    token = 6;
    if (cmd.num(6) < 0) return "negative tag length";
    const EVP_CIPHER *alg = getEncrAlg(cmd.str(8));
    const EVP_MD *md = getHashAlg(cmd.str(9));
    if (alg == nullptr || md == nullptr) return nullptr;
    token = 5;
    if (cmd.num(5) > EVP_MD_get_size(md)) return "HMAC length above the digest size";
    token = 7;
    bool aeadCipher = (EVP_CIPHER_get_flags(alg) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    if ((cmd.num(7) & 2) != 0 && !aeadCipher) return "AEAD mode with a cipher that is not AEAD";
    return nullptr;
}

void releaseState(void *p, uintptr_t) {
    OPENSSL_cleanse(p, sizeof(MacsecState));
    std::free(p);
}

// The packet numbers from 0 and the keys as the record now holds them,
// published whole; frames still using the old state finish within the grace
// period before it is freed.
void publishState(port2vrf_entry &r) {
    auto *fresh = static_cast<MacsecState *>(allocAligned(sizeof(MacsecState)));
    const EVP_CIPHER *alg = r.encrAlg;
    const EVP_MD *md = r.hashAlg;
    prepareKeyState(fresh->tx, alg, r.encrKeyDatTx, md, r.hashKeyDatTx, r.hashKeyLenTx, 1);
    prepareKeyState(fresh->rx, alg, r.encrKeyDatRx, md, r.hashKeyDatRx, r.hashKeyLenRx, 0);
    uint32_t *old = r.seqTxCell;
    std::atomic_ref<uint32_t *>(r.seqTxCell)
        .store(&fresh->packetNumbers, std::memory_order_release);
    if (old != nullptr) retire(releaseState, old);
}

void resetCounters(port2vrf_entry &r) {
    storeRelaxed(r.seqTx, 0u);
    for (uint64_t *c : {&r.packRx, &r.byteRx, &r.packOk, &r.byteOk, &r.packTx, &r.byteTx})
        storeRelaxed(*c, uint64_t(0));
}

void storeKey(const Command &cmd, int i, unsigned char *dat, int32_t &len) {
    storeRelaxed(len, parseKey(cmd, i, dat));
}

void storeHmacKey(const Command &cmd, int i, const EVP_MD *md, unsigned char *dat, int32_t &len) {
    int32_t n = parseKey(cmd, i, dat);
    myHmacSetup(md, dat, &n);
    storeRelaxed(len, n);
}

// Tokens 3 to 15 in order; an unknown cipher or digest leaves MACsec off.
void configure(port2vrf_entry &r, const Command &cmd) {
    storeRelaxed(r.macsec, cmd.num(3));
    resetCounters(r);
    storeRelaxed(r.encrBlkLen, cmd.num(4));
    storeRelaxed(r.hashOutLen, cmd.num(5));
    storeRelaxed(r.encrTagLen, cmd.num(6));
    storeRelaxed(r.needMacs, cmd.num(7) & 1);
    storeRelaxed(r.needAead, (cmd.num(7) >> 1) & 1);
    const EVP_CIPHER *alg = getEncrAlg(cmd.str(8));
    if (alg == nullptr) return storeRelaxed(r.macsec, 0);
    storeRelaxed(r.encrAlg, alg);
    const EVP_MD *md = getHashAlg(cmd.str(9));
    if (md == nullptr) return storeRelaxed(r.macsec, 0);
    storeRelaxed(r.hashAlg, md);
    storeKey(cmd, 10, r.encrKeyDatRx, r.encrKeyLenRx);
    storeKey(cmd, 11, r.encrKeyDatTx, r.encrKeyLenTx);
    storeKey(cmd, 12, r.ivDatRx, r.ivLenRx);
    storeKey(cmd, 13, r.ivDatTx, r.ivLenTx);
    storeHmacKey(cmd, 14, md, r.hashKeyDatRx, r.hashKeyLenRx);
    storeHmacKey(cmd, 15, md, r.hashKeyDatTx, r.hashKeyLenTx);
    publishState(r);
}

} // namespace

int macsecCmd(packet_context *, Command &cmd) {
    int token = -1;
    if (const char *why = invalidMacsec(cmd, token)) {
        refuseCommand(cmd, token, why);
        // A refused "del" still switches MACsec off; nothing else changes.
        port2vrf_entry *r = find<port2vrf_entry>(port2vrf_table, cmd.num(2));
        if (cmd.del && r != nullptr) storeRelaxed(r->macsec, 0);
        return 0;
    }
    port2vrf_entry &r = *portRecord(cmd.num(2));
    configure(r, cmd);
    if (cmd.del) storeRelaxed(r.macsec, 0);
    return 0;
}
bool macsecProtect(packet_context *ctx, port2vrf_entry &rec, int32_t *start, int32_t *end,
                   int32_t *ethertype) {
    Settings s = settings(rec);
    if (s.ethertype == 0) return true;
    return macsecEncrypt(ctx, rec, s, start, end, ethertype) == 0;
}

void macsecReportLine(port2vrf_entry &rec) {
    long packRx = counter(rec.packRx), byteRx = counter(rec.byteRx);
    std::fprintf(commandTx, "macsec_cnt %i %li %li %li %li %li %li\r\n", rec.port, packRx, byteRx,
                 counter(rec.packTx), counter(rec.byteTx), packRx - counter(rec.packOk),
                 byteRx - counter(rec.byteOk));
}

} // namespace vantl
