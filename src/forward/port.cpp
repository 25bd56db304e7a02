// The per-port record: creation on first use, removal with its lists, and "portvrf".
#include <cstdlib>
#include <unistd.h>

#include "forward/port.h"
#include "runtime/bytes.h"
#include "runtime/reclaim.h"
#include "tables/table.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

// Frees a removed record's lists and packet-number counter once every reader
// that may still hold the record has left it.
void retirePortMemory(void *(&arrays)[10], uint32_t *packetNumbers) {
    for (void *a : arrays)
        retireTableArray(a);
    retireFree(packetNumbers);
}

} // namespace

extern "C" {

port2vrf_entry *port2vrf_init(port2vrf_entry *tmpl) {
    auto found = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, tmpl));
    if (found != nullptr) return found;
    // Set before publishing: a reader must never see monitoring to port 0 or tag 0.
    port2vrf_entry rec = *tmpl;
    rec.monitor = -1;
    rec.sgtset = -1;
    return static_cast<port2vrf_entry *>(table_add(&port2vrf_table, &rec));
}

void port2vrf_deinit(port2vrf_entry *tmpl) {
    auto rec = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, tmpl));
    if (rec == nullptr) return;
    sorted_table *lists[] = {&rec->insp4,   &rec->insp6,   &rec->inacl4, &rec->inacl6,
                             &rec->outacl4, &rec->outacl6, &rec->inqos4, &rec->inqos6,
                             &rec->outqos4, &rec->outqos6};
    void *arrays[10];
    for (int i = 0; i < 10; i++) {
        sorted_table *t = lists[i];
        arrays[i] = t->elems;
        t->elemSize = 0;
        t->keyWords = 0;
        storeRelaxed(t->count, 0);
        std::atomic_ref<void *>(t->elems).store(nullptr, std::memory_order_release);
    }
    uint32_t *packetNumbers = rec->seqTxCell;
    table_del(&port2vrf_table, &rec->port);
    retirePortMemory(arrays, packetNumbers);
}

} // extern "C"

namespace vantl {

port2vrf_entry *portRecord(int32_t port) {
    port2vrf_entry tmpl{};
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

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
    return 0;
}

} // namespace vantl
