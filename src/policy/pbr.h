// Policy-based routing: the rules of a VRF's pbracl list route a packet
// normally, in another VRF, to a neighbour, or to a neighbour with a label.
#pragma once

#include "path/frame.h"
#include "tables/lookup.h"

namespace vantl {

// True to route on in `vrf`, which a rule may have changed to another VRF;
// false when the rule's action sent or dropped the packet, `left` then
// telling the loop what follows.
bool policyRoute4(Frame &f, vrf2rib_entry *&vrf, Next &left);
bool policyRoute6(Frame &f, vrf2rib_entry *&vrf, Next &left);

// VRFs without a list route every packet normally.
inline bool pbrStep4(Frame &f, vrf2rib_entry *&vrf, Next &left) {
    return !tableExists(vrf->pbracl) || policyRoute4(f, vrf, left);
}
inline bool pbrStep6(Frame &f, vrf2rib_entry *&vrf, Next &left) {
    return !tableExists(vrf->pbracl) || policyRoute6(f, vrf, left);
}

} // namespace vantl
