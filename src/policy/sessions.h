// Stateful inspection: sessions the control plane installs per port and
// flow, whose packets pass the port's access lists without being evaluated.
#pragma once

#include "path/frame.h"

namespace vantl {

// Inside the inbound list step: true (counted as received) when the packet's
// own five-tuple is a session of the receiving port.
bool sessionIn4(Frame &f, port2vrf_entry &rec);
bool sessionIn6(Frame &f, port2vrf_entry &rec);
// Inside the outbound list step: true (counted as sent) when the reversed
// five-tuple is a session of the port, so a reply finds its request's entry.
bool sessionOut4(Frame &f, port2vrf_entry &rec);
bool sessionOut6(Frame &f, port2vrf_entry &rec);

} // namespace vantl
