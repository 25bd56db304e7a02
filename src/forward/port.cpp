// "portvrf", the routed port mode, and the port record's console row.
#include <cstdio>

#include "path/command.h"
#include "path/records.h"

using namespace vantl;

namespace vantl {

// Token 2 port, token 3 VRF; "del" removes the whole record with every option and list.
int portvrfCmd(packet_context *, Command &cmd) {
    return setPortMode(cmd, PORT_MODE_ROUTED, cmd.num(3), 0, [](port2vrf_entry &) {});
}

} // namespace vantl

extern "C" void doConsoleCommand_port(void *entry, int32_t) {
    auto *rec = static_cast<port2vrf_entry *>(entry);
    std::printf("%10i %3i %10i %10i\n", rec->port, rec->cmd, rec->vrf, rec->bridge);
}
