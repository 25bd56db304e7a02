// MACsec on a port: the ingress check (the output side is macsec_apply).
#pragma once

#include "forward/frame.h"

namespace vantl {

// For a frame on a port whose record has `macsec` set: checks and decrypts
// in place, leaving f.start and f.ethertype at the inner ethertype. False
// when the frame was dropped or punted.
bool macsecIngress(Frame &f);

} // namespace vantl
