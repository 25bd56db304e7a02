// TMUX (RFC 1692, IP protocol 18), one sub-frame per packet.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 12: the 4-byte sub-frame header (length, the payload's IP
// protocol from the IP payload table, the XOR of those three bytes) over the
// payload's ethertype field, then the outer IP header.
bool tmuxPush(Frame &f, neigh_entry &n);

// Entry kind 13: the first sub-frame re-enters on the tunnel's interface
// (any further ones are discarded); its checksum is not verified.
Next tmuxInput(Frame &f, const TunnelHit &t);

} // namespace vantl
