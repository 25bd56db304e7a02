// The bridged port mode: the port's checks of IP frames, then the bridge.
#pragma once

#include "path/frame.h"

namespace vantl {

// A frame of a port in mode 2 (f.rec its record), any ethertype but 0x6558.
Next bridgedPort(Frame &f);

} // namespace vantl
