// Checksum and TTL helpers of the IP headers.
#pragma once

#include <cstdint>

#include "runtime/bytes.h"

namespace vantl {

// Writes a new TTL into the IPv4 header at `ip` and adjusts its checksum incrementally.
inline void ipv4SetTtl(unsigned char *ip, int32_t ttl) {
    int32_t old = ip[8];
    ip[8] = uint8_t(ttl);
    // The TTL is the high byte of its header word: the checksum changes by
    // 256 x (old - new), added in ones' complement (a negative change as its complement).
    int32_t change = 256 * (old - ip[8]);
    uint32_t sum = uint32_t(get16(ip + 10)) + uint32_t(change >= 0 ? change : change + 0xffff);
    put16(ip + 10, (sum & 0xffff) + (sum >> 16));
}

} // namespace vantl
