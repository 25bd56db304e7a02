// VLAN and QinQ subinterfaces: the ingress demultiplexing.
#pragma once

#include "path/frame.h"

namespace vantl {

// Dispatch of ethertype 0x8100: the tag turns port and tag into the
// subinterface the frame continues as.
Next vlanDemux(Frame &f);

} // namespace vantl
