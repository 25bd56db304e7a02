/* vantl public interface: tunnels. Included by vantl/vantl.h. */
#ifndef VANTL_TUNNELS_H
#define VANTL_TUNNELS_H

#include "vantl/vantl.h"

#ifdef __cplusplus
extern "C" {
#endif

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
