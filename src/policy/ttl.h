// TTL and hop-limit override of a port, in and out.
#pragma once

#include "path/frame.h"

namespace vantl {

// The new TTL or hop limit on ingress: the port's override when set, else one less.
inline int32_t nextTtl(int32_t ttl, int32_t override) { return override > 0 ? override : ttl - 1; }

// Writes the egress override: a TTL (IPv4, checksum updated) or hop limit (IPv6) at f.l3.
void setTtl4(Frame &f, int32_t ttl);
void setHopLimit6(Frame &f, int32_t hops);

} // namespace vantl
