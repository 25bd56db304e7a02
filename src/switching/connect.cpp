// Cross-connect (mode 3), local connect to a port (mode 4) and to a
// neighbour (mode 5): the steps and the commands that make such ports.
#include "switching/connect.h"

#include <cstring>

#include "path/output.h"
#include "path/records.h"
#include "switching/bridge.h"
#include "switching/mpls.h"

namespace vantl {
namespace {

constexpr int32_t kMacPair = 12;

// The frame's own MAC pair becomes the context's before any connect mode.
void takeMacs(Frame &f) { std::memcpy(f.ctx->macs, f.buf + kHeadroom, kMacPair); }

} // namespace

Next xconnectPort(Frame &f) {
    takeMacs(f);
    port2vrf_entry &r = *f.rec;
    return sendPseudowire(f, loadRelaxed(r.nexthop), loadRelaxed(r.label1), loadRelaxed(r.label2),
                          Drop::xconnect_no_neighbour);
}

Next connectPort(Frame &f) {
    takeMacs(f);
    return sendOut(f, loadRelaxed(f.rec->target));
}

Next connectNeighbour(Frame &f) {
    neigh_entry *n = findNeigh(loadRelaxed(f.rec->nexthop));
    if (n == nullptr) return drop(f, Drop::loconnnei_no_neighbour);
    return sendToNeighbour(f, *n);
}

Next xconnectCarried(Frame &f, int32_t port, int32_t at) {
    if (!f.has(at, kMacPair + 2)) return drop(f, Drop::xconnect_carried_short);
    std::memcpy(f.ctx->macs, f.buf + at, kMacPair);
    f.start = at + kMacPair;
    f.ethertype = get16(f.buf + f.start);
    return sendOut(f, port);
}

// Token 2 port, 4 nexthop, 5 outer label, 7 inner label; token 6 the
// incoming label of the way back, whose frames leave by the port. "del"
// removes both.
int xconnectCmd(packet_context *, Command &cmd) {
    mpls_entry back{};
    back.cmd = MPLS_XCONNECT;
    back.port = cmd.num(2);
    changeLabel(cmd, back, 6);
    return setPortMode(cmd, PORT_MODE_XCONNECT, 0, 0, [&cmd](port2vrf_entry &r) {
        storeRelaxed(r.nexthop, cmd.num(4));
        storeRelaxed(r.label1, cmd.num(5));
        storeRelaxed(r.label2, cmd.num(7));
    });
}

// Token 2 port, token 3 the port its frames leave by.
int loconnifcCmd(packet_context *, Command &cmd) {
    return setPortMode(cmd, PORT_MODE_LOCONNIFC, 0, 0,
                       [&cmd](port2vrf_entry &r) { storeRelaxed(r.target, cmd.num(3)); });
}

// Token 2 port, token 3 the neighbour its frames go to.
int loconnneiCmd(packet_context *, Command &cmd) {
    return setPortMode(cmd, PORT_MODE_LOCONNNEI, 0, 0,
                       [&cmd](port2vrf_entry &r) { storeRelaxed(r.nexthop, cmd.num(3)); });
}

} // namespace vantl
