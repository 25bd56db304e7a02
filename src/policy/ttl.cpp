// TTL and hop-limit override: the egress writes and the commands.
#include "policy/ttl.h"

#include "path/checksum.h"
#include "path/records.h"

namespace vantl {

// Goes through the checksum helper because the IPv4 header checksum covers the TTL byte.
void setTtl4(Frame &f, int32_t ttl) { ipv4SetTtl(f.buf + f.l3, ttl); }

// IPv6 has no header checksum, so storing byte 7 of the fixed header is enough; only the low 8
// bits of the value are kept.
void setHopLimit6(Frame &f, int32_t hops) { f.buf[f.l3 + 7] = uint8_t(hops); }

int ttlset4inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::ttlset4in);
}
int ttlset6inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::ttlset6in);
}
int ttlset4outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::ttlset4out);
}
int ttlset6outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::ttlset6out);
}

} // namespace vantl
