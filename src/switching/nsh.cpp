// NSH service chaining: the table of (service path, service index) entries
// that send a packet out of a port with given MACs, to a neighbour, or end it
// here by its next protocol; the classifier ports; the commands and the
// report line.
#include "switching/nsh.h"

#include <cstdio>
#include <cstring>

#include "path/output.h"
#include "path/records.h"
#include "path/text.h"
#include "switching/mpls.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

// Base and service path headers (RFC 8300): version, O bit, U bit, TTL
// (6 bits across bytes 0 and 1), length in 4-byte words, MD type, next
// protocol, then service path id (24 bits) and service index.
constexpr uint32_t kNshEthertype = 0x894F;
constexpr int32_t kHeader = 8, kMinWords = 2, kMacPair = 12, kEthernetHeader = 14;
constexpr uint8_t kVersionOrOam = 0x20; // byte 0 at or above: a version other than 0, or O set
constexpr uint32_t kMinTtl = 2;
constexpr uint8_t kNextIpv4 = 1, kNextIpv6 = 2, kNextEthernet = 3, kNextMpls = 5;
// What a classifier writes: version 0, TTL 63, length 2, MD type 2, next protocol Ethernet.
constexpr unsigned char kClassified[4] = {0x0F, 0xC2, 0x02, 0x03};

uint32_t ttlOf(const unsigned char *h) { return uint32_t(h[0] & 0x0f) << 2 | h[1] >> 6; }

void lowerTtl(unsigned char *h) {
    uint32_t ttl = ttlOf(h) - 1;
    h[0] = uint8_t((h[0] & 0xf0) | (ttl >> 2));
    h[1] = uint8_t((h[1] & 0x3f) | (ttl & 3) << 6);
}

// The header at `h` goes on with one hop less and the entry's new path and index.
void nextHop(Frame &f, unsigned char *h, const nsh_entry &e) {
    lowerTtl(h);
    put32(h + 4, e.next);
    f.ethertype = int32_t(kNshEthertype);
    put16(f.buf + f.start, kNshEthertype);
}

// A terminating entry: the payload behind the header (its metadata skipped)
// by the next protocol; others end here without a trace.
Next terminate(Frame &f, const nsh_entry &e, const unsigned char *h) {
    int32_t words = h[1] & 0x3f;
    if (words < kMinWords) return drop(f, Drop::nsh_length_too_short);
    int32_t payload = int32_t(h - f.buf) + 4 * words;
    if (payload > f.limit()) return drop(f, Drop::nsh_length_beyond_frame);
    switch (h[3]) {
    case kNextIpv4:
        return reenterRouteAt(f, false, e.vrf, payload);
    case kNextIpv6:
        return reenterRouteAt(f, true, e.vrf, payload);
    case kNextMpls:
        return labelWalkAt(f, payload);
    case kNextEthernet:
        if (!f.has(payload, kEthernetHeader)) return drop(f, Drop::nsh_ethernet_truncated);
        // A classifier port would wrap the carried frame again, and again:
        // the loop ends at the first turn, before the port's steps run twice.
        if (loadRelaxed(f.rec->cmd) == PORT_MODE_NSHCONN) return drop(f, Drop::nsh_classifier_loop);
        // The carried frame's MACs are not taken: the outer ones stay at the front.
        return reenterLayer(f, f.port, payload + kMacPair);
    default:
        return Next::done;
    }
}

// From the lookup on: the header at `h`, its ethertype field at f.start.
Next forward(Frame &f, unsigned char *h) {
    uint32_t path = get32(h + 4);
    f.ctx->hash ^= path;
    const int32_t key[2] = {int32_t(path >> 8), int32_t(path & 0xff)};
    nsh_entry *e = find<nsh_entry>(nsh_table, key);
    if (e == nullptr) return drop(f, Drop::nsh_no_entry);
    count(e->pack, e->byte, f.end);
    switch (e->cmd) {
    case NSH_PORT:
        nextHop(f, h, *e);
        std::memcpy(f.ctx->macs, e->dmac, 6);
        std::memcpy(f.ctx->macs + 6, e->smac, 6);
        return sendOut(f, e->target);
    case NSH_NEIGH: {
        neigh_entry *n = findNeigh(e->target);
        if (n == nullptr) return drop(f, Drop::nsh_no_neighbour);
        nextHop(f, h, *e);
        return sendToNeighbour(f, *n);
    }
    case NSH_LOCAL:
        return terminate(f, *e, h);
    default:
        return drop(f, Drop::nsh_unknown_kind);
    }
}

