// Neighbours: the next hop's MAC pair, output interface and encapsulation.
#pragma once

#include "forward/frame.h"

namespace vantl {


} // namespace vantl
