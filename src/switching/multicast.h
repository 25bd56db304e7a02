// IP multicast: the (group, source) flows of a VRF, their arrival port check
// and their replication.
#pragma once

#include "path/frame.h"

namespace vantl {

// The flow of the packet whose match key `k` the IP path parsed, or null.
mroute4_entry *findFlow(vrf2rib_entry &vrf, const acl_key4 &k);
mroute6_entry *findFlow(vrf2rib_entry &vrf, const acl_key6 &k);

// A packet to the router of a known flow (its TTL already decremented, the IP
// header at f.l3): accepted only from the flow's port, copied through its
// flood list, and handed to the control plane too when the flow asks for it.
Next replicateFlow(Frame &f, mroute4_entry &flow);
Next replicateFlow(Frame &f, mroute6_entry &flow);

} // namespace vantl
