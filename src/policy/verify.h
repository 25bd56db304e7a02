// Source-address verification of a port in the VRF's routes.
#pragma once

#include "path/frame.h"

namespace vantl {

// Loose (mode 1) or strict check of the parsed packet's source; false when
// the packet has left (punted within the budget, or dropped at a drop route).
bool verifySource4(Frame &f, vrf2rib_entry &vrf, int32_t mode);
bool verifySource6(Frame &f, vrf2rib_entry &vrf, int32_t mode);

} // namespace vantl
