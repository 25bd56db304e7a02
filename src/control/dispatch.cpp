// The command dispatch table: every keyword with its handler, grouped by the
// module that owns it, in the order the keywords are compared.
#include <cstring>

#include "control/command.h"
#include "forward/neigh.h"
#include "forward/route.h"

namespace vantl {
namespace {

struct Entry {
    const char *keyword;
    Handler handler;
};

constexpr Entry kCommands[] = {
    // general
    // labels
    // pseudowire headend
    // CPU label
    // sampler
    // PolKA
    // NSH
    // port mode: routed
    // per-port IP options
    // MPLS TTL
    // flowspec disable
    // MPLS, NSH acceptance
    // local connect, NSH connect
    // bridging
    // bridge tunnels
    // VLAN subinterfaces
    // IPv4 routes and neighbours
    {"myaddr4", myaddr4Cmd},
    {"route4", route4Cmd},
    {"droproute4", droproute4Cmd},
    {"neigh4", neigh4Cmd},
    // IPv6 routes and neighbours
    {"myaddr6", myaddr6Cmd},
    {"route6", route6Cmd},
    {"droproute6", droproute6Cmd},
    {"neigh6", neigh6Cmd},
    // label stack neighbour
    // segment routing
    // access lists
    // policers and QoS
    // NAT, CoPP, inspection, QoS meters, flowspec
    // policy routing
    // hairpin and bundles
    // PPPoE
    // tunnels
    // security group tags
    // MACsec
    // IPsec, OpenVPN, WireGuard
    // port monitoring
    // multicast, label duplication, BIER
    // frame injection
    {nullptr, nullptr},
};

} // namespace

Handler findHandler(const char *keyword) {
    for (const Entry &e : kCommands) {
        if (e.keyword != nullptr && std::strcmp(e.keyword, keyword) == 0) return e.handler;
    }
    return nullptr;
}

} // namespace vantl
