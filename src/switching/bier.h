// Label duplication and BIER: the label actions that replicate a labelled
// packet through the label's flood list.
#pragma once

#include "switching/mpls.h"

namespace vantl {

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
