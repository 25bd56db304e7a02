// NAT: translations per VRF that the control plane installs one per flow and
// direction, the selection list that punts the first packets of flows it
// has not translated yet, and the step in the IPv4 and IPv6 paths.
#pragma once

#include "path/frame.h"
#include "tables/lookup.h"

namespace vantl {

// A VRF takes part once it has a selection list. A translation's packet is
// rewritten (addresses, ports or identifier, checksums by the adjustments of
// the entry) and so is the match key, for the steps after this one. True
// when the packet goes on, translated or not; false after an exit.
bool translate4(Frame &f, vrf2rib_entry &vrf);
bool translate6(Frame &f, vrf2rib_entry &vrf);

inline bool natStep4(Frame &f, vrf2rib_entry &vrf) {
    return !tableExists(vrf.natacl) || translate4(f, vrf);
}
inline bool natStep6(Frame &f, vrf2rib_entry &vrf) {
    return !tableExists(vrf.natacl) || translate6(f, vrf);
}

// The adjustment a checksum field takes for a change of `delta` in the words
// it covers: folded twice end-around into 16 bits, a negative delta as its
// one's complement.
int32_t sumAdjustment(int32_t delta);
// A checksum field's value after the adjustment (an end-around borrow).
uint32_t adjustedSum(uint32_t sum, uint32_t adjustment);

} // namespace vantl
