// The pseudowire headend: label action 10 on the way in, neighbour kind 13
// on the way out, and their commands.
#include "switching/pwhe.h"

#include <cstring>

#include "path/routes.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

constexpr int32_t kMacPair = 12;

// Tokens 2 id, 3 address, 4 dmac, 5 VRF, 6 smac, 7 port, 8 aclport, 9
// pwdmac, 10 pwsmac, 11 outer label, 12 pseudowire label. The neighbour and
// its host route come and go together.
template <class R> int pseudowireNeighbour(const Command &cmd) {
    neigh_entry n{};
    n.id = cmd.num(2);
    n.vrf = cmd.num(5);
    n.cmd = NEIGH_PWHE;
    n.port = cmd.num(7);
    n.aclport = cmd.num(8);
    cmd.mac(4, n.dmac);
    cmd.mac(6, n.smac);
    cmd.mac(9, n.pwdmac);
    cmd.mac(10, n.pwsmac);
    n.label1 = cmd.num(11);
    n.label2 = cmd.num(12);
    changeHostRoute<R>(cmd, 3, n.vrf, n.id);
    if (cmd.del)
        table_del(&neigh_table, &n.id);
    else
        table_add(&neigh_table, &n);
    return 0;
}

} // namespace

Next pseudowireReceive(Frame &f, const LabelHop &hop) {
    int32_t inner = hop.at + kLabelEntry; // the carried frame's MAC pair, then its ethertype
    if (!f.has(inner, kMacPair + 2)) return drop(f, Drop::pwhe_frame_short);
    // Every later stage, a punt included, sees the carried frame's MACs.
    std::memcpy(f.ctx->macs, f.buf + inner, kMacPair);
    std::memcpy(f.buf + kHeadroom, f.buf + inner, kMacPair);
    return reenterLayer(f, hop.entry->port, inner + kMacPair);
}

bool pushPseudowire(Frame &f, const neigh_entry &n) {
    if (!wrapPseudowire(f, n.label1, n.label2)) {
        countDrop(Drop::pwhe_no_headroom);
        return false;
    }
    std::memcpy(f.ctx->macs, n.pwdmac, 6);
    std::memcpy(f.ctx->macs + 6, n.pwsmac, 6);
    return true;
}

int pwhelabCmd(packet_context *, Command &cmd) {
    mpls_entry e{};
    e.cmd = MPLS_PWHE;
    e.port = cmd.num(3);
    return changeLabel(cmd, e);
}

int pwhenei4Cmd(packet_context *, Command &cmd) { return pseudowireNeighbour<rou4_entry>(cmd); }
int pwhenei6Cmd(packet_context *, Command &cmd) { return pseudowireNeighbour<rou6_entry>(cmd); }

} // namespace vantl
