// Segment routing over IPv6, reduced to one SID as the outer destination:
// route kind 5 writes the outer header (next header 4 or 41, hop limit 255,
// the SID as source and destination) in the head room; the commands make the
// head-end routes and the local SIDs (/128 routes of kinds 6 to 8).
#include "tunnels/srv6.h"

#include <cstring>

#include "path/output.h"
#include "path/records.h"
#include "path/routes.h"
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr int32_t kOuterHeader = 40, kEthertypeField = 2, kSidLength = 128;
constexpr int32_t kLengthField = 0xffff;
constexpr uint32_t kIpv4InIpv6 = 4, kIpv6InIpv6 = 41;

template <class Route> Next encapsulate(Frame &f, const Route &r, uint32_t proto) {
    neigh_entry *n = findNeigh(r.nexthop);
    if (n == nullptr) return drop(f, Drop::srv6_no_neighbour);
    if (f.l3 - kOuterHeader - kEthertypeField < kMacPair) return drop(f, Drop::srv6_no_headroom);
    // The outer payload length is the whole inner packet.
    if (ipLength(f) > kLengthField) return drop(f, Drop::srv6_outer_too_long);
    neigh_tunnel sid{};
    std::memcpy(sid.src, r.sid, sizeof(sid.src));
    std::memcpy(sid.dst, r.sid, sizeof(sid.dst));
    f.start = f.l3;
    pushOuterIp(f, outerOf(false, sid), proto);
    return sendToNeighbour(f, *n);
}

// Tokens 2 prefix, 3 prefix length, 4 next hop, 6 VRF, 7 SID.
template <class Route> int headEnd(const Command &cmd) {
    Route r{};
    r.msk = cmd.num(3);
    readAddress(cmd, 2, r);
    r.cmd = ROUTE_SRV6;
    r.nexthop = cmd.num(4);
    cmd.addr6(7, r.sid);
    changeRoute(cmd, cmd.num(6), r);
    return 0;
}

// A local SID: the /128 route of `kind` for the SID of token `sidToken` in
// the IPv6 VRF of token `vrfToken`, toward the VRF or bridge of token `targetToken`.
int localSid(const Command &cmd, int32_t kind, int vrfToken, int sidToken, int targetToken) {
    rou6_entry r{};
    r.msk = kSidLength;
    readAddress(cmd, sidToken, r);
    r.cmd = kind;
    r.target = cmd.num(targetToken);
    changeRoute(cmd, cmd.num(vrfToken), r);
    return 0;
}

} // namespace

Next srv6Route(Frame &f, const rou4_entry &route) { return encapsulate(f, route, kIpv4InIpv6); }
Next srv6Route(Frame &f, const rou6_entry &route) { return encapsulate(f, route, kIpv6InIpv6); }

int srvroute4Cmd(packet_context *, Command &cmd) { return headEnd<rou4_entry>(cmd); }
int srvroute6Cmd(packet_context *, Command &cmd) { return headEnd<rou6_entry>(cmd); }
int mysrv4Cmd(packet_context *, Command &cmd) { return localSid(cmd, ROUTE_MYSRV4, 2, 3, 4); }
int mysrv6Cmd(packet_context *, Command &cmd) { return localSid(cmd, ROUTE_MYSRV6, 2, 3, 4); }
int bridgesrvCmd(packet_context *, Command &cmd) { return localSid(cmd, ROUTE_BRIDGESRV, 3, 4, 2); }

} // namespace vantl
