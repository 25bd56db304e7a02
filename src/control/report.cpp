// Per-record reporters of the statistics reporter: one or more CR LF lines
// on commandTx for each record they are given.
#include <cstddef>
#include <cstdio>
#include <cstring>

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

struct RuleCounters {
    int32_t seq;
    long pack, byte;
};

// Rule i of a list, read before its line is written; false past the end.
bool ruleAt(const sorted_table &list, int32_t i, RuleCounters &out) {
    auto [elems, n] = tableView(list);
    if (i >= n) return false;
    if (elems == nullptr) return false;
    unsigned char *rule = elems + size_t(i) * size_t(list.elemSize);
    std::memcpy(&out.seq, rule + offsetof(acl4_entry, seq), sizeof(out.seq));
    out.pack = counter(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, pack)));
    out.byte = counter(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, byte)));
    return true;
}

// One line per rule. `list()` finds the list again for every rule: a line may
// wait on a full socket for longer than the grace period after which the
// record holding the list, moved by a resize of its table, is freed.
template <class FindList> void ruleLines(const char *name, int32_t number, FindList list) {
    RuleCounters r;
    for (int32_t i = 0;; i++) {
        const sorted_table *l = list();
        if (l == nullptr || !ruleAt(*l, i, r)) return;
        std::fprintf(commandTx, "%s %i %i %li %li\r\n", name, number, r.seq, r.pack, r.byte);
    }
}

template <class Route> void routeLine(const char *name, Route *r, int32_t vrf) {
    std::fprintf(commandTx, "%s %i %s %i %li %li %li %li\r\n", name, vrf, addrText(r->addr).text,
                 r->msk, counter(r->packTx), counter(r->byteTx), counter(r->packRx),
                 counter(r->byteRx));
}

// The list `member` of the record that `current()` finds at the time of the call.
template <class Find, class Record> auto listIn(Find current, sorted_table Record::*member) {
    return [current, member]() -> const sorted_table * {
        Record *now = current();
        return now == nullptr ? nullptr : &(now->*member);
    };
}

} // namespace

extern "C" {

void doStatRound_acl(const char *name, int32_t number, sorted_table *list) {
    ruleLines(name, number, [list] { return list; });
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
    // Each step below finds the record again by its number: a report line may
    // wait on the socket while the record moves and its old place is freed.
    int32_t vrf = rec->vrf;
    sorted_table &table = version == 6 ? vrf2rib6_table : vrf2rib4_table;
    auto current = [&table, vrf] { return find<vrf2rib_entry>(table, vrf); };
    std::fprintf(commandTx, "vrf%i_cnt %i %li %li\r\n", version, vrf, counter(rec->pack),
                 counter(rec->byte));
    if (vrf2rib_entry *now = current())
        walkTreeDetached(now->rou, version == 6 ? doStatRound_rou6 : doStatRound_rou4, vrf);
    // The NAT lines (nat), the tunnel lines (tun), the multicast lines (mcst)
    // and the PolKA lines (polka) follow here, in this order, once those
    // features keep entries in the VRF.
    for (const NamedList &l : version == 6 ? kVrfLists6 : kVrfLists4)
        ruleLines(l.name, vrf, listIn(current, l.list));
}

void doStatRound_port(void *entry, int32_t) {
    int32_t port = static_cast<port2vrf_entry *>(entry)->port;
    // Found again for every line, as the VRF record above.
    auto current = [port] { return find<port2vrf_entry>(port2vrf_table, port); };
    // The inspection sessions (insp4, then insp6) lead the port report once
    // stateful inspection keeps them.
    for (const NamedPortList &l : kPortLists)
        ruleLines(l.name, port, listIn(current, l.list));
    port2vrf_entry *now = current();
    if (now != nullptr && loadRelaxed(now->macsec) != 0) macsecLine(*now);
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
