// Control-plane policing: which packets to the router's own addresses reach
// the control plane.
#pragma once

#include "path/frame.h"

namespace vantl {

// A VRF without a coppacl list punts every such packet (counted at `local`);
// with one, only those a permit rule matches; fragments go to the punt
// within its budget; the rest is dropped.
Next policeLocal4(Frame &f, vrf2rib_entry &vrf, Drop local);
Next policeLocal6(Frame &f, vrf2rib_entry &vrf, Drop local);

} // namespace vantl
