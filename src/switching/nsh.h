// NSH service chaining: forwarding by (service path, service index) and the
// classifier ports that wrap every frame into a header of their own.
#pragma once

#include "path/frame.h"

namespace vantl {

// A frame of ethertype 0x894F on a port that accepts NSH (counted as NSH).
Next nshReceive(Frame &f);

// Port mode 6: the whole Ethernet frame under the port's service path and index.
Next nshClassify(Frame &f);

} // namespace vantl
