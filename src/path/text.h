// Text forms of the values in report lines and console rows.
#pragma once

#include <arpa/inet.h>
#include <cstdint>

#include "runtime/bytes.h"

namespace vantl {

// Text form of an address kept in host order.
struct AddrText {
    char text[INET6_ADDRSTRLEN];
};

// Dotted quad of an IPv4 address.
inline AddrText addrText(uint32_t addr) {
    AddrText t;
    in_addr a{htonl(addr)};
    inet_ntop(AF_INET, &a, t.text, sizeof(t.text));
    return t;
}

// IPv6 text form of four words, most significant first.
inline AddrText addrText(const uint32_t (&addr)[4]) {
    AddrText t;
    unsigned char bytes[16];
    for (int w = 0; w < 4; w++)
        put32(bytes + 4 * w, addr[w]);
    inet_ntop(AF_INET6, bytes, t.text, sizeof(t.text));
    return t;
}

// A counter shared with the packet threads, as the signed value lines carry.
inline long counter(uint64_t &value) { return long(loadRelaxed(value)); }

} // namespace vantl
