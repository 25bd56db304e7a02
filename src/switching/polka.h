// PolKA source routing: the core node's forwarding by the remainder of the
// route id, and the imposition of the header by the PolKA route kinds.
#pragma once

#include "path/frame.h"

namespace vantl {

// A frame of ethertype 0x8842 on a port with a record (counted as PolKA).
Next polkaReceive(Frame &f);

// Route kinds 9 and 10: the route's header in front of the IP header at f.l3
// (which holds the new TTL), then to the route's next hop.
Next polkaRoute(Frame &f, const rou4_entry &route);
Next polkaRoute(Frame &f, const rou6_entry &route);

} // namespace vantl
