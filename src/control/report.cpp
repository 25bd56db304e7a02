// The VRF report and the port report: the order in which the reports of a
// record's parts follow one another. Each part's lines belong to its module.
#include <cstdio>

#include "path/records.h"
#include "path/text.h"
#include "policy/acl.h"
#include "tables/flowtable.h"
#include "tunnels/macsec.h"

using namespace vantl;

namespace {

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

// The list `member` of the record that `current()` finds at the time of the call.
template <class Find, class Record> auto listIn(Find current, sorted_table Record::*member) {
    return [current, member]() -> const sorted_table * {
        Record *now = current();
        return now == nullptr ? nullptr : &(now->*member);
    };
}

// The lines of every element of the table `member` of the record that
// `current()` finds, found again before each line.
template <class Find, class Record>
void elementLines(Find current, sorted_table Record::*member, table_walk_cb line, int32_t arg) {
    for (int32_t i = 0;; i++) {
        Record *now = current();
        if (now == nullptr) return;
        const sorted_table &t = now->*member;
        TableView v = tableView(t);
        if (i >= v.count) return;
        line(elementAt(v, i, t.elemSize), arg);
    }
}

} // namespace

extern "C" {

void doStatRound_vrf(void *entry, int32_t version) {
    auto *rec = static_cast<vrf2rib_entry *>(entry);
    // Each part below finds the record again by its number: a report line may
    // wait on the socket while the record moves and its old place is freed.
    int32_t vrf = rec->vrf;
    auto current = [version, vrf] { return version == 6 ? findVrf6(vrf) : findVrf4(vrf); };
    std::fprintf(commandTx, "vrf%i_cnt %i %li %li\r\n", version, vrf, counter(rec->pack),
                 counter(rec->byte));
    if (vrf2rib_entry *now = current())
        walkTreeDetached(now->rou, version == 6 ? doStatRound_rou6 : doStatRound_rou4, vrf);
    if (vrf2rib_entry *now = current())
        flowWalk(now->nat, version == 6 ? doStatRound_nat6 : doStatRound_nat4, vrf);
    elementLines(current, &vrf2rib_entry::tun, version == 6 ? doStatRound_tun6 : doStatRound_tun4,
                 vrf);
    elementLines(current, &vrf2rib_entry::mcst,
                 version == 6 ? doStatRound_mcst6 : doStatRound_mcst4, vrf);
    elementLines(current, &vrf2rib_entry::polka,
                 version == 6 ? doStatRound_polka6 : doStatRound_polka4, vrf);
    for (const NamedList &l : version == 6 ? kVrfLists6 : kVrfLists4)
        ruleLines(l.name, vrf, listIn(current, l.list));
}

void doStatRound_port(void *entry, int32_t) {
    int32_t port = static_cast<port2vrf_entry *>(entry)->port;
    // Found again for every line, as the VRF record above.
    auto current = [port] { return findPort(port); };
    if (port2vrf_entry *now = current()) flowWalk(now->insp4, doStatRound_insp4, port);
    if (port2vrf_entry *now = current()) flowWalk(now->insp6, doStatRound_insp6, port);
    for (const NamedPortList &l : kPortLists)
        ruleLines(l.name, port, listIn(current, l.list));
    port2vrf_entry *now = current();
    if (now != nullptr && loadRelaxed(now->macsec) != 0) macsecReportLine(*now);
}

} // extern "C"
