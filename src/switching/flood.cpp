// The replication engine: one copy of a packet per entry of a flood list,
// each built in the context's spare buffer (one payload copy and the
// kind's headers), sent through the port or the neighbour output, while the
// packet itself stays in the context's frame buffer for its caller.
#include "switching/flood.h"

#include <cstring>

#include "path/output.h"
#include "path/records.h"
#include "switching/bier.h"
#include "switching/mpls.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

constexpr uint32_t kIpv4 = 0x0800, kIpv6 = 0x86DD;

// One copy under construction: the copy's context and where its bytes go.
struct Copy {
    packet_context ctx;
    unsigned char *out; // offset 512 of the copy's frame buffer
    int32_t length;     // bytes written from `out` on
};

// `bits`: the traffic class, S and TTL bits of the entry.
void writeLabel(Copy &c, int32_t label, uint32_t bits) {
    put32(c.out + c.length, labelEntry(label, bits & ~0xffu, bits));
    c.length += 4;
}

void writeBier(Copy &c, const flood_entry &e, uint8_t next) {
    unsigned char *h = c.out + c.length;
    std::memset(h, 0, kBierBitString);
    h[0] = kBierFirst;
    h[1] = kBierLength;
    h[5] = next;
    put16(h + 6, e.bfir & 0xffff);
    for (int32_t w = 0; w < kBierBitStringWords; w++)
        put32(h + kBierBitString + 4 * w, e.mask[w]);
    c.length += kBierHeader;
}

// The received BIER bit-string (bytes 8..39 of the payload, now in the copy at
// `bier`) ANDed with the entry's mask; false when nothing is left of it.
bool maskBitString(unsigned char *bier, const flood_entry &e) {
    uint32_t left = 0;
    for (int32_t w = 0; w < kBierBitStringWords; w++) {
        unsigned char *word = bier + kBierBitString + 4 * w;
        uint32_t v = get32(word) & e.mask[w];
        put32(word, v);
        left |= v;
    }
    return left != 0;
}

// Bytes a kind puts between the ethertype field and the payload; -1: no such kind.
int32_t headerBytes(int32_t kind) {
    switch (kind) {
    case FLOOD_PORT:
    case FLOOD_NEIGH:
        return 0;
    case FLOOD_LABEL:
    case FLOOD_BIER:
        return 4;
    case FLOOD_BIER_IMPOSE:
        return 4 + kBierHeader;
    case FLOOD_BIER_VPN:
        return 4 + kBierHeader + 4;
    default:
        return -1;
    }
}

struct Packet {
    const unsigned char *payload;
    int32_t length;
    uint32_t ethertype;
    uint32_t bits; // the low 12 bits of every label pushed
};

// Sends the copy built from offset 512 (its ethertype field) to neighbour
// `n`, or, without one, out of port `port` with the context's MAC pair.
void sendBuilt(Copy &c, int32_t port, neigh_entry *n, uint32_t ethertype) {
    Frame f =
        frameOf(&c.ctx, n != nullptr ? n->port : port, kHeadroom, c.length, int32_t(ethertype));
    Next next = n != nullptr ? sendToNeighbour(f, *n) : sendOut(f, port);
    if (next == Next::again) runFrame(f); // a hairpin on the way out
}

