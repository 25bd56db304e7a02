// Port output stage.
#include "forward/frame.h"

extern "C" int macsec_apply(packet_context *ctx, int32_t, int32_t *, int32_t *, int32_t *) {
    if (ctx->sgt < 0) return 0;
    return 0;
}
