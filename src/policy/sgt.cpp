// Security group tags: the tag header on ingress and egress, and the commands.
#include "policy/sgt.h"

#include "path/records.h"

namespace vantl {
namespace {

constexpr uint32_t kSgtVersionLengthOption = 0x01010001u; // version 1, length 1, option SGT
constexpr int32_t kMacPair = 12;

// Writes the 8-byte header carrying the low 16 bits of `sgt` at `at`.
void writeHeader(unsigned char *at, int32_t sgt) {
    put16(at, kSgtEthertype);
    put32(at + 2, kSgtVersionLengthOption);
    put16(at + 6, uint32_t(sgt) & 0xffff);
}

} // namespace

bool sgtIngress(Frame &f) {
    port2vrf_entry *rec = f.rec;
    if (rec == nullptr) return true;
    if (loadRelaxed(rec->sgttag) != 0) {
        if (!f.has(f.start, 10)) return left(drop(f, Drop::sgt_header_short));
        const unsigned char *h = f.buf + f.start;
        if (get16(h) != kSgtEthertype || get32(h + 2) != kSgtVersionLengthOption)
            return left(drop(f, Drop::sgt_header_missing));
        f.ctx->sgt = get16(h + 6);
        f.start += kSgtHeaderLength;
        f.ethertype = get16(h + 8);
    }
    int32_t forced = loadRelaxed(rec->sgtset);
    if (forced >= 0) f.ctx->sgt = forced;
    return true;
}

bool sgtPush(packet_context *ctx, int32_t *start, int32_t *ethertype) {
    if (*start - kSgtHeaderLength - kMacPair < 0) {
        countDrop(Drop::sgt_push_no_headroom);
        return false;
    }
    *start -= kSgtHeaderLength;
    writeHeader(ctx->buf[4] + *start, ctx->sgt);
    *ethertype = kSgtEthertype;
    return true;
}

int sgttagCmd(packet_context *, Command &cmd) {
    storeRelaxed(portRecord(cmd.num(2))->sgttag, cmd.del ? 0 : 1);
    return 0;
}

int sgtsetCmd(packet_context *, Command &cmd) {
    storeRelaxed(portRecord(cmd.num(2))->sgtset, cmd.del ? -1 : cmd.num(3));
    return 0;
}

} // namespace vantl
