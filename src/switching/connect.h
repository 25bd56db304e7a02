// Cross-connects and local connects: ports wired to a pseudowire, to another
// port or to a neighbour, whatever their frames carry.
#pragma once

#include "path/frame.h"

namespace vantl {

// The port modes, taking every frame of the port (f.rec its record).
Next xconnectPort(Frame &f);     // 3: the whole frame under two labels to `nexthop`
Next connectPort(Frame &f);      // 4: unchanged out of port `target`
Next connectNeighbour(Frame &f); // 5: the payload to neighbour `nexthop`

// The cross-connect's way back (label action 4): the Ethernet frame at `at`
// (its destination MAC) leaves out of `port` with its own MAC pair.
Next xconnectCarried(Frame &f, int32_t port, int32_t at);

} // namespace vantl
