// GTP-U version 1 (3GPP TS 29.281): G-PDUs carrying IP packets over UDP.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Neighbour kind 10: an IP packet behind the 8-byte G-PDU header with the
// neighbour's TEID (written to end where the payload begins), then UDP and
// the outer IP header; any other payload is dropped.
bool gtpPush(Frame &f, neigh_entry &n);

// Entry kind 11: messages other than G-PDUs are punted; a G-PDU's optional
// fields and extension headers are stepped over and its IP packet re-enters
// on the tunnel's interface, whatever its TEID.
Next gtpInput(Frame &f, const TunnelHit &t);

} // namespace vantl
