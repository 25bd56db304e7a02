// Label switching: the label walk with its actions, label imposition for
// labelled routes and neighbours, the label table's commands, its report
// line and console row.
#include "switching/mpls.h"

#include <cstdio>

#include "path/output.h"
#include "path/records.h"
#include "path/routes.h"
#include "path/text.h"
#include "switching/bier.h"
#include "switching/bridge.h"
#include "switching/connect.h"
#include "switching/pwhe.h"
#include "tables/lookup.h"
#include "tables/table.h"

namespace vantl {
namespace {

constexpr uint32_t kIpv4Ethertype = 0x0800, kIpv6Ethertype = 0x86DD;
constexpr int32_t kMinTtl = 3;
constexpr uint32_t kPushedTtl = 255;
// Stack entries are read up to the offset where the layer loop stops
// parsing: a frame can hold thousands of entries, and a walk of popped
// labels costs a lookup each.
constexpr int32_t kDeepestEntry = 1024;

// The ethertype of a payload below the bottom label, 0 for neither IPv4 nor IPv6.
uint32_t payloadType(int32_t ip) { return ip == 4 ? kIpv4Ethertype : ip == 6 ? kIpv6Ethertype : 0; }

// Whether the ethertype and the MAC pair still fit in front of the entry at `outermost`.
bool fitsInFront(int32_t outermost) { return outermost - 2 >= 12; }

// The ethertype in the two bytes before `from`, then the neighbour output.
Next toNeighbour(Frame &f, int32_t id, int32_t from, uint32_t type, Drop missing) {
    neigh_entry *n = findNeigh(id);
    if (n == nullptr) return drop(f, missing);
    f.start = from - 2;
    f.ethertype = int32_t(type);
    put16(f.buf + f.start, type);
    return sendToNeighbour(f, *n);
}

// The walk cannot read the entry at `at`: the frame ends inside it, or right
// behind an entry without S (`below` an upper entry).
Next stackEnds(Frame &f, int32_t at, bool below) {
    if (below && at == f.limit()) return drop(f, Drop::mpls_no_bottom_of_stack);
    return drop(f, Drop::mpls_label_truncated);
}

// Action 1 at the bottom: the payload is routed in the entry's VRF. Its
// ethertype written in front keeps a later punt well-formed.
Next popAndRoute(Frame &f, const LabelHop &hop) {
    const mpls_entry &e = *hop.entry;
    uint32_t type = payloadType(e.ip);
    if (type == 0) return drop(f, Drop::mpls_bad_ip);
    int32_t start = hop.at + 2;
    put16(f.buf + start, type);
    return reenterRoute(f, type == kIpv6Ethertype, e.vrf, start);
}

// Action 2: the rest of the stack (its next entry with the decremented TTL),
// or the bare IP packet untouched.
Next popToNeighbour(Frame &f, const LabelHop &hop) {
    const mpls_entry &e = *hop.entry;
    int32_t next = hop.at + kLabelEntry;
    if (!(hop.bits & kBottomOfStack)) {
        if (!f.has(next, kLabelEntry)) return stackEnds(f, next, true);
        f.buf[next + 3] = uint8_t(hop.ttl);
        return toNeighbour(f, e.nexthop, next, kMplsEthertype, Drop::mpls_no_neighbour);
    }
    uint32_t type = payloadType(e.ip);
    if (type == 0) return drop(f, Drop::mpls_bad_ip);
    return toNeighbour(f, e.nexthop, next, type, Drop::mpls_no_neighbour);
}

// Action 3: the entry rewritten in place.
Next swapLabel(Frame &f, const LabelHop &hop) {
    const mpls_entry &e = *hop.entry;
    put32(f.buf + hop.at, labelEntry(e.swap, hop.bits, hop.ttl));
    return toNeighbour(f, e.nexthop, hop.at, kMplsEthertype, Drop::mpls_no_neighbour);
}

// Action 9: swapped to the inner label (its S kept), the outer one pushed above without S.
Next swapAndPush(Frame &f, const LabelHop &hop) {
    const mpls_entry &e = *hop.entry;
    int32_t outer = hop.at - kLabelEntry;
    put32(f.buf + hop.at, labelEntry(e.label2, hop.bits, hop.ttl));
    put32(f.buf + outer, labelEntry(e.swap, hop.bits & kTrafficClass, hop.ttl));
    return toNeighbour(f, e.nexthop, outer, kMplsEthertype, Drop::mpls_no_neighbour);
}

// The action of the label at hop.at (action 1 with S clear is the walk's own).
Next act(Frame &f, const LabelHop &hop, int32_t action) {
    switch (action) {
    case MPLS_ROUTE:
        return popAndRoute(f, hop);
    case MPLS_UNLABEL:
        return popToNeighbour(f, hop);
    case MPLS_SWAP:
        return swapLabel(f, hop);
    case MPLS_VPN:
        return swapAndPush(f, hop);
    case MPLS_CPU:
        return punt(f, Drop::mpls_to_cpu);
    case MPLS_PWHE:
        return pseudowireReceive(f, hop);
    // The Ethernet frame behind the label, no control word.
    case MPLS_XCONNECT:
        return xconnectCarried(f, hop.entry->port, hop.at + kLabelEntry);
    case MPLS_BRIDGE:
        return bridgeCarried(f, hop.entry->port, hop.at + kLabelEntry);
    case MPLS_DUPLICATE:
        return duplicateLabel(f, hop);
    case MPLS_BIER:
        return bierLabel(f, hop);
    default:
        return drop(f, Drop::mpls_bad_action);
    }
}

// Route kinds 3 (label1 at the bottom) and 4 (label2 at the bottom, label1
// above): every entry carries the TTL `ttl`.
template <class Route> Next pushRouteLabels(Frame &f, const Route &r, uint32_t ttl) {
    bool vpn = r.cmd == ROUTE_VPN;
    int32_t outermost = f.l3 - kLabelEntry * (vpn ? 2 : 1);
    if (!fitsInFront(outermost)) return drop(f, Drop::mpls_push_no_headroom);
    put32(f.buf + f.l3 - kLabelEntry, labelEntry(vpn ? r.label2 : r.label1, kBottomOfStack, ttl));
    if (vpn) put32(f.buf + outermost, labelEntry(r.label1, 0, ttl));
    return toNeighbour(f, r.nexthop, outermost, kMplsEthertype, Drop::mpls_route_no_neighbour);
}

// Route commands: tokens 2 address, 3 prefix length, 4 next hop, 6 VRF, 7
// label1 and (kind 4) 8 label2.
template <class Route> int labelledRoute(const Command &cmd, int32_t kind) {
    Route r{};
    r.msk = cmd.num(3);
    readAddress(cmd, 2, r);
    r.cmd = kind;
    r.nexthop = cmd.num(4);
    r.label1 = cmd.num(7);
    if (kind == ROUTE_VPN) r.label2 = cmd.num(8);
    changeRoute(cmd, cmd.num(6), r);
    return 0;
}

// Label commands: token 2 the label, token 3 the VRF (pop and route) or the
// next hop, token 5 the outgoing label, token 6 the inner one (swap and push).
int labelCommand(const Command &cmd, int32_t action, int32_t ip) {
    mpls_entry e{};
    e.cmd = action;
    e.ip = ip;
    if (action == MPLS_ROUTE) e.vrf = cmd.num(3);
    if (action == MPLS_UNLABEL || action == MPLS_SWAP || action == MPLS_VPN) e.nexthop = cmd.num(3);
    if (action == MPLS_SWAP || action == MPLS_VPN) e.swap = cmd.num(5);
    if (action == MPLS_VPN) e.label2 = cmd.num(6);
    return changeLabel(cmd, e);
}

int mplsttl(const Command &cmd, int32_t port2vrf_entry::*field) {
    storeRelaxed(portRecord(cmd.num(2))->*field, cmd.num(3) == 0 ? int32_t(kPushedTtl) : 0);
    return 0;
}

} // namespace

Next labelSwitch(Frame &f) {
    unsigned char *buf = f.buf;
    bool below = false; // an upper entry was popped: its TTL goes into this one
    uint32_t carried = 0;
    for (int32_t at = f.start + 2;; at += kLabelEntry) {
        if (at > kDeepestEntry) return drop(f, Drop::mpls_stack_too_deep);
        if (!f.has(at, kLabelEntry)) return stackEnds(f, at, below);
        if (below) buf[at + 3] = uint8_t(carried);
        uint32_t word = get32(buf + at);
        uint32_t ttl = word & 0xff;
        if (ttl < kMinTtl) return puntLimited(f, Drop::mpls_ttl_expired);
        int32_t label = int32_t(word >> 12);
        f.ctx->hash ^= uint32_t(label);
        mpls_entry *e = find<mpls_entry>(mpls_table, label);
        if (e == nullptr) return drop(f, Drop::mpls_no_label);
        count(e->pack, e->byte, f.end);
        // Read once: the replication commands change an entry's action in place.
        int32_t action = loadRelaxed(e->cmd);
        if (action == MPLS_ROUTE && !(word & kBottomOfStack)) {
            below = true;
            carried = ttl;
            continue;
        }
        return act(f, LabelHop{e, at, (ttl - 1) & 0xff, word & 0xf00}, action);
    }
}

Next popAndGoOn(Frame &f, const LabelHop &hop) {
    if (hop.bits & kBottomOfStack) return popAndRoute(f, hop);
    int32_t next = hop.at + kLabelEntry;
    if (!f.has(next, kLabelEntry)) return stackEnds(f, next, true);
    f.buf[next + 3] = uint8_t(hop.ttl + 1); // the received TTL, as the walk carries it
    return labelWalkAt(f, next);
}

Next labelWalkAt(Frame &f, int32_t at) {
    int32_t start = at - 2;
    f.ethertype = int32_t(kMplsEthertype);
    put16(f.buf + start, kMplsEthertype);
    return reenterLabels(f, start);
}

Next labelRoute(Frame &f, const rou4_entry &route) {
    return pushRouteLabels(f, route, pushedTtl(f, f.buf[f.l3 + 8], &port2vrf_entry::mplsttl4));
}

Next labelRoute(Frame &f, const rou6_entry &route) {
    return pushRouteLabels(f, route, pushedTtl(f, f.buf[f.l3 + 7], &port2vrf_entry::mplsttl6));
}

bool pushLabels(Frame &f, const neigh_entry &n) {
    int32_t labels = n.labcnt;
    if (labels < 1) return true;
    if (labels > NEIGH_MAX_LABELS) labels = NEIGH_MAX_LABELS;
    // The innermost entry lies on the payload, over the old ethertype field.
    int32_t at = f.start - 2;
    int32_t outermost = at - kLabelEntry * (labels - 1);
    if (!fitsInFront(outermost)) {
        countDrop(Drop::mpls_push_no_headroom);
        return false;
    }
    uint32_t bottom = uint32_t(f.ethertype) == kMplsEthertype ? 0 : kBottomOfStack;
    for (int32_t i = 0; i < labels; i++, at -= kLabelEntry)
        put32(f.buf + at, labelEntry(n.lablist[i], i == 0 ? bottom : 0, kPushedTtl));
    f.start = outermost - 2;
    f.ethertype = int32_t(kMplsEthertype);
    put16(f.buf + f.start, kMplsEthertype);
    return true;
}

int changeLabel(const Command &cmd, mpls_entry e, int labelToken) {
    e.label = cmd.num(labelToken);
    // The whole entry is replaced: a replication list the old one had goes with it.
    mpls_entry *old = find<mpls_entry>(mpls_table, e.label);
    void *flood = old != nullptr ? old->flood.elems : nullptr;
    if (cmd.del)
        table_del(&mpls_table, &e.label);
    else
        table_add(&mpls_table, &e);
    retireTableArray(flood);
    return 0;
}

int mylabel4Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_ROUTE, 4); }
int mylabel6Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_ROUTE, 6); }
int unlabel4Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_UNLABEL, 4); }
int unlabel6Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_UNLABEL, 6); }
int label4Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_SWAP, 4); }
int label6Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_SWAP, 6); }
int vpnlabel4Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_VPN, 4); }
int vpnlabel6Cmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_VPN, 6); }
int cpulabelCmd(packet_context *, Command &cmd) { return labelCommand(cmd, MPLS_CPU, 0); }

int mplspackCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::mplspack);
}
int mplsttl4Cmd(packet_context *, Command &cmd) { return mplsttl(cmd, &port2vrf_entry::mplsttl4); }
int mplsttl6Cmd(packet_context *, Command &cmd) { return mplsttl(cmd, &port2vrf_entry::mplsttl6); }

int labroute4Cmd(packet_context *, Command &cmd) {
    return labelledRoute<rou4_entry>(cmd, ROUTE_LABEL);
}
int vpnroute4Cmd(packet_context *, Command &cmd) {
    return labelledRoute<rou4_entry>(cmd, ROUTE_VPN);
}
int labroute6Cmd(packet_context *, Command &cmd) {
    return labelledRoute<rou6_entry>(cmd, ROUTE_LABEL);
}
int vpnroute6Cmd(packet_context *, Command &cmd) {
    return labelledRoute<rou6_entry>(cmd, ROUTE_VPN);
}

// Tokens 2 id, 3 dmac, 4 vrf, 5 smac, 6 port, 7 aclport, 8 label count, 9
// and 10 the two innermost labels, 11 to 18 the next eight outward. A count
// above 10 is refused rather than cut: cutting would drop the outermost
// labels, the ones that steer the packet, and send it the wrong way.
int labsneiCmd(packet_context *, Command &cmd) {
    neigh_entry n{};
    n.id = cmd.num(2);
    if (cmd.del) {
        table_del(&neigh_table, &n.id);
        return 0;
    }
    n.labcnt = cmd.num(8);
    if (n.labcnt < 0 || n.labcnt > NEIGH_MAX_LABELS) {
        refuseCommand(cmd, "label count outside 0..10");
        return 0;
    }
    n.cmd = NEIGH_LABELS;
    cmd.mac(3, n.dmac);
    n.vrf = cmd.num(4);
    cmd.mac(5, n.smac);
    n.port = cmd.num(6);
    n.aclport = cmd.num(7);
    for (int i = 0; i < NEIGH_MAX_LABELS; i++)
        n.lablist[i] = cmd.num(9 + i);
    table_add(&neigh_table, &n);
    return 0;
}

} // namespace vantl

using namespace vantl;

extern "C" {

void doStatRound_mpls(void *entry, int32_t) {
    auto *e = static_cast<mpls_entry *>(entry);
    std::fprintf(commandTx, "mpls_cnt %i %li %li\r\n", e->label, counter(e->pack),
                 counter(e->byte));
}

void doConsoleCommand_mpls(void *entry, int32_t) {
    auto *e = static_cast<mpls_entry *>(entry);
    std::printf("%10i %2i %10i %3i %10i %10i\n", e->label, e->ip, e->vrf, e->cmd, e->swap,
                e->nexthop);
}

} // extern "C"
