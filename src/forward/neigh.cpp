// Neighbours: the commands that keep them with their host routes, the
// neighbour output, and the MAC text forms.
#include "forward/neigh.h"

#include <cstdio>
#include <cstring>

#include "forward/route.h"
#include "forward/subif.h"
#include "tunnels/macsec.h"

using namespace vantl;

extern "C" {

void send2neigh(packet_context *ctx, neigh_entry *neigh, int32_t start, int32_t end,
                int32_t ethertype) {
    sendToNeigh(ctx, neigh, find<port2vrf_entry>(port2vrf_table, neigh->aclport), start, end,
                ethertype);
}

void str2mac(unsigned char *mac, const char *text) {
    std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                &mac[5]);
}

void mac2str(const unsigned char *mac, char *text) {
    std::snprintf(text, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
}

} // extern "C"

namespace vantl {

void sendToNeigh(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec, int32_t start,
                 int32_t end, int32_t ethertype) {
    count(neigh->pack, neigh->byte, end);
    std::memcpy(ctx->macs, neigh->dmac, 6);
    std::memcpy(ctx->macs + 6, neigh->smac, 6);
    bool sameStage = neigh->aclport == neigh->port;
    if (!sameStage && macsecApply(ctx, aclRec, &start, &end, &ethertype) != 0) {
        countDrop(Drop::neigh_output_refused);
        return;
    }
    // Kind 1 is plain Ethernet; the encapsulating kinds come with their tunnels and labels.
    if (neigh->cmd != NEIGH_PLAIN) {
        countDrop(Drop::neigh_unknown_kind);
        return;
    }
    // A plain neighbour's output-stage port is its port: its record is already at hand.
    port2vrf_entry *rec = sameStage ? aclRec : find<port2vrf_entry>(port2vrf_table, neigh->port);
    sendToSubif(ctx, neigh->port, rec, start, end, ethertype);
}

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
template <class R> int neighCommand(const Command &cmd, int32_t hostLength) {
    neigh_entry n = neighOf(cmd);
    R host{};
    host.msk = hostLength;
    readAddress(cmd, 3, host);
    host.cmd = ROUTE_NEIGHBOUR;
    host.nexthop = n.id;
    changeRoute(cmd, n.vrf, host);
    changeNeigh(cmd, n);
    return 0;
}

} // namespace

int neigh4Cmd(packet_context *, Command &cmd) { return neighCommand<rou4_entry>(cmd, 32); }
int neigh6Cmd(packet_context *, Command &cmd) { return neighCommand<rou6_entry>(cmd, 128); }

} // namespace vantl
