// "portvrf", the routed port mode, and the port record's console row.
#include <cstdio>

#include "path/command.h"
#include "path/records.h"

using namespace vantl;

namespace vantl {

// Token 2 port, token 3 VRF; "del" removes the whole record with every option and list.
int portvrfCmd(packet_context *, Command &cmd) {
    port2vrf_entry tmpl{};
    tmpl.port = cmd.num(2);
    if (cmd.del) {
        port2vrf_deinit(&tmpl);
        return 0;
    }
    port2vrf_entry *rec = port2vrf_init(&tmpl);
    storeRelaxed(rec->bridge, 0);
    storeRelaxed(rec->vrf, cmd.num(3));
    storeRelaxed(rec->cmd, int32_t(PORT_MODE_ROUTED));
    portRecordDone(tmpl.port);
    return 0;
}

} // namespace vantl

extern "C" void doConsoleCommand_port(void *entry, int32_t) {
    auto *rec = static_cast<port2vrf_entry *>(entry);
    std::printf("%10i %3i %10i %10i\n", rec->port, rec->cmd, rec->vrf, rec->bridge);
}
