// The statistics reporter's 100 ms cycle, apart from its sleep.
#pragma once

#include <cstdint>

namespace vantl {

// Cycles run so far: every 10th adds the one-second block, every 150th the
// fifteen-second block as well.
extern uint32_t statCycle;

// One cycle: punt budget, policer refill, pending reply, then the blocks due.
void runStatCycle();

} // namespace vantl
