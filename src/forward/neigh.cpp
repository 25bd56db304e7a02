// Neighbour output.
#include "forward/neigh.h"

#include <cstring>

using namespace vantl;

extern "C" void send2neigh(packet_context *ctx, neigh_entry *neigh, int32_t start, int32_t end,
                           int32_t ethertype) {
    count(neigh->pack, neigh->byte, end);
    std::memcpy(ctx->macs, neigh->dmac, 6);
    std::memcpy(ctx->macs + 6, neigh->smac, 6);
    send2subif(ctx, neigh->port, start, end, ethertype);
}
