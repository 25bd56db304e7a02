// L2TP version 3 over IP (RFC 3931, protocol 115): PPP behind a session
// header without cookie.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 11: the payload as PPP (no address and control bytes), the
// neighbour's session id in front, then the outer IP header.
bool l3tpPush(Frame &f, neigh_entry &n);

// Entry kind 12: session id 0 (a control message) is punted; otherwise the
// PPP payload behind the session id re-enters on the tunnel's interface.
Next l3tpInput(Frame &f, const TunnelHit &t);

} // namespace vantl
