// Path-MTU limits: the commands (the IP paths check the limits).
#include "path/records.h"

namespace vantl {

int pmtud4inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::pmtud4in);
}
int pmtud6inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::pmtud6in);
}
int pmtud4outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::pmtud4out);
}
int pmtud6outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::pmtud6out);
}

} // namespace vantl
