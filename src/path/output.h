// The frame's way out, as every module reaches it on the packet path. The
// forwarding core implements these; they differ from the exported send2subif
// and send2neigh only in that a hairpin goes on in the caller's loop: the
// frame becomes one received on the hairpin's peer and the step returns
// Next::again.
#pragma once

#include "path/frame.h"

namespace vantl {

// The port output (send2subif) of the frame at [f.start, f.end) with the
// ethertype f.ethertype, leaving with the context's MAC pair.
Next sendOut(Frame &f, int32_t port);

// The neighbour output (send2neigh): the neighbour's MAC pair, the output
// stage of its interface, its encapsulation, then the port output.
Next sendToNeighbour(Frame &f, neigh_entry &n);

// A routed IPv4/IPv6 packet (parsed by the IP path) to neighbour `id`
// through the egress steps of the neighbour's port, as a route of kind 1
// sends it; a missing neighbour drops it.
Next sendRouted4(Frame &f, int32_t id);
Next sendRouted6(Frame &f, int32_t id);
// ... or under one MPLS label `label` (bottom of stack, the TTL as a labelled
// route pushes it) to neighbour `id`, without the egress steps.
Next sendLabelled4(Frame &f, int32_t id, int32_t label);
Next sendLabelled6(Frame &f, int32_t id, int32_t label);

// A bridge destination behind a tunnel (kinds 4 to 8): the Ethernet frame
// that starts at f.start (its destination MAC, the MAC pair written back)
// gets the kind's header and the outer IP header of `e` in front, then goes
// to the underlay neighbour `n` through the neighbour output.
Next sendToBridgeTunnel(Frame &f, bridge_entry &e, neigh_entry &n);

// Runs the loop for a frame outside any loop (a copy, an injected frame)
// whose output asked to go round again.
void runFrame(Frame &f);
// A frame as received: traced when tracing is armed and wants it, else runFrame.
void runReceived(Frame &f);

} // namespace vantl
