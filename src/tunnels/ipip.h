// IP in IP: the payload directly behind the outer IP header, its kind told
// by the IP protocol (the IP payload table).
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 5: the payload's ethertype field gives way to the outer IP
// header with the payload's protocol; a payload the table lacks is dropped.
bool ipipPush(Frame &f, neigh_entry &n);

// Entry kind 4: the ethertype of the entry's protocol written over the last
// two bytes of the outer IP header.
Next ipipInput(Frame &f, const TunnelHit &t);

} // namespace vantl
