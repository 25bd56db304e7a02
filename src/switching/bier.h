// Label duplication and BIER: the label actions that replicate a labelled
// packet through the label's flood list.
#pragma once

#include "switching/mpls.h"

namespace vantl {

// The BIER header behind the bottom label: 0101 and version 0, the
// bit-string length code, entropy, OAM/DSCP, next protocol (byte 5, low six
// bits), BFIR id, then the 256-bit bit-string from byte 8 on.
constexpr int32_t kBierHeader = 40, kBierBitString = 8, kBierBitStringWords = 8;
constexpr uint8_t kBierFirst = 0x50;  // nibble 0101, version 0
constexpr uint8_t kBierLength = 0x30; // bit-string length code 3: 256 bits
constexpr uint8_t kBierNextProtocolBits = 0x3f;
constexpr uint8_t kBierNextDownstreamLabel = 1, kBierNextUpstreamLabel = 2, kBierNextIpv4 = 4,
                  kBierNextIpv6 = 6;

// Label action 7: one labelled copy per flood entry; with the local flag
// (`swap`) the label then acts as a pop-and-route label.
Next duplicateLabel(Frame &f, const LabelHop &hop);

// Label action 8: the BIER header behind the bottom label, one copy per
// neighbour whose mask the bit-string shares a bit with, and the packet
// itself when it carries a bit of this router.
Next bierLabel(Frame &f, const LabelHop &hop);

// The flood list of the label named by token 4, the label created first when
// absent (`vrf` token 2, `ip`, `action`, an empty list): the entry as stored
// now. An existing label keeps its other fields.
mpls_entry *replicatingLabel(const Command &cmd, int32_t ip, int32_t action);

} // namespace vantl
