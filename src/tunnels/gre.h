// GRE with the base header only, point to point and multipoint.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 3: the 4-byte base header (flags and version 0, the
// payload's ethertype as the protocol type), then the outer IP header.
bool grePush(Frame &f, neigh_entry &n);

// Entry kind 1: the ethertype field is the header's protocol type; packets
// with optional fields or another version are dropped.
Next greInput(Frame &f, const TunnelHit &t);

} // namespace vantl
