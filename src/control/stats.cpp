// The statistics reporter: budgets every 100 ms, port counters every second,
// every table's counters and the drop sites every fifteen seconds.
#include "control/stats.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "control/reply.h"
#include "path/text.h"
#include "path/trace.h"
#include "runtime/reclaim.h"
#include "vantl/vantl.h"

namespace vantl {

// A single thread sleeps, then runs one cycle inside a read section, and the cycle count decides
// which blocks of report lines that cycle adds. Lines are written to the buffered stream
// commandTx, flushed after a reply, after traced frames and once at the end of a cycle that ran a
// block. Counters are read as running totals, except the drop sites, which are zeroed as they are
// reported.
uint32_t statCycle;

namespace {

constexpr useconds_t kCycleUs = 100000;
constexpr int32_t kPuntBudget = 10;
constexpr uint32_t kSecondCycles = 10;
constexpr uint32_t kFifteenSecondCycles = 150;

void sendPendingReply() {
    static char reply[VANTL_STATS_BUF];
    // The reply is copied out first, so portStatsBuf is already free again if the write below
    // waits on the socket. The static buffer allows one calling thread only.
    int32_t length = takeReply(reply);
    if (length == 0) return;
    std::fwrite(reply, 1, size_t(length), commandTx);
    std::fflush(commandTx);
}

void portLines(int32_t p) {
    iface_stat &s = *ifaceStat[p];
    std::fprintf(commandTx, "counter %i %li %li %li %li %li %li\r\n", p, counter(s.packRx),
                 counter(s.byteRx), counter(s.packTx), counter(s.byteTx), counter(s.packDr),
                 counter(s.byteDr));
    std::fprintf(commandTx, "state %i %i\r\n", p, getState(p));
}

void oneSecondBlock() {
    for (int32_t p = 0; p < dataPorts; p++)
        portLines(p);
    table_walk(&bundle_table, doStatRound_bundle, 0);
    table_walk(&vlanout_table, doStatRound_vlan, 0);
}

void ethertypeLine(int32_t p, int32_t ethertype, uint64_t &pack, uint64_t &byte) {
    std::fprintf(commandTx, "ethertype %i %i %li %li\r\n", p, ethertype, counter(pack),
                 counter(byte));
}

void ethertypeLines(int32_t p) {
    iface_stat &s = *ifaceStat[p];
    ethertypeLine(p, 0x8847, s.packMpls, s.byteMpls);
    ethertypeLine(p, 0x8100, s.packVlan, s.byteVlan);
    ethertypeLine(p, 0x0800, s.packIpv4, s.byteIpv4);
    ethertypeLine(p, 0x86DD, s.packIpv6, s.byteIpv6);
    ethertypeLine(p, 0x8864, s.packPppoe, s.bytePppoe);
    ethertypeLine(p, 0x6558, s.packBridge, s.byteBridge);
    ethertypeLine(p, 0x8842, s.packPolka, s.bytePolka);
    ethertypeLine(p, 0x894F, s.packNsh, s.byteNsh);
}

void dropSiteLines() {
    for (int32_t i = 0; i < VANTL_DROP_SITES; i++) {
        std::atomic_ref<int32_t> hits(dropStat[i]);
        // The plain load spares sites without hits the atomic write of the exchange.
        if (hits.load(std::memory_order_relaxed) == 0) continue;
        // Read and reset in one step: a hit counted meanwhile is not lost.
        int32_t n = hits.exchange(0, std::memory_order_relaxed);
        std::fprintf(commandTx, "dataplane-say debugging hit line %i with %i packets\r\n", i, n);
    }
}

void fifteenSecondBlock() {
    table_walk(&pppoe_table, doStatRound_pppoe, 0);
    for (int32_t p = 0; p < dataPorts; p++)
        ethertypeLines(p);
    table_walk(&nsh_table, doStatRound_nsh, 0);
    table_walk(&mpls_table, doStatRound_mpls, 0);
    table_walk(&neigh_table, doStatRound_neigh, 0);
    table_walk(&bridge_table, doStatRound_bridge, 0);
    // The last argument arrives as `version` in doStatRound_vrf, where it picks the record lookup
    // and the line names.
    table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
    table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
    table_walk(&port2vrf_table, doStatRound_port, 0);
    dropSiteLines();
}

} // namespace

void runStatCycle() {
    // The store overwrites, so an unused budget does not add up: 10 per cycle, about 100 a second.
    storeRelaxed(punts, kPuntBudget);
    table_walk(&policer_table, doStatRound_policer, 0);
    sendPendingReply();
    // Traced frames reach the control plane within a cycle.
    if (traceReportLines()) std::fflush(commandTx);
    statCycle++;
    // The longer period must stay a multiple of this one: cycle 150 passes both tests, while a
    // period of 155 would first be met at cycle 310.
    if (statCycle % kSecondCycles != 0) return;
    oneSecondBlock();
    if (statCycle % kFifteenSecondCycles == 0) fifteenSecondBlock();
    std::fflush(commandTx);
}

} // namespace vantl

extern "C" void doStatLoop(void) {
    for (;;) {
        usleep(vantl::kCycleUs);
        // Opened after the sleep and closed at the end of each pass, so the sleep itself holds up
        // no frees.
        vantl::ReadSection section; // a cycle blocked on the socket delays frees, nothing else
        vantl::runStatCycle();
    }
}
