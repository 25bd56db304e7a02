// VLAN and QinQ subinterfaces, bundles and hairpins: the tag demultiplexing
// on ingress, the port output (tags, member choice, output stages) and the commands.
#include "forward/subif.h"

#include <cstring>

#include "tables/lookup.h"
#include "tunnels/macsec.h"

namespace vantl {
namespace {

constexpr int32_t kTagLength = 4;
constexpr uint32_t kTpid = 0x8100;
// A frame passes at most two hairpins: each nesting holds a spare buffer of the
// context, and an injected frame already holds one.
constexpr int32_t kMaxHairpinDepth = 2;

thread_local int32_t hairpinDepth = 0;

// The frame on its way out, and what send2subif answers once it stops.
struct Output {
    packet_context *ctx;
    int32_t port, start, end, ethertype;
    int result = 0;
};

// Output stage of the port with record `rec` (output policer, security group tag, MACsec);
// false when it refused.
bool outputStage(Output &o, port2vrf_entry *rec) {
    o.result = macsecApply(o.ctx, rec, &o.start, &o.end, &o.ethertype);
    return o.result == 0;
}

bool outputStage(Output &o, int32_t port) {
    return outputStage(o, find<port2vrf_entry>(port2vrf_table, port));
}

// Writes 81 00 + VLAN id in front of the ethertype field, keeping room for the MAC pair.
bool pushTag(Output &o, int32_t vlan) {
    if (o.start - kTagLength < 12) {
        countDrop(Drop::subif_no_headroom);
        return false;
    }
    o.ctx->hash ^= uint32_t(vlan);
    unsigned char *tag = o.ctx->buf[4] + o.start - kTagLength;
    put16(tag, kTpid);
    put16(tag + 2, uint32_t(vlan));
    o.start -= kTagLength;
    o.ethertype = int32_t(kTpid);
    return true;
}

// Inner tag, the outer subinterface's stage and outer tag for QinQ, then the parent's stage.
bool tagged(Output &o, vlanout_entry &t) {
    if (!pushTag(o, t.vlan)) return false;
    if (t.outer > 0 && !(outputStage(o, t.mid) && pushTag(o, t.outer))) return false;
    o.port = t.port;
    count(t.pack, t.byte, o.end);
    return outputStage(o, o.port);
}

// Folds the flow hash to 4 bits: all frames of a flow pick the same slot.
int32_t bundleSlot(uint32_t h) {
    uint32_t v = (h & 0xFFFF) ^ (h >> 16);
    uint32_t w = (v & 0xFF) ^ (v >> 8);
    return int32_t((w & 0x0F) ^ (w >> 4));
}

// The frame enters the ingress pipeline again as received on `peer`, in a spare buffer.
void hairpin(Output &o, int32_t peer) {
    int32_t from = o.start - 12;
    int32_t len = o.end + kHeadroom - from;
    if (hairpinDepth >= kMaxHairpinDepth) return countDrop(Drop::hairpin_too_deep);
    if (kHeadroom + len > VANTL_BUFSIZE) return countDrop(Drop::hairpin_too_long);
    unsigned char *frame = o.ctx->buf[4] + from;
    std::memcpy(frame, o.ctx->macs, 12);
    packet_context shifted{};
    if (shiftContext(&shifted, o.ctx) != 0) return;
    std::memcpy(shifted.buf[4] + kHeadroom, frame, size_t(len));
    hairpinDepth++;
    processDataPacket(&shifted, len, peer);
    hairpinDepth--;
    unshiftContext(&shifted, o.ctx);
}

// Member choice; false when the frame is finished (hairpin, or a refusing stage).
bool bundled(Output &o, bundle_entry &b) {
    int32_t member = loadRelaxed(b.members[bundleSlot(o.ctx->hash)]);
    count(b.pack, b.byte, o.end);
    if (loadRelaxed(b.cmd) == BUNDLE_HAIRPIN) {
        hairpin(o, member);
        return false;
    }
    if (!outputStage(o, member)) return false;
    o.port = member;
    return true;
}

} // namespace

Next vlanDemux(Frame &f) {
    count(f.ctx->stat->packVlan, f.ctx->stat->byteVlan, f.end);
    // Tag control field and the next ethertype.
    if (!f.has(f.start + 2, kTagLength)) return drop(f, Drop::vlan_tag_truncated);
    int32_t vid = get16(f.buf + f.start + 2) & 0x0FFF;
    f.ctx->hash ^= uint32_t(vid);
    int32_t key[2] = {vid, f.port};
    auto in = find<vlanin_entry>(vlanin_table, key);
    if (in == nullptr) return drop(f, Drop::vlan_unknown);
    count(in->pack, in->byte, f.end);
    f.port = in->subif;
    f.start += kTagLength;
    return Next::again;
}

} // namespace vantl

using namespace vantl;

