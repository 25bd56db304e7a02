// Port monitoring: a copy of every n-th frame of a port to another port.
#pragma once

#include "path/frame.h"

namespace vantl {

// In the port stage (f.rec is the port's record, its `monitor` 0 or more).
// False when the frame itself was dropped for want of a spare buffer.
bool portMonitor(Frame &f);

} // namespace vantl
