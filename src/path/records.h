// The records every module reaches: port records, VRF records, neighbours.
#pragma once

#include <atomic>
#include <cstdint>

#include "path/command.h"
#include "path/frame.h"
#include "tables/lookup.h"

namespace vantl {

// The stored record of `port`, or null.
inline port2vrf_entry *findPort(int32_t port) { return find<port2vrf_entry>(port2vrf_table, port); }
// The record of `port`, created on first use: option commands of every module
// take it this way, and write its fields before they take another record.
port2vrf_entry *portRecord(int32_t port);

// ---- what a port number has that the packet path must look at -------------
//
// One bit per group of steps: a clear bit lets the path skip the whole group
// with one test. The record bits are a summary of the port record's fields
// that the writer keeps: every command that may set one takes the record
// through portRecord() (or port2vrf_init), which sets all record bits at
// once, and the bits are summed up exactly from the fields again when the
// command is done with the record (setPortOption, "portvrf" and the list
// commands and the mode commands do so at their end; other commands when the
// next command takes another port's record). So a set bit may be stale, a clear bit never is.
// A new field that a step inside one of these groups reads goes into
// portFeatureBits() with its group.
enum PortFeature : uint32_t {
    kPortStage = 1u << 0,   // input policer, MACsec check, security group tag, monitoring
    kIngress4 = 1u << 1,    // IPv4 ingress options and lists (pmtud4in .. inqos4, ttlset4in)
    kIngress6 = 1u << 2,    // the same for IPv6
    kEgress4 = 1u << 3,     // IPv4 egress options and lists of the next hop's port
    kEgress6 = 1u << 4,     // the same for IPv6
    kOutputStage = 1u << 5, // output policer, tag push, MACsec protection
    kRecordBits = (1u << 6) - 1,
    kVlanOut = 1u << 6, // an egress VLAN entry (vlanout_table)
    kBundle = 1u << 7,  // a bundle or hairpin entry (bundle_table)
    kAllFeatures = 0xff,
};
// Ports numbered from here on are always looked at in full.
constexpr int32_t kSummedPorts = 65536;
extern uint8_t portFeatureTable[kSummedPorts];

inline uint32_t portFeatures(int32_t port) {
    if (uint32_t(port) >= uint32_t(kSummedPorts)) return kAllFeatures;
    return std::atomic_ref<uint8_t>(portFeatureTable[port]).load(std::memory_order_relaxed);
}
// The record bits a record's fields call for.
uint32_t portFeatureBits(const port2vrf_entry &rec);
// Writer: sums up the record bits of `port` from its record now (a command is
// done with it).
void portRecordDone(int32_t port);
// Writer: sets or clears a table bit (kVlanOut, kBundle) of `port`.
void setPortTableBit(int32_t port, uint32_t bit, bool on);

// The option commands' common form: token 2 the port, token 3 the value of `field`.
int setPortOption(const Command &cmd, int32_t port2vrf_entry::*field);

// The port-mode commands' common form: token 2 the port. "del" removes the
// whole record with every option and list. Otherwise the record (created on
// first use) gets `vrf` and `bridge`, then the mode's own fields from
// `set(record)`, and the mode last: a reader never sees the new mode with the
// fields of the old one.
template <class Set>
int setPortMode(const Command &cmd, int32_t mode, int32_t vrf, int32_t bridge, Set set) {
    port2vrf_entry tmpl{};
    tmpl.port = cmd.num(2);
    if (cmd.del) {
        port2vrf_deinit(&tmpl);
        return 0;
    }
    port2vrf_entry *rec = port2vrf_init(&tmpl);
    storeRelaxed(rec->vrf, vrf);
    storeRelaxed(rec->bridge, bridge);
    set(*rec);
    storeRelaxed(rec->cmd, mode);
    portRecordDone(tmpl.port);
    return 0;
}

// An option of the ingress port's record; 0 (off) when the frame's port has none.
inline int32_t portOption(const Frame &f, int32_t port2vrf_entry::*field) {
    return f.rec != nullptr ? loadRelaxed(f.rec->*field) : 0;
}

// The VRF record of the family's table, or null.
inline vrf2rib_entry *findVrf4(int32_t vrf) { return find<vrf2rib_entry>(vrf2rib4_table, vrf); }
inline vrf2rib_entry *findVrf6(int32_t vrf) { return find<vrf2rib_entry>(vrf2rib6_table, vrf); }
// ... created on first use.
vrf2rib_entry *vrf4(int32_t vrf);
vrf2rib_entry *vrf6(int32_t vrf);

// The bridge entry commands' common form: token 2 the bridge, token 3 the
// MAC (the key), destination kind `kind`, every other field 0.
bridge_entry bridgeEntryOf(const Command &cmd, int32_t kind);
// Adds it, overwriting an entry of the same key counters included, or on
// "del" removes the entry of its key.
void changeBridgeEntry(const Command &cmd, const bridge_entry &e);

// The stored neighbour with `id`, or null.
inline neigh_entry *findNeigh(int32_t id) { return find<neigh_entry>(neigh_table, id); }

} // namespace vantl
