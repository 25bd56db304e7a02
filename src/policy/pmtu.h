// Path-MTU limits of a port, in and out.
#pragma once

#include <cstdint>

namespace vantl {

// Whether an IP packet of `length` bytes passes the limit `pmtu` (0 or less: none).
inline bool withinPmtu(int32_t length, int32_t pmtu) { return pmtu <= 0 || length <= pmtu; }

} // namespace vantl
