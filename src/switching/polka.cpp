// PolKA and multipath PolKA: a core node finds its output as the remainder
// of the packet's 128-bit route id divided by the receiving port's
// polynomial over GF(2) (a CRC-16 computation with the port's table), or, for
// multipath, a copy per set bit of it; route kinds 9 and 10 impose the
// header. The commands, the index tables' report lines and the CRC table.
#include "switching/polka.h"

#include <cstdio>

#include "path/output.h"
#include "path/records.h"
#include "path/routes.h"
#include "path/text.h"
#include "switching/flood.h"
#include "switching/mpls.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

// The header behind ethertype 0x8842: version (0 single path), TTL, next
// protocol, then the route id.
constexpr uint32_t kPolkaEthertype = 0x8842;
constexpr int32_t kHeader = 20, kRouteId = 4, kRouteIdBytes = 16, kDividedBytes = 14;
constexpr uint8_t kSinglePath = 0, kMultipath = 1;
constexpr uint32_t kMinTtl = 2;
// Bits 1 to 15 of a multipath remainder name index positions 0 to 14.
constexpr int32_t kMultipathPositions = 15;

// The remainder of the route id at `id` divided by the table's polynomial:
// the CRC of its first 14 bytes, then its last two added.
uint32_t remainder(const polkaPoly_entry &poly, const unsigned char *id) {
    uint32_t x = 0;
    for (int32_t i = 0; i < kDividedBytes; i++)
        x = ((x << 8) & 0xffff) ^ (poly.crc[((x >> 8) ^ id[i]) & 0xff] & 0xffff);
    return x ^ get16(id + kDividedBytes);
}

// The payload behind the header is for this node: its ethertype is the
// header's next protocol, written over the header's last two bytes, and the
// dispatch takes it on the same port record (a PolKA payload included).
Next polkaLocal(Frame &f) {
    int32_t start = f.start + kHeader;
    put16(f.buf + start, get16(f.buf + f.start + 4));
    return reenterDispatch(f, start);
}

// What the two kinds look up before the remainder: the family of the port's
// VRF record and the polynomial table.
struct Kind {
    vrf2rib_entry *(*vrf)(int32_t);
    const sorted_table &polynomials;
    Drop noVrf, noPolynomial;
};
const Kind kSingle{findVrf4, polkaPoly_table, Drop::polka_no_vrf, Drop::polka_no_polynomial};
const Kind kMulti{findVrf6, mpolkaPoly_table, Drop::polka_multipath_no_vrf,
                  Drop::polka_multipath_no_polynomial};

// The port's VRF record of the kind, with `r` the remainder of the route id
// behind `h` by the receiving port's polynomial (counted); null after a drop.
vrf2rib_entry *divide(Frame &f, const unsigned char *h, const Kind &kind, uint32_t &r) {
    vrf2rib_entry *vrf = kind.vrf(loadRelaxed(f.rec->vrf));
    if (vrf == nullptr) {
        drop(f, kind.noVrf);
        return nullptr;
    }
    polkaPoly_entry *poly = find<polkaPoly_entry>(kind.polynomials, f.port);
    if (poly == nullptr) {
        drop(f, kind.noPolynomial);
        return nullptr;
    }
    count(poly->pack, poly->byte, f.end);
    r = remainder(*poly, h + kRouteId);
    return vrf;
}

// Version 0: the remainder is the index of the one output, 0 this node.
Next singlePath(Frame &f, const unsigned char *h) {
    uint32_t r;
    vrf2rib_entry *vrf = divide(f, h, kSingle, r);
    if (vrf == nullptr) return Next::done;
    if (r == 0) return polkaLocal(f);
    polka4_entry *index = find<polka4_entry>(vrf->polka, int32_t(r));
    if (index == nullptr) return drop(f, Drop::polka_no_index);
    count(index->pack, index->byte, f.end);
    neigh_entry *n = findNeigh(index->nexthop);
    if (n == nullptr) return drop(f, Drop::polka_no_neighbour);
    return sendToNeighbour(f, *n);
}

// Any other version: bit i + 1 of the remainder sends a copy through the
// index at position i of the VRF's table, bit 0 keeps the packet here too.
Next multipath(Frame &f, const unsigned char *h) {
    uint32_t r;
    vrf2rib_entry *vrf = divide(f, h, kMulti, r);
    if (vrf == nullptr) return Next::done;
    TableView v = tableView(vrf->polka);
    const int32_t from = f.start + 2, length = f.limit() - from;
    for (int32_t i = 0; i < v.count && i < kMultipathPositions; i++) {
        if (!(r >> (i + 1) & 1)) continue;
        auto &index = *reinterpret_cast<polka6_entry *>(elementAt(v, i, sizeof(polka6_entry)));
        neigh_entry *n = findNeigh(index.nexthop);
        if (n == nullptr) continue; // this copy only
        // The copy carries the header with its TTL already lowered.
        if (!copyToNeighbour(f.ctx, *n, f.buf + from, length, kPolkaEthertype)) break;
        count(index.pack, index.byte, f.end);
    }
    if (r & 1) return polkaLocal(f);
    return Next::done;
}

