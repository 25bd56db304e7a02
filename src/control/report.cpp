// Per-record reporters of the statistics reporter: one or more CR LF lines
// on commandTx for each record they are given.
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "control/text.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

// The list report reads acl4_entry and acl6_entry through their shared head.
static_assert(offsetof(acl4_entry, seq) == offsetof(acl6_entry, seq));
static_assert(offsetof(acl4_entry, pack) == offsetof(acl6_entry, pack));
static_assert(offsetof(acl4_entry, byte) == offsetof(acl6_entry, byte));

struct NamedList {
    const char *name;
    sorted_table vrf2rib_entry::*list;
};

constexpr NamedList kVrfLists4[] = {{"natacl4_cnt", &vrf2rib_entry::natacl},
                                    {"pbracl4_cnt", &vrf2rib_entry::pbracl},
                                    {"coppacl4_cnt", &vrf2rib_entry::coppacl},
                                    {"flowspec4_cnt", &vrf2rib_entry::flowspec}};
constexpr NamedList kVrfLists6[] = {{"natacl6_cnt", &vrf2rib_entry::natacl},
                                    {"pbracl6_cnt", &vrf2rib_entry::pbracl},
                                    {"coppacl6_cnt", &vrf2rib_entry::coppacl},
                                    {"flowspec6_cnt", &vrf2rib_entry::flowspec}};

struct NamedPortList {
    const char *name;
    sorted_table port2vrf_entry::*list;
};

constexpr NamedPortList kPortLists[] = {
    {"inacl4_cnt", &port2vrf_entry::inacl4},   {"inacl6_cnt", &port2vrf_entry::inacl6},
    {"outacl4_cnt", &port2vrf_entry::outacl4}, {"outacl6_cnt", &port2vrf_entry::outacl6},
    {"inqos4_cnt", &port2vrf_entry::inqos4},   {"inqos6_cnt", &port2vrf_entry::inqos6},
    {"outqos4_cnt", &port2vrf_entry::outqos4}, {"outqos6_cnt", &port2vrf_entry::outqos6}};

void macsecLine(port2vrf_entry &rec) {
    long packRx = counter(rec.packRx), byteRx = counter(rec.byteRx);
    std::fprintf(commandTx, "macsec_cnt %i %li %li %li %li %li %li\r\n", rec.port, packRx, byteRx,
                 counter(rec.packTx), counter(rec.byteTx), packRx - counter(rec.packOk),
                 byteRx - counter(rec.byteOk));
}

template <class Route> void routeLine(const char *name, Route *r, int32_t vrf) {
    std::fprintf(commandTx, "%s %i %s %i %li %li %li %li\r\n", name, vrf, addrText(r->addr).text,
                 r->msk, counter(r->packTx), counter(r->byteTx), counter(r->packRx),
                 counter(r->byteRx));
}

} // namespace

extern "C" {

void doStatRound_acl(const char *name, int32_t number, sorted_table *list) {
    // count and elems are read again for every rule: the list may change meanwhile.
    for (int32_t i = 0; i < tableCount(*list); i++) {
        unsigned char *elems = tableElems(*list);
        if (elems == nullptr) return;
        unsigned char *rule = elems + size_t(i) * size_t(list->elemSize);
        auto *seq = reinterpret_cast<int32_t *>(rule + offsetof(acl4_entry, seq));
        auto *pack = reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, pack));
        auto *byte = reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, byte));
        std::fprintf(commandTx, "%s %i %i %li %li\r\n", name, number, *seq, counter(*pack),
                     counter(*byte));
    }
}

void doStatRound_policer(void *entry, int32_t) {
    auto *p = static_cast<policer_entry *>(entry);
    // Unspent budget is not carried over and a debt is forgiven.
    storeRelaxed(p->tokens, p->rate);
}

void doStatRound_rou4(void *entry, int32_t vrf) {
    routeLine("route4_cnt", static_cast<rou4_entry *>(entry), vrf);
}

void doStatRound_rou6(void *entry, int32_t vrf) {
    routeLine("route6_cnt", static_cast<rou6_entry *>(entry), vrf);
}

void doStatRound_vrf(void *entry, int32_t version) {
    auto *rec = static_cast<vrf2rib_entry *>(entry);
    std::fprintf(commandTx, "vrf%i_cnt %i %li %li\r\n", version, rec->vrf, counter(rec->pack),
                 counter(rec->byte));
    // The record may move while the routes are written: keep what follows.
    int32_t vrf = rec->vrf;
    const auto &names = version == 6 ? kVrfLists6 : kVrfLists4;
    sorted_table lists[std::size(kVrfLists4)];
    for (size_t i = 0; i < std::size(lists); i++) lists[i] = rec->*names[i].list;
    walkTreeDetached(rec->rou, version == 6 ? doStatRound_rou6 : doStatRound_rou4, vrf);
    // The NAT lines (nat), the tunnel lines (tun), the multicast lines (mcst)
    // and the PolKA lines (polka) follow here, in this order, once those
    // features keep entries in the VRF.
    for (size_t i = 0; i < std::size(lists); i++) doStatRound_acl(names[i].name, vrf, &lists[i]);
}

void doStatRound_port(void *entry, int32_t) {
    auto *rec = static_cast<port2vrf_entry *>(entry);
    // The inspection sessions (insp4, then insp6) lead the port report once
    // stateful inspection keeps them.
    for (const NamedPortList &l : kPortLists)
        doStatRound_acl(l.name, rec->port, &(rec->*l.list));
    if (loadRelaxed(rec->macsec) != 0) macsecLine(*rec);
}

void doStatRound_neigh(void *entry, int32_t) {
    auto *n = static_cast<neigh_entry *>(entry);
    std::fprintf(commandTx, "neigh_cnt %i %li %li\r\n", n->id, counter(n->pack), counter(n->byte));
}

void doStatRound_bundle(void *entry, int32_t) {
    auto *b = static_cast<bundle_entry *>(entry);
    std::fprintf(commandTx, "counter %i 0 0 %li %li 0 0\r\n", b->bundle, counter(b->pack),
                 counter(b->byte));
}

void doStatRound_vlan(void *entry, int32_t) {
    auto *out = static_cast<vlanout_entry *>(entry);
    const int32_t key[2] = {out->vlan, out->mid != 0 ? out->mid : out->port};
    auto *in = find<vlanin_entry>(vlanin_table, key);
    // A subinterface whose ingress entry is gone is no longer reported.
    if (in == nullptr) return;
    std::fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", in->subif, counter(in->pack),
                 counter(in->byte), counter(out->pack), counter(out->byte));
}

} // extern "C"
