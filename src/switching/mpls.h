// Label switching: the label walk of frames with ethertype 0x8847, label
// imposition for the labelled routes and neighbours, and the label table's
// commands that the other label actions share.
#pragma once

#include "path/command.h"
#include "path/frame.h"
#include "path/records.h"

namespace vantl {

constexpr uint32_t kMplsEthertype = 0x8847;
// The bottom-of-stack flag S and the traffic class bits of a label stack entry.
constexpr uint32_t kBottomOfStack = 0x100;
constexpr uint32_t kTrafficClass = 0xe00;
constexpr int32_t kLabelEntry = 4;

// A label stack entry: label << 12 | traffic class and S bits | TTL.
inline uint32_t labelEntry(int32_t label, uint32_t bits, uint32_t ttl) {
    return uint32_t(label) << 12 | bits | (ttl & 0xff);
}

// The TTL of what a route pushes in front of a routed packet (labels, a
// PolKA header): the packet's new IP TTL OR-ed with the receiving port's
// option `option` (mplsttl4/mplsttl6: 255 or 0).
inline uint32_t pushedTtl(const Frame &f, uint32_t ipTtl, int32_t port2vrf_entry::*option) {
    return (ipTtl | uint32_t(portOption(f, option))) & 0xff;
}

// What a label action's hand-off receives: the label's entry, the offset of
// its stack entry, the decremented TTL and the received TC and S bits (as
// they sit in the word).
struct LabelHop {
    const mpls_entry *entry;
    int32_t at;
    uint32_t ttl;
    uint32_t bits;
};

// The label walk from the entry behind the ethertype field at f.start. The
// caller has checked and counted that the port accepts MPLS.
Next labelSwitch(Frame &f);

// Action 1 on the label at hop.at, for the actions that may also deliver
// locally: at the bottom of the stack the payload is routed in the entry's
// VRF; above it the walk goes on with the next entry, which takes over this
// entry's received TTL.
Next popAndGoOn(Frame &f, const LabelHop &hop);

// The label walk goes on at the stack entry at `at` on the loop's next pass,
// from its TTL check; the ethertype 0x8847 written in front keeps a later
// punt well-formed.
Next labelWalkAt(Frame &f, int32_t at);

// Route kinds 3 and 4: the route's labels in front of the IP header at f.l3
// (which holds the new TTL), then to the route's next hop.
Next labelRoute(Frame &f, const rou4_entry &route);
Next labelRoute(Frame &f, const rou6_entry &route);

// Neighbour kind 14: its labels in front of the payload whose ethertype
// field is at f.start. False after a counted drop.
bool pushLabels(Frame &f, const neigh_entry &n);

// Adds the label entry `e` with token `labelToken` as its label (overwriting
// one with the same label, counters included), or removes the label on "del".
int changeLabel(const Command &cmd, mpls_entry e, int labelToken = 2);

} // namespace vantl
