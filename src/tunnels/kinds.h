// What the L2TP, L3TP, TMUX, AMT and GTP tunnels share beyond the tunnel
// machinery: their command (GRE's tokens 2 to 9, then the UDP ports and a
// session id where the kind has them) and the IP payloads AMT and GTP carry.
#pragma once

#include <cstdint>

#include "tunnels/outer.h"
#include "tunnels/tunnel.h"

namespace vantl {

// A point-to-point kind's command beyond the shared tokens: its neighbour and
// entry kinds and IP protocol, whether tokens 10 and 11 are UDP ports (the
// local one is the neighbour's source and the entry's destination), and the
// token of the neighbour's `session` (0: none).
struct TunnelKind {
    int32_t neighKind, entryKind;
    uint32_t proto;
    bool udp;
    int sessionToken;
};

// Installs (or on "del" removes) the kind's neighbour and its one tunnel entry.
template <class Read> int tunnelKindCommand(const Command &cmd, Read read, const TunnelKind &k) {
    auto h = read(cmd, kPointToPoint, k.neighKind, k.entryKind);
    if (k.udp) udpPorts(h, cmd.num(10), cmd.num(11));
    if (k.sessionToken > 0) h.neigh.session = cmd.num(k.sessionToken);
    const uint32_t protos[] = {k.proto};
    changeTunnel(cmd, h, protos);
    return 0;
}

// Whether a payload is an IP packet, the only payload AMT and GTP carry.
inline bool carriesIp(int32_t ethertype) { return ethertype == 0x0800 || ethertype == 0x86DD; }

} // namespace vantl
