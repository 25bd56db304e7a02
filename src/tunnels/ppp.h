// The PPP payload table that the PPP-carrying tunnels (L2TP, L3TP) and the
// PPPoE sessions share: the PPP protocol number of a payload's ethertype,
// written over the ethertype field on the way out, and the way back in.
#pragma once

#include <cstdint>

#include "path/frame.h"

namespace vantl {

// A payload as PPP carries it: its protocol number, and the bytes it puts in
// front of the payload's ethertype field (2 for an Ethernet frame, whose
// protocol 0x0031 goes in front and whose flags and MAC type take the field's
// place; 0 otherwise, the protocol taking the field's place).
struct PppPayload {
    uint32_t proto; // 0: the table has no row for the ethertype
    int32_t front;
};
PppPayload pppPayloadOf(int32_t ethertype);

// Writes the protocol (and for an Ethernet frame the flags and MAC type) at
// f.start, moving f.start to the protocol field; the caller has checked the
// `front` bytes of head room.
void pushPpp(Frame &f, const PppPayload &p);

// Where a PPP carrier counts what it does not forward.
struct PppSites {
    Drop truncated; // the protocol field, or the two bytes behind 0x0031, lie outside the frame
    Drop control;   // a control protocol (first byte 0x80 or more): punted
    Drop unknown;   // any other protocol the table lacks: dropped
};

// The PPP protocol field at `at`: a control protocol is punted, a payload of
// the table re-enters the layer loop on `port` with its ethertype written
// over the protocol field (for an Ethernet frame over the two bytes behind it).
Next pppInput(Frame &f, int32_t at, int32_t port, const PppSites &sites);

} // namespace vantl
