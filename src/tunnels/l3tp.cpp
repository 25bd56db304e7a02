// L2TP version 3 over IP: the encapsulation of neighbour kind 11, the
// decapsulation of entry kind 12 and the "l3tp4", "l3tp6" commands.
//
// The session header is the 4-byte session id alone (no cookie, no
// sublayer), then the PPP protocol. Over IP a session id of 0 marks a
// control message (RFC 3931), which is the control plane's.
#include "tunnels/l3tp.h"

#include "tunnels/kinds.h"
#include "tunnels/ppp.h"

namespace vantl {
namespace {

constexpr uint32_t kL2tpOverIp = 115;
constexpr int32_t kSessionId = 4;

constexpr TunnelKind kL3tp{NEIGH_L3TP, TUN_L3TP, kL2tpOverIp, false, 10};
constexpr PppSites kSites{Drop::l3tp_truncated, Drop::l3tp_ppp_control, Drop::l3tp_ppp_unknown};

} // namespace

bool l3tpPush(Frame &f, neigh_entry &n) {
    PppPayload ppp = pppPayloadOf(f.ethertype);
    if (ppp.proto == 0) {
        countDrop(Drop::l3tp_payload_unknown);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, ppp.front + kSessionId, Drop::l3tp_no_headroom)) return false;
    pushPpp(f, ppp);
    f.start -= kSessionId;
    put32(f.buf + f.start, uint32_t(loadRelaxed(n.session)));
    pushOuterIp(f, o, kL2tpOverIp);
    return true;
}

Next l3tpInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kSessionId)) return drop(f, Drop::l3tp_truncated);
    if (get32(f.buf + f.l4) == 0) return punt(f, Drop::l3tp_control);
    return pppInput(f, f.l4 + kSessionId, t.port, kSites);
}

int l3tp4Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel4, kL3tp); }
int l3tp6Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel6, kL3tp); }

} // namespace vantl
