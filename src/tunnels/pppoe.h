// PPPoE sessions (RFC 2516, session stage): a session is an interface of
// the router whose frames arrive with its id on one port (or pseudowire
// interface) and leave through its neighbour.
#pragma once

#include "path/frame.h"

namespace vantl {

// A session frame (ethertype 0x8864, counted as such by the dispatch): the
// session of (receiving port, session id) takes it; PPP control protocols
// are punted, a payload of the PPP payload table re-enters on the session's
// interface.
Next pppoeSession(Frame &f);

// Neighbour kinds 2 and 15: the payload as PPP behind the 6-byte session
// header and the ethertype field 0x8864, with `more` bytes of head room left
// in front for what the caller pushes next (the pseudowire of kind 15).
bool pppoePush(Frame &f, neigh_entry &n, int32_t more);

} // namespace vantl