// Builds and sends the copy of one entry; a copy the kind skips (missing
// neighbour, empty masked bit-string, a non-IP packet for kind 4) is not sent.
void sendCopy(Copy &c, const flood_entry &e, const Packet &p) {
    int32_t headers = headerBytes(e.kind);
    if (headers < 0) return;
    if (kHeadroom + 2 + headers + p.length > VANTL_BUFSIZE)
        return countDrop(Drop::flood_copy_too_long);
    neigh_entry *n = nullptr;
    if (e.kind != FLOOD_PORT) {
        n = findNeigh(e.target);
        if (n == nullptr) return;
    }
    bool ip = p.ethertype == kIpv4 || p.ethertype == kIpv6;
    if (e.kind == FLOOD_BIER_IMPOSE && !ip) return;
    if (e.kind == FLOOD_BIER && p.length < kBierHeader) return; // no bit-string to mask
    uint32_t outer = e.kind == FLOOD_PORT || e.kind == FLOOD_NEIGH ? p.ethertype : kMplsEthertype;
    put16(c.out, outer);
    c.length = 2;
    switch (e.kind) {
    case FLOOD_LABEL:
    case FLOOD_BIER:
        writeLabel(c, e.label, p.bits);
        break;
    case FLOOD_BIER_IMPOSE:
        writeLabel(c, e.label, p.bits);
        writeBier(c, e, p.ethertype == kIpv4 ? kBierNextIpv4 : kBierNextIpv6);
        break;
    case FLOOD_BIER_VPN:
        writeLabel(c, e.label, p.bits);
        writeBier(c, e, kBierNextUpstreamLabel);
        writeLabel(c, e.label2, p.bits);
        break;
    }
    std::memcpy(c.out + c.length, p.payload, size_t(p.length));
    if (e.kind == FLOOD_BIER && !maskBitString(c.out + c.length, e)) return;
    c.length += p.length;
    if (e.kind == FLOOD_PORT) {
        std::memcpy(c.ctx.macs, e.dmac, 6);
        std::memcpy(c.ctx.macs + 6, e.smac, 6);
    }
    sendBuilt(c, e.target, n, outer);
}

} // namespace

void flood(packet_context *ctx, const sorted_table &list, int32_t offset, int32_t end,
           uint32_t ethertype, uint32_t bits) {
    TableView v = tableView(list);
    if (v.count <= 0) return;
    // A list of other records, or a payload outside the frame buffer, floods nothing.
    if (list.elemSize != int32_t(sizeof(flood_entry)) || ctx->buf[4] == nullptr) return;
    int32_t length = end + kHeadroom - offset;
    if (offset < 0 || length < 0 || end < 0 || end > VANTL_BUFSIZE - kHeadroom) return;
    Packet p{ctx->buf[4] + offset, length, ethertype, bits & 0xfff};
    for (int32_t i = 0; i < v.count; i++) {
        const auto &e =
            *reinterpret_cast<const flood_entry *>(elementAt(v, i, sizeof(flood_entry)));
        Copy c;
        // Without a spare buffer the remaining entries get no copy.
        if (shiftContext(&c.ctx, ctx) != 0) return;
        c.out = c.ctx.buf[4] + kHeadroom;
        sendCopy(c, e, p);
        // A buffer the host kept is an empty slot for the next copy.
        unshiftContext(&c.ctx, ctx);
    }
}

bool copyToNeighbour(packet_context *ctx, neigh_entry &n, const unsigned char *payload,
                     int32_t length, uint32_t ethertype) {
    Copy c;
    if (shiftContext(&c.ctx, ctx) != 0) return false;
    c.out = c.ctx.buf[4] + kHeadroom;
    if (length < 0 || kHeadroom + 2 + length > VANTL_BUFSIZE) {
        countDrop(Drop::flood_copy_too_long);
    } else {
        put16(c.out, ethertype);
        std::memcpy(c.out + 2, payload, size_t(length));
        c.length = 2 + length;
        sendBuilt(c, n.port, &n, ethertype);
    }
    unshiftContext(&c.ctx, ctx);
    return true;
}

void initFloodList(sorted_table &list) { table_init(&list, sizeof(flood_entry), 3); }

void changeFlood(const Command &cmd, sorted_table &list, const flood_entry &e) {
    if (cmd.del)
        table_del(&list, &e);
    else
        table_add(&list, &e);
}

} // namespace vantl

extern "C" void doFlood(packet_context *ctx, sorted_table *list, int32_t offset, int32_t end,
                        int32_t ethertype, int32_t labelBits) {
    if (ctx == nullptr || list == nullptr) return;
    vantl::flood(ctx, *list, offset, end, uint32_t(ethertype) & 0xffff, uint32_t(labelBits));
}
