// The OpenVPN data channel, static-key form: HMAC, IV, encrypted packet id and packet.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 7: packet id, padding, random IV, encryption and the HMAC
// in front, then the outer UDP and IP headers.
bool openvpnPush(Frame &f, neigh_entry &n);

// Entry kind 8: the HMAC before anything is decrypted, the padding, the
// packet id's replay check; an IPv4 or IPv6 packet re-enters on the tunnel's
// interface.
Next openvpnInput(Frame &f, const TunnelHit &t);

} // namespace vantl
