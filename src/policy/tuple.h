// The five-tuples of the per-flow tables (NAT translations, inspection
// sessions): the strict reading of their command tokens, and their lookup
// keys built from the packet's match key.
#pragma once

#include <cstdint>

#include "path/command.h"

namespace vantl {

// The leading words of a translation or a session: its key, in this order.
struct Tuple4 {
    uint32_t sport, dport, src, dst, proto;
};
struct Tuple6 {
    uint32_t sport, dport, src[4], dst[4], proto;
};
static_assert(sizeof(Tuple4) == 5 * 4 && sizeof(Tuple6) == 11 * 4);

// Token i as a number 0 .. most, or a refusal naming the token and `what`.
bool readBounded(const Command &cmd, int i, uint32_t most, const char *what, uint32_t &out);
// Token i as an address of the family, or a refusal naming the token.
bool readAddress4(const Command &cmd, int i, uint32_t &out);
bool readAddress6(const Command &cmd, int i, uint32_t (&out)[4]);
// A port or ICMP identifier: 0 .. 65535.
inline bool readPort(const Command &cmd, int i, uint32_t &out) {
    return readBounded(cmd, i, 65535, "a port", out);
}

// Tokens 3 to 7: protocol, source address, source port, destination
// address, destination port. False after a refusal.
bool readTuple4(const Command &cmd, Tuple4 &t);
bool readTuple6(const Command &cmd, Tuple6 &t);

// The packet's own five-tuple, and the reversed one (the other direction's).
inline Tuple4 tupleOf(const acl_key4 &k) { return {k.sport, k.dport, k.src, k.dst, k.proto}; }
inline Tuple4 reversedTuple(const acl_key4 &k) { return {k.dport, k.sport, k.dst, k.src, k.proto}; }
inline Tuple6 tupleOf(const acl_key6 &k) {
    return {k.sport,
            k.dport,
            {k.src[0], k.src[1], k.src[2], k.src[3]},
            {k.dst[0], k.dst[1], k.dst[2], k.dst[3]},
            k.proto};
}
inline Tuple6 reversedTuple(const acl_key6 &k) {
    return {k.dport,
            k.sport,
            {k.dst[0], k.dst[1], k.dst[2], k.dst[3]},
            {k.src[0], k.src[1], k.src[2], k.src[3]},
            k.proto};
}

} // namespace vantl
