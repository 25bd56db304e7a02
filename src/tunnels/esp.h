// IPsec ESP tunnels: block-cipher mode with an optional HMAC, or AES-GCM.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 6: padding and trailer behind the payload, encryption, the
// ESP header and IV in front, the tag or ICV behind, then the outer IP
// header with protocol 50.
bool espPush(Frame &f, neigh_entry &n);

// Entry kind 7: the replay window, the ICV before any decryption, the
// decryption with its tag check, the trailer; the payload re-enters on the
// tunnel's interface.
Next espInput(Frame &f, const TunnelHit &t);

} // namespace vantl
