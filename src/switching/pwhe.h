// The pseudowire headend: a logical port whose frames arrive and leave
// inside an Ethernet pseudowire under two labels.
#pragma once

#include "switching/mpls.h"

namespace vantl {

// Label action 10: the carried frame goes on as received on the entry's
// port, with its own MAC pair.
Next pseudowireReceive(Frame &f, const LabelHop &hop);

// The frame from its ethertype field at f.start on becomes an Ethernet frame
// with the context's MAC pair, under `label2` (bottom of stack) and `label1`
// above it, both with TTL 255, behind 0x8847 at the new f.start. False, with
// nothing written, when the head room cannot take that and the MAC pair the
// port output writes in front.
bool wrapPseudowire(Frame &f, int32_t label1, int32_t label2);

// Neighbour kind 13: the payload becomes an Ethernet frame with the
// neighbour's MAC pair, under the pseudowire label and the transport label,
// leaving with the outer MAC pair. False after a counted drop.
bool pushPseudowire(Frame &f, const neigh_entry &n);
// What it writes in front of f.start: the inner MAC pair, two labels, 0x8847.
constexpr int32_t kPseudowireHeader = 12 + 2 * kLabelEntry + 2;

} // namespace vantl
