// The port output, in the order its steps run: the output stage of the port
// (output policer, security group tag, MACsec), subinterface tags with the
// stages of each level, the bundle member or the hairpin, the transmit step.
#include "forward/output.h"

#include <cstring>

#include "path/records.h"
#include "path/transmit.h"
#include "policy/policer.h"
#include "policy/sgt.h"
#include "tunnels/macsec.h"

namespace vantl {
namespace {

constexpr int32_t kTagLength = 4;
constexpr uint32_t kTpid = 0x8100;
// A frame passes at most two hairpins.
constexpr int32_t kMaxHairpins = 2;

// The output stage of one level; a refusal is send2subif's answer. Frames
// from the CPU port and ports without a record (most levels) pass at once.
bool levelStage(Frame &f, port2vrf_entry *rec) {
    if (f.ctx->sgt < 0 || rec == nullptr) return true;
    if (outputStage(f.ctx, rec, &f.start, &f.end, &f.ethertype)) return true;
    f.result = 1;
    return false;
}

// ... of the level's port, which most ports skip with one test.
bool levelStage(Frame &f, int32_t port) {
    return (portFeatures(port) & kOutputStage) == 0 || levelStage(f, findPort(port));
}

// Writes 81 00 + VLAN id in front of the ethertype field, keeping room for the MAC pair.
bool pushTag(Frame &f, int32_t vlan) {
    if (f.start - kTagLength < 12) {
        countDrop(Drop::subif_no_headroom);
        return false;
    }
    f.ctx->hash ^= uint32_t(vlan);
    unsigned char *tag = f.ctx->buf[4] + f.start - kTagLength;
    put16(tag, kTpid);
    put16(tag + 2, uint32_t(vlan));
    f.start -= kTagLength;
    f.ethertype = int32_t(kTpid);
    return true;
}

// Inner tag, the outer subinterface's stage and outer tag for QinQ, then the parent's stage.
bool tagged(Frame &f, int32_t &port, vlanout_entry &t) {
    if (!pushTag(f, t.vlan)) return false;
    if (t.outer > 0 && !(levelStage(f, t.mid) && pushTag(f, t.outer))) return false;
    port = t.port;
    count(t.pack, t.byte, f.end);
    return levelStage(f, port);
}

// Folds the flow hash to 4 bits: all frames of a flow pick the same slot.
int32_t bundleSlot(uint32_t h) {
    uint32_t v = (h & 0xFFFF) ^ (h >> 16);
    uint32_t w = (v & 0xFF) ^ (v >> 8);
    return int32_t((w & 0x0F) ^ (w >> 4));
}

// The frame becomes one received on `peer`: its MAC pair in front, moved to
// the head room's end as a received frame sits, and the loop goes round.
Next hairpin(Frame &f, int32_t peer) {
    int32_t from = f.start - 12;
    int32_t len = f.end + kHeadroom - from;
    if (f.hairpins >= kMaxHairpins) {
        countDrop(Drop::hairpin_too_deep);
        return Next::done;
    }
    unsigned char *buf = f.ctx->buf[4];
    if (!claimTail(buf, kHeadroom, len)) {
        countDrop(Drop::hairpin_too_long);
        return Next::done;
    }
    std::memcpy(buf + from, f.ctx->macs, 12);
    std::memmove(buf + kHeadroom, buf + from, size_t(len));
    f.buf = buf;
    f.hairpins++;
    f.entry = Entry::received;
    f.port = peer;
    f.end = len;
    return Next::again;
}

} // namespace

bool outputStage(packet_context *ctx, port2vrf_entry *rec, int32_t *start, int32_t *end,
                 int32_t *ethertype) {
    if (ctx->sgt < 0 || rec == nullptr) return true;
    int32_t meter = loadRelaxed(rec->rateout);
    if (meter != 0 && !outputPolicer(meter, *start, *end)) return false;
    if (loadRelaxed(rec->sgttag) != 0 && !sgtPush(ctx, start, ethertype)) return false;
    // Most ports encrypt nothing: their settings need not be read.
    if (loadRelaxed(rec->macsec) == 0) return true;
    return macsecProtect(ctx, *rec, start, end, ethertype);
}

// The port's summary tells which levels it has: most ports have no output
// stage, no tags and no bundle, and go straight to the transmit step.
Next sendOut(Frame &f, int32_t port, port2vrf_entry *rec) {
    f.result = 0;
    uint32_t features = portFeatures(port);
    if ((features & kOutputStage) != 0 && !levelStage(f, rec)) return Next::done;
    if ((features & kVlanOut) != 0) {
        if (vlanout_entry *t = find<vlanout_entry>(vlanout_table, port)) {
            if (!tagged(f, port, *t)) return Next::done;
            features = portFeatures(port);
        }
    }
    if ((features & kBundle) != 0) {
        if (bundle_entry *b = find<bundle_entry>(bundle_table, port)) {
            int32_t member = loadRelaxed(b->members[bundleSlot(f.ctx->hash)]);
            count(b->pack, b->byte, f.end);
            if (loadRelaxed(b->cmd) == BUNDLE_HAIRPIN) return hairpin(f, member);
            if (!levelStage(f, member)) return Next::done;
            port = member;
        }
    }
    f.port = port; // where it leaves (a trace reads it)
    f.result = portTransmit(f.ctx, port, f.start, f.end);
    return Next::done;
}

Next sendOut(Frame &f, int32_t port) {
    return sendOut(f, port, (portFeatures(port) & kOutputStage) != 0 ? findPort(port) : nullptr);
}

} // namespace vantl

using namespace vantl;

extern "C" {

int macsec_apply(packet_context *ctx, int32_t port, int32_t *start, int32_t *end,
                 int32_t *ethertype) {
    return outputStage(ctx, findPort(port), start, end, ethertype) ? 0 : 1;
}

int send2subif(packet_context *ctx, int32_t port, int32_t start, int32_t end, int32_t ethertype) {
    Frame f = frameOf(ctx, port, start, end, ethertype);
    if (sendOut(f, port) == Next::again) runFrame(f);
    return f.result;
}

} // extern "C"
