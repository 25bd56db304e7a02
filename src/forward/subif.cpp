// Port output.
#include "forward/frame.h"

using namespace vantl;

extern "C" int send2subif(packet_context *ctx, int32_t port, int32_t start, int32_t end,
                          int32_t ethertype) {
    if (macsec_apply(ctx, port, &start, &end, &ethertype) != 0) return 1;
    return portTransmit(ctx, port, start, end);
}
