// The bridge tunnels: a bridge's MAC reached through VXLAN, Ethernet in UDP,
// Ethernet over IP, EtherIP or EoIP, and the tunnel entries that hand the
// frames coming back to the tunnel's own port, bridged like any other.
#pragma once

#include "path/frame.h"
#include "tunnels/tunnel.h"

namespace vantl {

// Bridge destination kinds 4 to 8: the kind's header and the outer IP (and
// UDP) header of the entry in front of the Ethernet frame that starts at
// f.start; false after counting a drop (head room, outer length).
bool vxlanPush(Frame &f, bridge_entry &e);
bool pckoudpPush(Frame &f, bridge_entry &e);
bool srethPush(Frame &f, bridge_entry &e);
bool etheripPush(Frame &f, bridge_entry &e);
bool eoipPush(Frame &f, bridge_entry &e);

// Entry kinds 3, 6, 15, 5 and 14: the carried Ethernet frame behind the
// kind's header gets 0x6558 in front of it and re-enters on the entry's port.
Next vxlanInput(Frame &f, const TunnelHit &t);
Next pckoudpInput(Frame &f, const TunnelHit &t);
Next srethInput(Frame &f, const TunnelHit &t);
Next etheripInput(Frame &f, const TunnelHit &t);
Next eoipInput(Frame &f, const TunnelHit &t);

} // namespace vantl
