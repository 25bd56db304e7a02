// The VRF sampler: copies of routed packets to the CPU port, and its commands.
#include "policy/sampler.h"

#include <cstring>

#include "path/records.h"

namespace vantl {
namespace {

constexpr uint32_t kSampleMark = 0x80000000u; // top bit of the CPU port word: a sample

} // namespace

bool samplePacket(Frame &f, vrf2rib_entry &vrf, int32_t ethertype) {
    int32_t every = loadRelaxed(vrf.sampler);
    if (every <= 0 || loadRelaxed(vrf.pack) % uint64_t(every) != 0) return true;
    if (cpuPort < 0 || cpuPort >= dataPorts) return true;
    packet_context *ctx = f.ctx;
    if (ctx->buf[2] == nullptr ||
        (ctx->buf[3] == nullptr &&
         allocPack(&ctx->handle[3], &ctx->buf[3], VANTL_BUFSIZE, ctx->hostArg) != 0)) {
        return left(drop(f, Drop::sampler_no_buffer));
    }
    // The punt layout: port word, the frame's MAC pair, ethertype, IP packet.
    unsigned char *copy = ctx->buf[3] + kHeadroom;
    int32_t length = ipLength(f);
    put32(copy, uint32_t(f.port) | kSampleMark);
    std::memcpy(copy + 4, f.buf + kHeadroom, 12);
    put16(copy + 16, uint32_t(ethertype));
    std::memcpy(copy + 18, f.buf + f.l3, size_t(length));
    count(ifaceStat[cpuPort]->packTx, ifaceStat[cpuPort]->byteTx, 18 + length);
    if (sendPack(ctx->handle[3], copy, 18 + length, cpuPort) != 0) {
        ctx->buf[3] = nullptr;
        ctx->handle[3] = nullptr;
    }
    return true;
}

int sampler4Cmd(packet_context *, Command &cmd) {
    storeRelaxed(vrf4(cmd.num(2))->sampler, cmd.del ? 0 : cmd.num(3));
    return 0;
}

int sampler6Cmd(packet_context *, Command &cmd) {
    storeRelaxed(vrf6(cmd.num(2))->sampler, cmd.del ? 0 : cmd.num(3));
    return 0;
}

} // namespace vantl
