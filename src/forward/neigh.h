// Neighbours: the next hop's MAC pair, output interface and encapsulation.
#pragma once

#include "path/output.h"

namespace vantl {

// sendToNeighbour with the record of the neighbour's `aclport` the caller
// already holds (null, or another port's after the neighbour moved: looked up).
Next sendToNeighbour(Frame &f, neigh_entry &n, port2vrf_entry *aclRec);

} // namespace vantl
