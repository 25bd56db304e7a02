// The "stats"/"xcvrs" reply, handed from the command thread to the reporter.
#pragma once

#include <cstdint>

namespace vantl {

// Command thread: replaces any reply still waiting with `length` bytes of
// `text` (at most VANTL_STATS_BUF - 1), published complete.
void publishReply(const char *text, int32_t length);

// Reporter: moves the waiting reply into `out` (VANTL_STATS_BUF bytes) and
// returns its length; 0 when nothing waits.
int32_t takeReply(char *out);

} // namespace vantl
