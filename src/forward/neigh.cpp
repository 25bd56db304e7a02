// Neighbours: the neighbour output with its encapsulation table, the
// commands that keep neighbours with their host routes, their report line
// and console row, and the MAC text forms.
#include "forward/neigh.h"

#include <cstdio>
#include <cstring>

#include "forward/output.h"
#include "forward/route.h"
#include "path/records.h"
#include "path/text.h"
#include "switching/mpls.h"
#include "switching/pwhe.h"
#include "tunnels/amt.h"
#include "tunnels/bridgetun.h"
#include "tunnels/esp.h"
#include "tunnels/gre.h"
#include "tunnels/gtp.h"
#include "tunnels/ipip.h"
#include "tunnels/l2tp.h"
#include "tunnels/l3tp.h"
#include "tunnels/openvpn.h"
#include "tunnels/pppoe.h"
#include "tunnels/tmux.h"
#include "tunnels/wireguard.h"

namespace vantl {
namespace {

// The encapsulation table: kind 1 is plain Ethernet; each encapsulating kind
// pushes its headers in front of f.start (false: the frame was dropped, counted).
bool encapsulate(Frame &f, neigh_entry &n) {
    switch (n.cmd) {
    case NEIGH_PLAIN:
        return true;
    case NEIGH_PPPOE:
        return pppoePush(f, n, 0);
    case NEIGH_GRE:
        return grePush(f, n);
    case NEIGH_L2TP:
        return l2tpPush(f, n);
    case NEIGH_IPIP:
        return ipipPush(f, n);
    case NEIGH_ESP:
        return espPush(f, n);
    case NEIGH_OPENVPN:
        return openvpnPush(f, n);
    case NEIGH_WIREGUARD:
        return wireguardPush(f, n);
    case NEIGH_AMT:
        return amtPush(f, n);
    case NEIGH_GTP:
        return gtpPush(f, n);
    case NEIGH_L3TP:
        return l3tpPush(f, n);
    case NEIGH_TMUX:
        return tmuxPush(f, n);
    case NEIGH_PWHE:
        return pushPseudowire(f, n);
    case NEIGH_LABELS:
        return pushLabels(f, n);
    case NEIGH_PPPWHE: // the session frame becomes the pseudowire's carried frame
        return pppoePush(f, n, kPseudowireHeader) && pushPseudowire(f, n);
    default:
        countDrop(Drop::neigh_unknown_kind);
        return false;
    }
}

// The bridge tunnel table: each of the bridge's tunnel kinds puts its
// header and the outer headers in front of the carried Ethernet frame
// (false: the frame was dropped, counted).
bool encapsulateBridged(Frame &f, bridge_entry &e) {
    switch (e.cmd) {
    case BRIDGE_VXLAN:
        return vxlanPush(f, e);
    case BRIDGE_PCKOUDP:
        return pckoudpPush(f, e);
    case BRIDGE_SRETH:
        return srethPush(f, e);
    case BRIDGE_ETHERIP:
        return etheripPush(f, e);
    case BRIDGE_EOIP:
        return eoipPush(f, e);
    default:
        countDrop(Drop::bridge_unknown_kind);
        return false;
    }
}

} // namespace

Next sendToBridgeTunnel(Frame &f, bridge_entry &e, neigh_entry &n) {
    if (!encapsulateBridged(f, e)) return Next::done;
    return sendToNeighbour(f, n);
}

Next sendToNeighbour(Frame &f, neigh_entry &n, port2vrf_entry *aclRec) {
    packet_context *ctx = f.ctx;
    // A neighbour added again is overwritten in place, possibly with other
    // ports: its ports are read once, and the caller's record serves only if
    // it is the record of the output-stage port read here. Otherwise a frame
    // could leave a protected port under another port's (clear) output stage.
    // Only an output stage reads the record, and most ports have none.
    int32_t port = loadRelaxed(n.port), aclport = loadRelaxed(n.aclport);
    if (aclRec == nullptr || aclRec->port != aclport)
        aclRec = (portFeatures(aclport) & kOutputStage) != 0 ? findPort(aclport) : nullptr;
    count(n.pack, n.byte, f.end);
    std::memcpy(ctx->macs, n.dmac, 6);
    std::memcpy(ctx->macs + 6, n.smac, 6);
    bool sameStage = aclport == port;
    if (!sameStage && (portFeatures(aclport) & kOutputStage) != 0 &&
        !outputStage(ctx, aclRec, &f.start, &f.end, &f.ethertype)) {
        countDrop(Drop::neigh_output_refused);
        return Next::done;
    }
    if (!encapsulate(f, n)) return Next::done;
    // A plain neighbour's output-stage port is its port: its record is already at hand.
    return sameStage ? sendOut(f, port, aclRec) : sendOut(f, port);
}

Next sendToNeighbour(Frame &f, neigh_entry &n) { return sendToNeighbour(f, n, nullptr); }

namespace {

// Tokens 2 id, 4 destination MAC, 5 VRF, 6 source MAC, 7 port (also the output-stage port).
neigh_entry neighOf(const Command &cmd) {
    neigh_entry n{};
    n.id = cmd.num(2);
    n.vrf = cmd.num(5);
    n.cmd = NEIGH_PLAIN;
    n.port = cmd.num(7);
    n.aclport = n.port;
    str2mac(n.dmac, cmd.str(4));
    str2mac(n.smac, cmd.str(6));
    return n;
}

void changeNeigh(const Command &cmd, const neigh_entry &n) {
    if (cmd.del)
        table_del(&neigh_table, &n.id);
    else
        table_add(&neigh_table, &n);
}

// The neighbour and its host route (token 3's address, kind 1, next hop the id) go together.
template <class R> int neighCommand(const Command &cmd) {
    neigh_entry n = neighOf(cmd);
    changeHostRoute<R>(cmd, 3, n.vrf, n.id);
    changeNeigh(cmd, n);
    return 0;
}

} // namespace

int neigh4Cmd(packet_context *, Command &cmd) { return neighCommand<rou4_entry>(cmd); }
int neigh6Cmd(packet_context *, Command &cmd) { return neighCommand<rou6_entry>(cmd); }

} // namespace vantl

using namespace vantl;

extern "C" {

void send2neigh(packet_context *ctx, neigh_entry *neigh, int32_t start, int32_t end,
                int32_t ethertype) {
    Frame f = frameOf(ctx, neigh->port, start, end, ethertype);
    if (sendToNeighbour(f, *neigh) == Next::again) runFrame(f);
}

void str2mac(unsigned char *mac, const char *text) {
    std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                &mac[5]);
}

void mac2str(const unsigned char *mac, char *text) {
    std::snprintf(text, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
}

void doStatRound_neigh(void *entry, int32_t) {
    auto *n = static_cast<neigh_entry *>(entry);
    std::fprintf(commandTx, "neigh_cnt %i %li %li\r\n", n->id, counter(n->pack), counter(n->byte));
}

void doConsoleCommand_neigh(void *entry, int32_t) {
    auto *n = static_cast<neigh_entry *>(entry);
    char smac[128], dmac[128];
    mac2str(n->smac, smac);
    mac2str(n->dmac, dmac);
    std::printf("%10i %10i %10i %10i %s %s\n", n->id, n->vrf, n->port, n->aclport, smac, dmac);
}

} // extern "C"