// Tokens 2 service path, 3 service index: the key of every entry command.
int changeEntry(const Command &cmd, nsh_entry e) {
    e.sp = cmd.num(2);
    e.si = cmd.num(3);
    if (cmd.del)
        table_del(&nsh_table, &e);
    else
        table_add(&nsh_table, &e);
    return 0;
}

uint32_t pathAndIndex(const Command &cmd, int pathToken) {
    return uint32_t(cmd.num(pathToken)) << 8 | uint32_t(cmd.num(pathToken + 1));
}

} // namespace

Next nshReceive(Frame &f) {
    int32_t at = f.start + 2;
    if (!f.has(at, kHeader)) return drop(f, Drop::nsh_truncated);
    unsigned char *h = f.buf + at;
    if (h[0] >= kVersionOrOam) return drop(f, Drop::nsh_bad_version);
    if (ttlOf(h) < kMinTtl) return puntLimited(f, Drop::nsh_ttl_expired);
    return forward(f, h);
}

Next nshClassify(Frame &f) {
    // The whole Ethernet frame is the payload: its MAC pair goes back in
    // front of its ethertype (a VLAN tag the demultiplexing took off stays off).
    std::memcpy(f.ctx->macs, f.buf + kHeadroom, kMacPair);
    int32_t frame = f.start - kMacPair;
    std::memmove(f.buf + frame, f.buf + kHeadroom, kMacPair);
    int32_t at = frame - kHeader;
    if (at - 2 - kMacPair < 0) return drop(f, Drop::ingress_headroom_low);
    unsigned char *h = f.buf + at;
    std::memcpy(h, kClassified, 4);
    put32(h + 4, uint32_t(loadRelaxed(f.rec->sp)) << 8 | uint32_t(loadRelaxed(f.rec->si)));
    f.start = at - 2;
    f.ethertype = int32_t(kNshEthertype);
    put16(f.buf + f.start, kNshEthertype);
    return forward(f, h);
}

// Tokens 4 port, 5 source MAC, 6 destination MAC, 7 new path, 8 new index.
int nshifcCmd(packet_context *, Command &cmd) {
    nsh_entry e{};
    e.cmd = NSH_PORT;
    e.target = cmd.num(4);
    cmd.mac(5, e.smac);
    cmd.mac(6, e.dmac);
    e.next = pathAndIndex(cmd, 7);
    return changeEntry(cmd, e);
}

// Tokens 4 neighbour, 5 new path, 6 new index.
int nshneiCmd(packet_context *, Command &cmd) {
    nsh_entry e{};
    e.cmd = NSH_NEIGH;
    e.target = cmd.num(4);
    e.next = pathAndIndex(cmd, 5);
    return changeEntry(cmd, e);
}

// Token 4 the VRF of IPv4 and IPv6 payloads.
int nshlocCmd(packet_context *, Command &cmd) {
    nsh_entry e{};
    e.cmd = NSH_LOCAL;
    e.vrf = cmd.num(4);
    return changeEntry(cmd, e);
}

// Token 2 port, 3 service path, 4 service index.
int nshconnCmd(packet_context *, Command &cmd) {
    return setPortMode(cmd, PORT_MODE_NSHCONN, 0, 0, [&](port2vrf_entry &rec) {
        storeRelaxed(rec.sp, cmd.num(3));
        storeRelaxed(rec.si, cmd.num(4));
    });
}

int nshpackCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::nshpack);
}

} // namespace vantl

using namespace vantl;

extern "C" void doStatRound_nsh(void *entry, int32_t) {
    auto *e = static_cast<nsh_entry *>(entry);
    std::fprintf(commandTx, "nsh_cnt %i %i %li %li\r\n", e->sp, e->si, counter(e->pack),
                 counter(e->byte));
}
