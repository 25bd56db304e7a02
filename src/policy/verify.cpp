// Source-address verification: the route of the source must exist (loose)
// and lead back out of the arrival port (strict).
#include "policy/verify.h"

#include "path/records.h"

namespace vantl {
namespace {

template <class Rou, class Key>
bool verifySource(Frame &f, vrf2rib_entry &vrf, int32_t mode, const Key &key) {
    Rou *route = lpm<Rou>(vrf.rou, key);
    if (route == nullptr) return left(puntLimited(f, Drop::verify_no_route));
    // Counted before the verdict, so packets that a drop route or the strict check turns away are
    // included too.
    count(route->packRx, route->byteRx, f.end);
    // Tested ahead of the mode, so a drop route refuses the source in loose mode as well.
    if (route->cmd == ROUTE_DROP) return left(drop(f, Drop::verify_drop_route));
    if (mode == 1) return true;
    // Strict from here on, for each mode other than 1: a route whose next hop has no neighbour
    // entry fails just like one that leads out of another port.
    neigh_entry *n = findNeigh(route->nexthop);
    if (n != nullptr && n->aclport == f.port) return true;
    return left(puntLimited(f, Drop::verify_wrong_port));
}

} // namespace

bool verifySource4(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
    // The leading word is the prefix length, here the full 32 bits of a host address, followed by
    // the address itself.
    const uint32_t key[2] = {32, f.key4.src};
    return verifySource<rou4_entry>(f, vrf, mode, key);
}

bool verifySource6(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
    const uint32_t key[5] = {128, f.key6.src[0], f.key6.src[1], f.key6.src[2], f.key6.src[3]};
    return verifySource<rou6_entry>(f, vrf, mode, key);
}

int verify4Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::verify4);
}
int verify6Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::verify6);
}

} // namespace vantl
