// WireGuard transport data messages; the handshake is the control plane's.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 8: zero padding, ChaCha20-Poly1305 under the message
// counter, the message header in front, then the outer UDP and IP headers.
bool wireguardPush(Frame &f, neigh_entry &n);

// Entry kind 9: anything but a transport data message is punted; a data
// message passes the replay window and the tag check, and its IPv4 or IPv6
// packet re-enters on the tunnel's interface.
Next wireguardInput(Frame &f, const TunnelHit &t);

} // namespace vantl
