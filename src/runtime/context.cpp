// Per-thread packet context: buffers, spares and the copy window.
#include <openssl/evp.h>

#include "runtime/reclaim.h"
#include "vantl/vantl.h"

// Slot numbers below follow the record: buf[0..3] spares, buf[4] the frame,
// handle[5] the side buffer's.
static_assert(sizeof(packet_context::buf) / sizeof(unsigned char *) == 5);
static_assert(sizeof(packet_context::handle) / sizeof(void *) == 6);

extern "C" {

int initContext(packet_context *ctx) {
    // The thread's reader slot, claimed here so that its first frame allocates nothing.
    if (vantl::tlsReader == nullptr) vantl::registerReader();
    ctx->cipher = EVP_CIPHER_CTX_new();
    if (ctx->cipher == nullptr) return 1;
    ctx->digest = EVP_MD_CTX_new();
    if (ctx->digest == nullptr) return 1;
    for (int i = 0; i < 5; i++) {
        if (allocPack(&ctx->handle[i], &ctx->buf[i], VANTL_BUFSIZE, ctx->hostArg) != 0) return 1;
    }
    if (allocPack(&ctx->handle[5], &ctx->macs, VANTL_MACS_SIZE, ctx->hostArg) != 0) return 1;
    return 0;
}

int refillContext(packet_context *ctx) {
    for (int i = 0; i < 4; i++) {
        if (ctx->buf[i] != nullptr) continue;
        if (allocPack(&ctx->handle[i], &ctx->buf[i], VANTL_BUFSIZE, ctx->hostArg) != 0) return 1;
    }
    return 0;
}

int shiftContext(packet_context *dst, packet_context *src) {
    if (src->buf[2] == nullptr) return 1;
    if (src->buf[3] == nullptr &&
        allocPack(&src->handle[3], &src->buf[3], VANTL_BUFSIZE, src->hostArg) != 0)
        return 1;
    dst->stat = src->stat;
    dst->hash = src->hash;
    dst->sgt = src->sgt;
    dst->macs = src->macs;
    dst->handle[5] = src->handle[5];
    dst->hostArg = src->hostArg;
    dst->cipher = src->cipher;
    dst->digest = src->digest;
    dst->buf[0] = nullptr;
    dst->handle[0] = nullptr;
    for (int i = 0; i < 4; i++) {
        dst->buf[i + 1] = src->buf[i];
        dst->handle[i + 1] = src->handle[i];
    }
    return 0;
}

void unshiftContext(packet_context *shifted, packet_context *orig) {
    for (int i = 0; i < 4; i++) {
        orig->buf[i] = shifted->buf[i + 1];
        orig->handle[i] = shifted->handle[i + 1];
    }
}

} // extern "C"
