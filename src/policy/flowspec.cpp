// Flowspec: the ports' opt-out of the VRF's flowspec rules.
#include "path/records.h"

namespace vantl {

int flowdis4Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::flowdis4);
}
int flowdis6Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::flowdis6);
}

} // namespace vantl
