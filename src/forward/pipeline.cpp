// Ingress entry: counts the frame, branches for the CPU port, then the layer loop.
#include "forward/frame.h"
#include "forward/punt.h"

using namespace vantl;

extern "C" void processDataPacket(packet_context *ctx, int32_t len, int32_t port) {
    count(ctx->stat->packRx, ctx->stat->byteRx, len);
    if (port == cpuPort) {
        cpuIngress(ctx, len);
        return;
    }
    ctx->hash = 0;
    ctx->sgt = 0;
    Frame f;
    f.ctx = ctx;
    f.buf = ctx->buf[4];
    f.port = port;
    f.start = kHeadroom + 12;
    f.end = len;
    f.passes = 0;
    f.rec = nullptr;
    // The layer loop comes with the ingress pipeline.
    (void)f;
}
