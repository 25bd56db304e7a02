// Frame injection commands. Both run on the command thread with its own
// context and send the frame of token 8 the number of times of token 2.
#include <cstring>

#include "path/command.h"
#include "path/frame.h"
#include "path/records.h"

namespace vantl {
namespace {

// A frame from its destination MAC on, as received frames are: it must fit
// behind the head room of a buffer wherever it goes (a hairpin copies it whole).
constexpr int32_t kMinFrame = 12;
constexpr int32_t kMaxFrame = VANTL_BUFSIZE - VANTL_HEADROOM;

// Decoded frame; the command thread is its only user.
unsigned char scratch[VANTL_BUFSIZE];
// Counters of injections while cpuPort names no data port.
iface_stat detachedStat;

struct Injection {
    int32_t repeat;
    int32_t len;
    int32_t target;    // output port, subinterface or bundle; or neighbour id
    int32_t ethertype; // scratch bytes 12-13
};

// Tokens 2 count, 3 length, 4 target, 6 security group tag, 7 flow hash, 8 frame.
bool readInjection(packet_context *ctx, const Command &cmd, Injection &in) {
    in.len = cmd.num(3);
    if (in.len < kMinFrame || in.len > kMaxFrame) {
        refuseCommand(cmd, 3, "frame length out of range");
        return false;
    }
    in.repeat = cmd.num(2);
    in.target = cmd.num(4);
    bool cpuIsPort = cpuPort >= 0 && cpuPort < dataPorts && ifaceStat[cpuPort] != nullptr;
    ctx->stat = cpuIsPort ? ifaceStat[cpuPort] : &detachedStat;
    ctx->sgt = cmd.num(6);
    ctx->hash = uint32_t(cmd.num(7));
    std::memset(scratch, 0, sizeof(scratch));
    cmd.key(8, scratch, int32_t(sizeof(scratch)));
    in.ethertype = get16(scratch + 12);
    return true;
}

// Each repetition sends from a spare buffer of a shifted context, so a
// buffer the host keeps is replaced by the next shift's allocation.
template <class Send> void repeat(packet_context *ctx, const Injection &in, Send send) {
    for (int32_t i = 0; i < in.repeat; i++) {
        packet_context copy{};
        if (shiftContext(&copy, ctx) != 0) return;
        std::memcpy(copy.buf[4] + kHeadroom, scratch + 12, size_t(in.len - 12));
        std::memcpy(ctx->macs, scratch, 16);
        send(&copy);
        unshiftContext(&copy, ctx);
    }
}

} // namespace

int packoutCmd(packet_context *ctx, Command &cmd) {
    Injection in;
    if (!readInjection(ctx, cmd, in)) return 0;
    repeat(ctx, in, [&](packet_context *copy) {
        send2subif(copy, in.target, kHeadroom, in.len - 12, in.ethertype);
    });
    return 0;
}

int neighoutCmd(packet_context *ctx, Command &cmd) {
    Injection in;
    if (!readInjection(ctx, cmd, in)) return 0;
    neigh_entry *neigh = findNeigh(in.target);
    if (neigh == nullptr) return 0;
    repeat(ctx, in, [&](packet_context *copy) {
        send2neigh(copy, neigh, kHeadroom, in.len - 12, in.ethertype);
    });
    return 0;
}

} // namespace vantl
