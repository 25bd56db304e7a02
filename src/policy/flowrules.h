// Flowspec: VRF-wide rate rules for transit traffic, each permit rule
// metered by a policer of its own; ports can opt out.
#pragma once

#include "path/frame.h"
#include "path/records.h"

namespace vantl {

// The first matching rule counts the packet; a permit rule meters its IP
// length on the rule's policer (VRF, 3 or 4, seq), which drops it when
// missing or spent. False after the drop.
bool meterFlows4(Frame &f, vrf2rib_entry &vrf);
bool meterFlows6(Frame &f, vrf2rib_entry &vrf);

// Only VRFs with rules, and only for ports that did not opt out.
inline bool flowspecStep4(Frame &f, vrf2rib_entry &vrf) {
    return portOption(f, &port2vrf_entry::flowdis4) > 0 || tableCount(vrf.flowspec) == 0 ||
           meterFlows4(f, vrf);
}
inline bool flowspecStep6(Frame &f, vrf2rib_entry &vrf) {
    return portOption(f, &port2vrf_entry::flowdis6) > 0 || tableCount(vrf.flowspec) == 0 ||
           meterFlows6(f, vrf);
}

} // namespace vantl
