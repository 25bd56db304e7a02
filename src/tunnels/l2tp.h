// L2TP version 2 (RFC 2661): PPP in data messages over UDP.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 4: the payload as PPP (the PPP payload table; a payload
// without a row is dropped), the 10-byte data header with the neighbour's
// tunnel and session id, then UDP and the outer IP header.
bool l2tpPush(Frame &f, neigh_entry &n);

// Entry kind 2: control messages are punted; a data message's header is
// read by its flags (length, sequence numbers, offset), and its PPP payload
// re-enters on the tunnel's interface.
Next l2tpInput(Frame &f, const TunnelHit &t);

} // namespace vantl
