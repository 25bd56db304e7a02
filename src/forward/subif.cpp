// VLAN and QinQ subinterfaces, bundles and hairpins: the tag demultiplexing
// on ingress, the commands, the report lines and console rows (the port
// output pushes the tags and picks the member).
#include "forward/subif.h"

#include <cstdio>

#include "path/command.h"
#include "path/text.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

constexpr int32_t kTagLength = 4;
constexpr uint32_t kTpid = 0x8100;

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
    return reenterLayer(f, in->subif, f.start + kTagLength);
}

} // namespace vantl

using namespace vantl;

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

using namespace vantl;

extern "C" {

void doStatRound_bundle(void *entry, int32_t) {
    auto *b = static_cast<bundle_entry *>(entry);
    std::fprintf(commandTx, "counter %i 0 0 %li %li 0 0\r\n", b->bundle, counter(b->pack),
                 counter(b->byte));
}

void doStatRound_vlan(void *entry, int32_t) {
    auto *out = static_cast<vlanout_entry *>(entry);
    const int32_t key[2] = {out->vlan, out->mid != 0 ? out->mid : out->port};
    auto *in = find<vlanin_entry>(vlanin_table, key);
    // A subinterface whose ingress entry is gone is no longer reported.
    if (in == nullptr) return;
    std::fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", in->subif, counter(in->pack),
                 counter(in->byte), counter(out->pack), counter(out->byte));
}

void doConsoleCommand_vlan(void *entry, int32_t) {
    auto *v = static_cast<vlanin_entry *>(entry);
    std::printf("%10i %10i %10i\n", v->subif, v->vlan, v->port);
}

} // extern "C"