int vantl::sendToSubif(packet_context *ctx, int32_t port, port2vrf_entry *rec, int32_t start,
                       int32_t end, int32_t ethertype) {
    Output o{ctx, port, start, end, ethertype};
    if (!outputStage(o, rec)) return o.result;
    vlanout_entry *t = find<vlanout_entry>(vlanout_table, o.port);
    if (t != nullptr && !tagged(o, *t)) return o.result;
    bundle_entry *b = find<bundle_entry>(bundle_table, o.port);
    if (b != nullptr && !bundled(o, *b)) return o.result;
    return portTransmit(ctx, o.port, o.start, o.end);
}

extern "C" int send2subif(packet_context *ctx, int32_t port, int32_t start, int32_t end,
                          int32_t ethertype) {
    return sendToSubif(ctx, port, find<port2vrf_entry>(port2vrf_table, port), start, end,
                       ethertype);
}

extern "C" int hashDataPacket(const unsigned char *frame) {
    // Reads at most the first 66 bytes: the host's frame buffers are far larger.
    uint32_t b = get32(frame) ^ get32(frame + 4) ^ get32(frame + 8);
    uint32_t type = get16(frame + 12);
    int32_t p = 14;
    if (type == kTpid) {
        b ^= get16(frame + 14) & 0x0FFFu;
        type = get16(frame + 16);
        p = 18;
    }
    if (type == 0x8909) { // security group tag header
        type = get16(frame + p + 6);
        p += 8;
    }
    const unsigned char *l3 = frame + p;
    switch (type) {
    case 0x0800:
        b ^= get32(l3 + 12) ^ get32(l3 + 16);
        break;
    case 0x86DD:
        for (int i = 8; i < 40; i += 4)
            b ^= get32(l3 + i);
        break;
    case 0x8847:
        b ^= get32(l3) >> 12;
        break;
    case 0x8864:
        b ^= get16(l3 + 2);
        break;
    default:
        break;
    }
    uint32_t v = (b & 0xFFFF) ^ (b >> 16);
    return int((v & 0xFF) ^ (v >> 8));
}

namespace vantl {
namespace {

void addVlanIn(int32_t vlan, int32_t port, int32_t subif) {
    vlanin_entry in{};
    in.vlan = vlan;
    in.port = port;
    in.subif = subif;
    table_add(&vlanin_table, &in);
}

void delVlanIn(int32_t vlan, int32_t port) {
    int32_t key[2] = {vlan, port};
    table_del(&vlanin_table, key);
}

// Ingress mapping {vlan, arrival} -> subif and the egress entry of subif, or both removed.
void changeSubif(const Command &cmd, int32_t vlan, int32_t arrival, const vlanout_entry &out) {
    if (cmd.del) {
        delVlanIn(vlan, arrival);
        table_del(&vlanout_table, &out.subif);
        return;
    }
    addVlanIn(vlan, arrival, out.subif);
    table_add(&vlanout_table, &out);
}

} // namespace

int portvlanCmd(packet_context *, Command &cmd) {
    vlanout_entry out{};
    out.subif = cmd.num(2);
    out.port = cmd.num(3);
    out.vlan = cmd.num(4);
    changeSubif(cmd, out.vlan, out.port, out);
    return 0;
}

int portqinqCmd(packet_context *, Command &cmd) {
    vlanout_entry out{};
    out.subif = cmd.num(2);
    out.port = cmd.num(3);
    out.mid = cmd.num(4);
    out.outer = cmd.num(5);
    out.vlan = cmd.num(6);
    changeSubif(cmd, out.vlan, out.mid, out);
    return 0;
}

int bundlevlanCmd(packet_context *, Command &cmd) {
    if (cmd.del)
        delVlanIn(cmd.num(3), cmd.num(2));
    else
        addVlanIn(cmd.num(3), cmd.num(2), cmd.num(4));
    return 0;
}

int portbundleCmd(packet_context *, Command &cmd) {
    int32_t bundle = cmd.num(2);
    if (cmd.del) {
        table_del(&bundle_table, &bundle);
        return 0;
    }
    int32_t slot = cmd.num(3) & 0x0F;
    // An existing bundle changes one slot in place and keeps its counters.
    if (bundle_entry *b = find<bundle_entry>(bundle_table, bundle)) {
        storeRelaxed(b->cmd, int32_t(BUNDLE_BUNDLE));
        storeRelaxed(b->members[slot], cmd.num(4));
        return 0;
    }
    bundle_entry b{};
    b.bundle = bundle;
    b.cmd = BUNDLE_BUNDLE;
    b.members[slot] = cmd.num(4);
    table_add(&bundle_table, &b);
    return 0;
}

int hairpinCmd(packet_context *, Command &cmd) {
    bundle_entry b{};
    b.bundle = cmd.num(2);
    if (cmd.del) {
        table_del(&bundle_table, &b.bundle);
        return 0;
    }
    b.cmd = BUNDLE_HAIRPIN;
    for (int32_t &m : b.members)
        m = cmd.num(3);
    table_add(&bundle_table, &b);
    return 0;
}

} // namespace vantl
