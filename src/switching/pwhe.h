// The pseudowire headend: a logical port whose frames arrive and leave
// inside an Ethernet pseudowire under two labels.
#pragma once

#include <cstring>

#include "switching/mpls.h"

namespace vantl {

// Label action 10: the carried frame goes on as received on the entry's
// port, with its own MAC pair.
Next pseudowireReceive(Frame &f, const LabelHop &hop);

// What a pseudowire puts in front of f.start: the inner MAC pair, two
// labels, 0x8847.
constexpr int32_t kPseudowireHeader = 12 + 2 * kLabelEntry + 2;
constexpr uint32_t kPseudowireTtl = 255;

// The frame from its ethertype field at f.start on becomes an Ethernet frame
// with the context's MAC pair, under `label2` (bottom of stack) and `label1`
// above it, both with TTL 255, behind 0x8847 at the new f.start. False, with
// nothing written, when the head room cannot take that and the MAC pair the
// port output writes in front.
inline bool wrapPseudowire(Frame &f, int32_t label1, int32_t label2) {
    constexpr int32_t macPair = 12;
    if (f.start - kPseudowireHeader - macPair < 0) return false;
    unsigned char *at = f.buf + f.start;
    std::memcpy(at - macPair, f.ctx->macs, macPair);
    put32(at - macPair - kLabelEntry, labelEntry(label2, kBottomOfStack, kPseudowireTtl));
    put32(at - macPair - 2 * kLabelEntry, labelEntry(label1, 0, kPseudowireTtl));
    f.start -= kPseudowireHeader;
    f.ethertype = int32_t(kMplsEthertype);
    put16(f.buf + f.start, kMplsEthertype);
    return true;
}

// Neighbour kind 13: the payload becomes an Ethernet frame with the
// neighbour's MAC pair, under the pseudowire label and the transport label,
// leaving with the outer MAC pair. False after a counted drop.
bool pushPseudowire(Frame &f, const neigh_entry &n);

} // namespace vantl
