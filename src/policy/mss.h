// TCP MSS clamping of SYN segments, in and out.
#pragma once

#include "path/frame.h"

namespace vantl {

// Clamps the MSS of a TCP SYN at f.l4 when `mss` is positive (not for the
// later fragments of a packet, which carry no TCP header).
void clampMss4(Frame &f, int32_t mss);
void clampMss6(Frame &f, int32_t mss);

} // namespace vantl
