// AMT (RFC 7450): multicast data messages over UDP.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 9: an IP packet behind the data message's type and reserved
// byte (06 00, written over its ethertype field), then UDP and the outer IP
// header; any other payload is dropped.
bool amtPush(Frame &f, neigh_entry &n);

// Entry kind 10: messages other than data are punted; a data message's IP
// packet re-enters on the tunnel's interface.
Next amtInput(Frame &f, const TunnelHit &t);

} // namespace vantl
