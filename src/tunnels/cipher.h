// Cipher and digest helpers shared by the keyed packet paths and commands.
#pragma once

#include <cstdint>

#include <openssl/types.h>

#include "path/command.h"
#include "vantl/vantl.h"

namespace vantl {

// Every key, HMAC key and IV buffer of a record.
constexpr int32_t kKeyBufSize = 384;

// Scratch in the head room of the frame buffer: the security tag, the IV
// (the cipher reads at most 16 bytes of it) and a computed digest. Frames
// keep out of the first kScratchEnd bytes while a keyed path runs.
constexpr int32_t kScratchTag = 0;
constexpr int32_t kScratchIv = 16;
constexpr int32_t kScratchIvSize = 16;
constexpr int32_t kScratchDigest = 32;
constexpr int32_t kScratchDigestSize = 64;
constexpr int32_t kScratchEnd = kScratchDigest + kScratchDigestSize;

// The provider implementation fetched when a command resolved `alg` or `md`
// (the same algorithm without OpenSSL's fetch per use), else the handle itself.
const EVP_CIPHER *cipherImpl(const EVP_CIPHER *alg);
const EVP_MD *digestImpl(const EVP_MD *md);

// Writes the IV `prefix` followed by the big-endian packet number, cut or
// zero-filled to the 16 bytes a cipher may read, at `out`.
void assembleIv(unsigned char *out, const unsigned char *prefix, int32_t prefixLen, uint32_t pn);

// Parses key token i into a key buffer with str2key; false (out untouched)
// when the text holds more bytes than the buffer.
bool fitsKeyBuffer(const Command &cmd, int i);
int32_t parseKey(const Command &cmd, int i, unsigned char out[kKeyBufSize]);

} // namespace vantl