// Route kinds 9 (version 0) and 10 (version 1) with the TTL `ttl` and the
// payload's ethertype `next`.
template <class Route> Next impose(Frame &f, const Route &r, uint32_t ttl, uint32_t next) {
    neigh_entry *n = findNeigh(r.nexthop);
    if (n == nullptr) return drop(f, Drop::polka_route_no_neighbour);
    unsigned char *h = f.buf + f.l3 - kHeader;
    h[0] = r.cmd == ROUTE_MPOLKA ? kMultipath : kSinglePath;
    h[1] = uint8_t(ttl);
    put16(h + 2, next);
    for (int w = 0; w < 4; w++)
        put32(h + kRouteId + 4 * w, r.routeid[w]);
    f.start = f.l3 - kHeader - 2;
    f.ethertype = int32_t(kPolkaEthertype);
    put16(f.buf + f.start, kPolkaEthertype);
    return sendToNeighbour(f, *n);
}

// Token 2 port, 3 polynomial (base 10; its low 16 bits count).
int polynomialCommand(const Command &cmd, sorted_table &table) {
    polkaPoly_entry e{};
    e.port = cmd.num(2);
    if (cmd.del) {
        table_del(&table, &e.port);
        return 0;
    }
    crc16mktab(e.crc, uint32_t(cmd.num(3)));
    table_add(&table, &e);
    return 0;
}

// Token 2 index, 3 VRF (its record created if absent), 4 neighbour.
int indexCommand(const Command &cmd, vrf2rib_entry *vrf) {
    polka4_entry e{};
    e.index = cmd.num(2);
    e.nexthop = cmd.num(4);
    if (cmd.del)
        table_del(&vrf->polka, &e.index);
    else
        table_add(&vrf->polka, &e);
    return 0;
}

// The route id token: hexadecimal pairs, most significant byte first, at
// most 16 bytes; the bytes a shorter text leaves out are 0.
void readRouteId(const Command &cmd, int i, uint32_t (&id)[4]) {
    const char *text = cmd.str(i);
    unsigned char bytes[kRouteIdBytes] = {};
    for (int32_t b = 0; b < kRouteIdBytes && text[0] != 0; b++, text += text[1] != 0 ? 2 : 1)
        std::sscanf(text, "%2hhx", &bytes[b]);
    for (int w = 0; w < 4; w++)
        id[w] = get32(bytes + 4 * w);
}

// Tokens 2 address, 3 prefix length, 4 next hop, 6 VRF, 7 route id.
template <class Route> int routeCommand(const Command &cmd, int32_t kind) {
    Route r{};
    r.msk = cmd.num(3);
    readAddress(cmd, 2, r);
    r.cmd = kind;
    r.nexthop = cmd.num(4);
    readRouteId(cmd, 7, r.routeid);
    changeRoute(cmd, cmd.num(6), r);
    return 0;
}

void indexLine(const char *name, void *entry, int32_t vrf) {
    auto *e = static_cast<polka4_entry *>(entry);
    std::fprintf(commandTx, "%s %i %i %li %li\r\n", name, vrf, e->index, counter(e->pack),
                 counter(e->byte));
}

} // namespace

Next polkaReceive(Frame &f) {
    int32_t at = f.start + 2;
    if (!f.has(at, kHeader)) return drop(f, Drop::polka_truncated);
    unsigned char *h = f.buf + at;
    if (h[1] < kMinTtl) return puntLimited(f, Drop::polka_ttl_expired);
    h[1]--;
    return h[0] == kSinglePath ? singlePath(f, h) : multipath(f, h);
}

Next polkaRoute(Frame &f, const rou4_entry &route) {
    return impose(f, route, pushedTtl(f, f.buf[f.l3 + 8], &port2vrf_entry::mplsttl4), 0x0800);
}

Next polkaRoute(Frame &f, const rou6_entry &route) {
    return impose(f, route, pushedTtl(f, f.buf[f.l3 + 7], &port2vrf_entry::mplsttl6), 0x86DD);
}

int polkapolyCmd(packet_context *, Command &cmd) { return polynomialCommand(cmd, polkaPoly_table); }
int mpolkapolyCmd(packet_context *, Command &cmd) {
    return polynomialCommand(cmd, mpolkaPoly_table);
}
int polkaidxCmd(packet_context *, Command &cmd) { return indexCommand(cmd, vrf4(cmd.num(3))); }
int mpolkaidxCmd(packet_context *, Command &cmd) { return indexCommand(cmd, vrf6(cmd.num(3))); }
int polroute4Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou4_entry>(cmd, ROUTE_POLKA);
}
int polroute6Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou6_entry>(cmd, ROUTE_POLKA);
}
int mpolroute4Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou4_entry>(cmd, ROUTE_MPOLKA);
}
int mpolroute6Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou6_entry>(cmd, ROUTE_MPOLKA);
}

} // namespace vantl

using namespace vantl;

extern "C" {

void crc16mktab(uint32_t *table, uint32_t polynomial) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t x = i << 8;
        for (int bit = 0; bit < 8; bit++) {
            bool out = (x & 0x8000) != 0;
            x = (x << 1) & 0xffff;
            if (out) x ^= polynomial & 0xffff;
        }
        table[i] = x;
    }
}

void doStatRound_polka4(void *entry, int32_t vrf) { indexLine("polka_cnt", entry, vrf); }
void doStatRound_polka6(void *entry, int32_t vrf) { indexLine("mpolka_cnt", entry, vrf); }

} // extern "C"
