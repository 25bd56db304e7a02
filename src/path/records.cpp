// Creation and removal of the port and VRF records.
#include "path/records.h"

#include <cstddef>
#include <cstring>

#include "runtime/reclaim.h"
#include "tables/flowtable.h"
#include "tables/table.h"

using namespace vantl;

namespace {

// Frees a removed record's lists and packet-number counter once every reader
// that may still hold the record has left it.
void retirePortMemory(void *(&arrays)[8], uint32_t *packetNumbers) {
    for (void *a : arrays)
        retireTableArray(a);
    retireFree(packetNumbers);
}

// Key words of the VRF sub-tables: (ports, addresses, protocol) for nat and
// tun, (group, source) for mcst. nat holds translations, tun tunnel
// entries, mcst multicast flows.
constexpr int32_t kNat4Keys = 5, kTun4Keys = 5, kMcst4Keys = 2;
constexpr int32_t kNat6Keys = 11, kTun6Keys = 11, kMcst6Keys = 8;

vrf2rib_entry *vrfRecord(sorted_table &table, int32_t vrf, int32_t rouSize, int32_t natSize,
                         int32_t tunSize, int32_t mcstSize, int32_t keyWords[3]) {
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(&table, &tmpl, rouSize, natSize, tunSize, mcstSize, keyWords[0],
                        keyWords[1], keyWords[2]);
}

// The port whose record a command took last and whose bits are still all set.
int32_t pendingPort = -1;

void storeFeatures(int32_t port, uint32_t bits) {
    if (uint32_t(port) >= uint32_t(kSummedPorts)) return;
    std::atomic_ref<uint8_t>(portFeatureTable[port])
        .store(uint8_t(bits), std::memory_order_relaxed);
}

void setRecordBits(int32_t port, uint32_t bits) {
    storeFeatures(port, (portFeatures(port) & ~kRecordBits) | bits);
}

// A command is about to write the record of `port`: readers look at all of
// it until the fields are summed up again. The record taken before, if
// another port's, is done with now.
void takeRecord(int32_t port) {
    if (pendingPort != port && pendingPort >= 0) portRecordDone(pendingPort);
    setRecordBits(port, kRecordBits);
    pendingPort = port;
}

int32_t portOf(const void *element) {
    int32_t port;
    std::memcpy(&port, element, 4);
    return port;
}

// Records and the egress VLAN and bundle entries may also be stored by
// table_add directly (a host, a test): the bits follow every change.
[[gnu::constructor]] void watchPortTables() {
    watchTable(&port2vrf_table, [](const void *rec, bool added) {
        if (added)
            takeRecord(portOf(rec));
        else
            portRecordDone(portOf(rec));
    });
    watchTable(&vlanout_table,
               [](const void *e, bool added) { setPortTableBit(portOf(e), kVlanOut, added); });
    watchTable(&bundle_table,
               [](const void *e, bool added) { setPortTableBit(portOf(e), kBundle, added); });
}

} // namespace

namespace vantl {

uint8_t portFeatureTable[kSummedPorts];

uint32_t portFeatureBits(const port2vrf_entry &r) {
    auto on = [](const int32_t &field) { return loadRelaxed(const_cast<int32_t &>(field)) > 0; };
    auto set = [](const int32_t &field) { return loadRelaxed(const_cast<int32_t &>(field)) != 0; };
    auto given = [](const int32_t &field) {
        return loadRelaxed(const_cast<int32_t &>(field)) >= 0;
    };
    uint32_t bits = 0;
    if (set(r.ratein) || set(r.macsec) || set(r.sgttag) || given(r.sgtset) || given(r.monitor))
        bits |= kPortStage;
    if (on(r.pmtud4in) || on(r.tcpmss4in) || on(r.verify4) || on(r.ttlset4in) ||
        tableExists(r.inacl4) || tableExists(r.inqos4))
        bits |= kIngress4;
    if (on(r.pmtud6in) || on(r.tcpmss6in) || on(r.verify6) || on(r.ttlset6in) ||
        tableExists(r.inacl6) || tableExists(r.inqos6))
        bits |= kIngress6;
    if (on(r.pmtud4out) || on(r.tcpmss4out) || on(r.ttlset4out) || tableExists(r.outacl4) ||
        tableExists(r.outqos4))
        bits |= kEgress4;
    if (on(r.pmtud6out) || on(r.tcpmss6out) || on(r.ttlset6out) || tableExists(r.outacl6) ||
        tableExists(r.outqos6))
        bits |= kEgress6;
    if (set(r.rateout) || set(r.sgttag) || set(r.macsec)) bits |= kOutputStage;
    return bits;
}

void portRecordDone(int32_t port) {
    port2vrf_entry *rec = findPort(port);
    setRecordBits(port, rec != nullptr ? portFeatureBits(*rec) : 0);
    if (pendingPort == port) pendingPort = -1;
}

void setPortTableBit(int32_t port, uint32_t bit, bool on) {
    uint32_t bits = portFeatures(port);
    storeFeatures(port, on ? bits | bit : bits & ~bit);
}

// A MAC's key words: bytes 2..5, then bytes 0..1, each big-endian.
bridge_entry bridgeEntryOf(const Command &cmd, int32_t kind) {
    bridge_entry e{};
    e.bridge = cmd.num(2);
    unsigned char mac[6] = {};
    cmd.mac(3, mac);
    e.maclo = get32(mac + 2);
    e.machi = get16(mac);
    e.cmd = kind;
    return e;
}

void changeBridgeEntry(const Command &cmd, const bridge_entry &e) {
    if (cmd.del)
        table_del(&bridge_table, &e);
    else
        table_add(&bridge_table, &e);
}

} // namespace vantl

