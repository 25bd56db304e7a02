// Port output stage and MACsec (placeholder until the feature lands).
#include "tunnels/macsec.h"

namespace vantl {

bool macsecIngress(Frame &) { return true; }

} // namespace vantl

extern "C" int macsec_apply(packet_context *ctx, int32_t, int32_t *, int32_t *, int32_t *) {
    if (ctx->sgt < 0) return 0;
    return 0;
}
