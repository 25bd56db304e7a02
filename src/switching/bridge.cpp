// Bridging: the lookup of source and destination MAC in the bridge's table,
// the destination kinds (port, pseudowire, routed neighbour; the tunnels go
// through the floor's sendToBridgeTunnel), the commands that fill the table
// and make bridged ports, the report line and console row.
#include "switching/bridge.h"

#include <cstdio>
#include <cstring>

#include "path/output.h"
#include "path/records.h"
#include "path/text.h"
#include "switching/mpls.h"
#include "switching/pwhe.h"

namespace vantl {
namespace {

constexpr int32_t kMacPair = 12;
constexpr uint32_t kTransparentEthernet = 0x6558;

// The key word pair of a MAC: bytes 2..5, then bytes 0..1, each big-endian.
uint32_t macLow(const unsigned char *m) { return get32(m + 2); }
uint32_t macHigh(const unsigned char *m) { return get16(m); }

bridge_entry *findMac(int32_t bridge, const unsigned char *mac) {
    const int32_t key[3] = {bridge, int32_t(macLow(mac)), int32_t(macHigh(mac))};
    return find<bridge_entry>(bridge_table, key);
}

// Room in front of f.start for `bytes` more and the MAC pair the port output writes.
bool headroomFor(const Frame &f, int32_t bytes) { return f.start - bytes - kMacPair >= 0; }

// The MAC pair written back in front of the ethertype field: f.start then
// is where the whole Ethernet frame begins.
void writeMacsBack(Frame &f) {
    f.start -= kMacPair;
    std::memcpy(f.buf + f.start, f.ctx->macs, kMacPair);
}

// Destination kind 3: the whole Ethernet frame as the payload of 0x6558.
Next sendRouted(Frame &f, int32_t nexthop) {
    neigh_entry *n = findNeigh(nexthop);
    if (n == nullptr) return drop(f, Drop::bridge_no_neighbour);
    if (!headroomFor(f, kMacPair + 2)) return drop(f, Drop::bridge_no_headroom);
    writeMacsBack(f);
    f.start -= 2;
    f.ethertype = int32_t(kTransparentEthernet);
    put16(f.buf + f.start, kTransparentEthernet);
    return sendToNeighbour(f, *n);
}

// Kinds 4 to 8: the whole Ethernet frame into the entry's tunnel, whose
// outer packet goes to the underlay neighbour `nexthop`.
Next sendTunnelled(Frame &f, bridge_entry &to) {
    neigh_entry *n = findNeigh(to.nexthop);
    if (n == nullptr) return drop(f, Drop::bridge_no_neighbour);
    if (!headroomFor(f, kMacPair)) return drop(f, Drop::bridge_no_headroom);
    writeMacsBack(f);
    return sendToBridgeTunnel(f, to, *n);
}

// The lookup: the MAC pair is in the context, the frame's
// ethertype field at f.start. Both MACs go into the flow hash; an unknown
// MAC goes to the control plane, which learns and programs.
Next bridgeLookup(Frame &f, int32_t bridge) {
    const unsigned char *macs = f.ctx->macs;
    f.ctx->hash ^= macHigh(macs + 6) ^ macLow(macs + 6);
    bridge_entry *from = findMac(bridge, macs + 6);
    if (from == nullptr) return punt(f, Drop::bridge_unknown_source);
    count(from->packRx, from->byteRx, f.end);
    f.ctx->hash ^= macHigh(macs) ^ macLow(macs);
    bridge_entry *to = findMac(bridge, macs);
    if (to == nullptr) return punt(f, Drop::bridge_unknown_destination);
    count(to->packTx, to->byteTx, f.end);
    switch (to->cmd) {
    case BRIDGE_PORT:
        return sendOut(f, to->port);
    case BRIDGE_VPLS:
        return sendPseudowire(f, to->nexthop, to->label1, to->label2, Drop::bridge_no_neighbour);
    case BRIDGE_ROUTED:
        return sendRouted(f, to->nexthop);
    case BRIDGE_VXLAN:
    case BRIDGE_PCKOUDP:
    case BRIDGE_SRETH:
    case BRIDGE_ETHERIP:
    case BRIDGE_EOIP:
        return sendTunnelled(f, *to);
    default:
        return drop(f, Drop::bridge_unknown_kind);
    }
}

struct MacText {
    char text[128];
};

// The MAC of an entry in wire order, as text.
MacText macText(const bridge_entry &e) {
    unsigned char mac[6];
    put16(mac, e.machi);
    put32(mac + 2, e.maclo);
    MacText t;
    mac2str(mac, t.text);
    return t;
}

} // namespace

Next bridgeReceived(Frame &f) {
    std::memcpy(f.ctx->macs, f.buf + kHeadroom, kMacPair);
    return bridgeLookup(f, loadRelaxed(f.rec->bridge));
}

Next bridgeCarried(Frame &f, int32_t bridge, int32_t at) {
    if (!f.has(at, kMacPair + 2)) return drop(f, Drop::bridge_carried_short);
    std::memcpy(f.ctx->macs, f.buf + at, kMacPair);
    std::memmove(f.buf + kHeadroom, f.buf + at, kMacPair);
    f.start = at + kMacPair;
    f.ethertype = get16(f.buf + f.start);
    return bridgeLookup(f, bridge);
}

Next sendPseudowire(Frame &f, int32_t nexthop, int32_t label1, int32_t label2, Drop noNeighbour) {
    neigh_entry *n = findNeigh(nexthop);
    if (n == nullptr) return drop(f, noNeighbour);
    if (!wrapPseudowire(f, label1, label2)) return drop(f, Drop::bridge_no_headroom);
    return sendToNeighbour(f, *n);
}

// Bridge entry commands: token 2 bridge, token 3 MAC, then the kind's own.
int bridgemacCmd(packet_context *, Command &cmd) {
    bridge_entry e = bridgeEntryOf(cmd, BRIDGE_PORT);
    e.port = cmd.num(4);
    changeBridgeEntry(cmd, e);
    return 0;
}

int routedmacCmd(packet_context *, Command &cmd) {
    bridge_entry e = bridgeEntryOf(cmd, BRIDGE_ROUTED);
    e.nexthop = cmd.num(4);
    changeBridgeEntry(cmd, e);
    return 0;
}

int bridgevplsCmd(packet_context *, Command &cmd) {
    bridge_entry e = bridgeEntryOf(cmd, BRIDGE_VPLS);
    e.nexthop = cmd.num(5);
    e.label1 = cmd.num(6);
    e.label2 = cmd.num(7);
    changeBridgeEntry(cmd, e);
    return 0;
}

// Token 2 bridge, token 3 the label whose Ethernet frames enter it.
int bridgelabelCmd(packet_context *, Command &cmd) {
    mpls_entry e{};
    e.cmd = MPLS_BRIDGE;
    e.port = cmd.num(2);
    return changeLabel(cmd, e, 3);
}

// Token 2 port, token 3 bridge.
int portbridgeCmd(packet_context *, Command &cmd) {
    return setPortMode(cmd, PORT_MODE_BRIDGED, 0, cmd.num(3), [](port2vrf_entry &) {});
}

} // namespace vantl

using namespace vantl;

extern "C" {

void doStatRound_bridge(void *entry, int32_t) {
    auto *e = static_cast<bridge_entry *>(entry);
    std::fprintf(commandTx, "bridge_cnt %i %s %li %li %li %li\r\n", e->bridge, macText(*e).text,
                 counter(e->packRx), counter(e->byteRx), counter(e->packTx), counter(e->byteTx));
}

void doConsoleCommand_bridge(void *entry, int32_t) {
    auto *e = static_cast<bridge_entry *>(entry);
    std::printf("%10i %s %10i %10i\n", e->bridge, macText(*e).text, e->port, e->nexthop);
}

} // extern "C"