extern "C" {

port2vrf_entry *port2vrf_init(port2vrf_entry *tmpl) {
    takeRecord(tmpl->port);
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
    sorted_table *lists[] = {&rec->inacl4, &rec->inacl6, &rec->outacl4, &rec->outacl6,
                             &rec->inqos4, &rec->inqos6, &rec->outqos4, &rec->outqos6};
    void *arrays[8];
    flowRetire(rec->insp4);
    flowRetire(rec->insp6);
    for (int i = 0; i < 8; i++) {
        sorted_table *t = lists[i];
        arrays[i] = t->elems;
        t->elemSize = 0;
        t->keyWords = 0;
        storeRelaxed(t->count, 0);
        std::atomic_ref<void *>(t->elems).store(nullptr, std::memory_order_release);
    }
    uint32_t *packetNumbers = rec->seqTxCell;
    int32_t port = rec->port;
    table_del(&port2vrf_table, &port); // its record bits go with it
    retirePortMemory(arrays, packetNumbers);
}

vrf2rib_entry *vrf2rib_init(sorted_table *table, vrf2rib_entry *tmpl, int32_t rouSize,
                            int32_t natSize, int32_t tunSize, int32_t mcstSize, int32_t natKeys,
                            int32_t tunKeys, int32_t mcstKeys) {
    auto found = static_cast<vrf2rib_entry *>(hasht_find(table, tmpl));
    if (found != nullptr) return found;
    tree_init(&tmpl->rou, rouSize);
    // Routes to a neighbour leave its number in the slots that find them.
    if (rouSize == int32_t(sizeof(rou4_entry)))
        tree_forwardWord(&tmpl->rou, offsetof(rou4_entry, nexthop), offsetof(rou4_entry, cmd),
                         ROUTE_NEIGHBOUR);
    else if (rouSize == int32_t(sizeof(rou6_entry)))
        tree_forwardWord(&tmpl->rou, offsetof(rou6_entry, nexthop), offsetof(rou6_entry, cmd),
                         ROUTE_NEIGHBOUR);
    tmpl->nat = flow_table{};
    // A translation's two counters are its last 16 bytes.
    int32_t counters = natSize - 16 >= 4 * natKeys && natSize % 8 == 0 ? natSize - 16 : natSize;
    flowCreate(tmpl->nat, natSize, natKeys, counters);
    table_init(&tmpl->tun, tunSize, tunKeys);
    table_init(&tmpl->mcst, mcstSize, mcstKeys);
    table_init(&tmpl->polka, sizeof(polka4_entry), 1);
    return static_cast<vrf2rib_entry *>(table_add(table, tmpl));
}

} // extern "C"

namespace vantl {

port2vrf_entry *portRecord(int32_t port) {
    port2vrf_entry tmpl{};
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

int setPortOption(const Command &cmd, int32_t port2vrf_entry::*field) {
    int32_t port = cmd.num(2);
    storeRelaxed(portRecord(port)->*field, cmd.num(3));
    portRecordDone(port);
    return 0;
}

vrf2rib_entry *vrf4(int32_t vrf) {
    int32_t keys[3] = {kNat4Keys, kTun4Keys, kMcst4Keys};
    return vrfRecord(vrf2rib4_table, vrf, sizeof(rou4_entry), sizeof(nat4_entry),
                     sizeof(tun4_entry), sizeof(mroute4_entry), keys);
}

vrf2rib_entry *vrf6(int32_t vrf) {
    int32_t keys[3] = {kNat6Keys, kTun6Keys, kMcst6Keys};
    return vrfRecord(vrf2rib6_table, vrf, sizeof(rou6_entry), sizeof(nat6_entry),
                     sizeof(tun6_entry), sizeof(mroute6_entry), keys);
}

} // namespace vantl
