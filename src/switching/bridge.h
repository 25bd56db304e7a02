// Bridging: the MAC table only the control plane programs, the ways a frame
// enters a bridge, and the Ethernet pseudowire the cross-connect shares.
#pragma once

#include "path/frame.h"

namespace vantl {

// A bridged port's frame (mode 2, any ethertype but 0x6558), once the
// port's IP checks have passed: its own MAC pair, the port's bridge.
Next bridgeReceived(Frame &f);

// The Ethernet frame at `at` (its destination MAC) enters `bridge`:
// transparent Ethernet (0x6558), label action 5 and the SRv6 end point. Its
// MAC pair also replaces the received one at the front of the buffer, so a
// punt shows the carried frame as received on the port.
Next bridgeCarried(Frame &f, int32_t bridge, int32_t at);

// The whole Ethernet frame (the context's MAC pair written back in front of
// the ethertype field at f.start) under `label2` (S set) and `label1`, both
// with TTL 255 and no control word, to neighbour `nexthop`.
Next sendPseudowire(Frame &f, int32_t nexthop, int32_t label1, int32_t label2, Drop noNeighbour);

} // namespace vantl
