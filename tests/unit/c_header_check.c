/* Compiled as C11: the public headers must be plain C. */
#include <stddef.h>

#include "vantl/vantl.h"

_Static_assert(sizeof(iface_stat) == 22 * 8, "iface_stat holds 22 counters");
_Static_assert(offsetof(packet_context, stat) == 0, "stat first");

int main(void) {
    packet_context ctx = {0};
    port2vrf_entry rec = {0};
    (void)ctx;
    (void)rec;
    return 0;
}
