// The tunnel commands' common part and the tunnel report lines.
#include "tunnels/tunnel.h"

#include <cstdio>

#include "path/records.h"
#include "path/text.h"

namespace vantl {
namespace {

neigh_entry neighbourOf(const Command &cmd, const TunnelTokens &t, int32_t kind, int32_t ipver) {
    neigh_entry n{};
    n.id = cmd.num(2);
    n.vrf = cmd.num(t.vrf);
    n.cmd = kind;
    n.ipver = ipver;
    n.aclport = cmd.num(3);
    n.port = cmd.num(4);
    cmd.mac(t.dmac, n.dmac);
    cmd.mac(t.smac, n.smac);
    return n;
}

template <class E> void entryOf(const Command &cmd, E &e, int32_t kind) {
    e.cmd = kind;
    e.port = cmd.num(3);
    e.neighbor = cmd.num(2);
}

template <class E>
void changeIn(const Command &cmd, vrf2rib_entry *vrf, const TunnelHalves<E> &h,
              std::span<const uint32_t> protos) {
    E e = h.entry;
    for (uint32_t proto : protos) {
        e.proto = proto;
        // The VRF record stays where it is: only its own `tun` table changes.
        if (cmd.del)
            table_del(&vrf->tun, &e);
        else
            table_add(&vrf->tun, &e);
    }
    if (cmd.del)
        table_del(&neigh_table, &h.neigh.id);
    else
        table_add(&neigh_table, &h.neigh);
}

} // namespace

TunnelHalves<tun4_entry> readTunnel4(const Command &cmd, const TunnelTokens &t, int32_t neighKind,
                                     int32_t entryKind) {
    TunnelHalves<tun4_entry> h{neighbourOf(cmd, t, neighKind, 1), {}, cmd.num(t.vrf)};
    cmd.addr4(t.local, h.neigh.tunnel.src[0]);
    cmd.addr4(t.remote, h.neigh.tunnel.dst[0]);
    cmd.addr4(t.entrySrc, h.entry.src);
    cmd.addr4(t.entryDst, h.entry.dst);
    entryOf(cmd, h.entry, entryKind);
    return h;
}

TunnelHalves<tun6_entry> readTunnel6(const Command &cmd, const TunnelTokens &t, int32_t neighKind,
                                     int32_t entryKind) {
    TunnelHalves<tun6_entry> h{neighbourOf(cmd, t, neighKind, 2), {}, cmd.num(t.vrf)};
    cmd.addr6(t.local, h.neigh.tunnel.src);
    cmd.addr6(t.remote, h.neigh.tunnel.dst);
    cmd.addr6(t.entrySrc, h.entry.src);
    cmd.addr6(t.entryDst, h.entry.dst);
    entryOf(cmd, h.entry, entryKind);
    return h;
}

void changeTunnel(const Command &cmd, const TunnelHalves<tun4_entry> &h,
                  std::span<const uint32_t> protos) {
    changeIn(cmd, vrf4(h.vrf), h, protos);
}

void changeTunnel(const Command &cmd, const TunnelHalves<tun6_entry> &h,
                  std::span<const uint32_t> protos) {
    changeIn(cmd, vrf6(h.vrf), h, protos);
}

namespace {

// The entry's line ("tunnel4_cnt" or "tunnel6_cnt": VRF, protocol, remote
// and local address, remote and local port, packets and bytes received),
// then the "counter" line of its interface: received as the entry counted
// it, sent as its neighbour counted it; no neighbour, no line. The counts
// are read once, so that both lines tell the same.
template <class E> void tunnelLines(const char *name, E &e, int32_t vrf) {
    long pack = counter(e.pack), byte = counter(e.byte);
    int32_t port = loadRelaxed(e.port), neighbor = loadRelaxed(e.neighbor);
    std::fprintf(commandTx, "%s %i %i %s %s %i %i %li %li\r\n", name, vrf, int32_t(e.proto),
                 addrText(e.src).text, addrText(e.dst).text, int32_t(e.sport), int32_t(e.dport),
                 pack, byte);
    neigh_entry *n = findNeigh(neighbor);
    if (n == nullptr) return;
    std::fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", port, pack, byte,
                 counter(n->pack), counter(n->byte));
}

} // namespace

} // namespace vantl

using namespace vantl;

extern "C" {

void doStatRound_tun4(void *entry, int32_t vrf) {
    tunnelLines("tunnel4_cnt", *static_cast<tun4_entry *>(entry), vrf);
}

void doStatRound_tun6(void *entry, int32_t vrf) {
    tunnelLines("tunnel6_cnt", *static_cast<tun6_entry *>(entry), vrf);
}

} // extern "C"
