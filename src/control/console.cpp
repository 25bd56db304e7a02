// The local console on standard input and output: table listings by hand.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "control/console.h"
#include "path/text.h"
#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

// Prompts on standard output, reads one word at a time from standard input and prints the listing
// it selects. doMainLoop opens a read section around each command, and consoleCommand picks the
// action by the word's first character. Most choices go through listing, which prints a column
// header and walks a table with a row callback. The command itself keeps no state between words.
constexpr const char *kHelp[] = {
    "commands:",
    "h - this help",
    "x - exit process",
    "i - interface counters",
    "p - display portvrf table",
    "b - display bridge table",
    "m - display mpls table",
    "4 - display ipv4 table",
    "6 - display ipv6 table",
    "n - display nexthop table",
    "q - display qos table",
    "o - display pppoe table",
    "v - display vlan table",
};

void help() {
    for (const char *line : kHelp)
        std::printf("%s\n", line);
}

// The first rx, tx and drop columns count packets, the second three count bytes. Rows cover ports
// 0 to dataPorts - 1.
void interfaces() {
    std::printf("                           iface         rx         tx       drop         rx"
                "         tx       drop\n");
    for (int32_t p = 0; p < dataPorts; p++) {
        iface_stat &s = *ifaceStat[p];
        std::printf("%32s %10li %10li %10li %10li %10li %10li\n", ifaceName[p], counter(s.packRx),
                    counter(s.packTx), counter(s.packDr), counter(s.byteRx), counter(s.byteTx),
                    counter(s.byteDr));
    }
}

// Each element of the outer table is one VRF with its own route tree, so this callback starts a
// second walk and passes the VRF number along for the rows to use.
void routes4(void *entry, int32_t) {
    auto *rec = static_cast<vrf2rib_entry *>(entry);
    walkTreeDetached(rec->rou, doConsoleCommand_ipv4, rec->vrf);
}

void routes6(void *entry, int32_t) {
    auto *rec = static_cast<vrf2rib_entry *>(entry);
    walkTreeDetached(rec->rou, doConsoleCommand_ipv6, rec->vrf);
}

// With a null row only the header is printed.
void listing(const char *header, sorted_table *table, table_walk_cb row) {
    std::printf("%s\n", header);
    if (row != nullptr) table_walk(table, row, 0);
}

} // namespace

namespace vantl {

// Opens no read section itself, so the caller must hold one while the tables are walked.
void consoleCommand(const char *word) {
    // Only the first character counts, in either case: "Bridge" and "b" give the same listing. The
    // cast matters because tolower is undefined for negative char values.
    switch (std::tolower(static_cast<unsigned char>(word[0]))) {
    case 'h':
    case '?':
        return help();
    case 'x':
        errno = 0; // an exit asked for, not a failure
        fatal("exit requested");
    case 'i':
        return interfaces();
    case 'p':
        return listing("      port cmd        vrf     bridge", &port2vrf_table,
                       doConsoleCommand_port);
    case 'b':
        return listing("    bridge               mac       port    nexthop", &bridge_table,
                       doConsoleCommand_bridge);
    case 'm':
        return listing("     label ip        vrf cmd       swap    nexthop", &mpls_table,
                       doConsoleCommand_mpls);
    case '4':
        return listing("            addr msk        vrf cmd    nexthop     label1     label2",
                       &vrf2rib4_table, routes4);
    case '6':
        return listing("                                    addr msk        vrf cmd    nexthop"
                       "     label1     label2",
                       &vrf2rib6_table, routes6);
    case 'n':
        return listing("        id        vrf       port    aclport              smac"
                       "              dmac",
                       &neigh_table, doConsoleCommand_neigh);
    case 'q':
        return listing("       vrf      meter dir       rate", &policer_table,
                       doConsoleCommand_policer);
    case 'o':
        return listing("   session       port    aclport   neighbor", &pppoe_table,
                       doConsoleCommand_pppoe);
    case 'v':
        return listing("        id       vlan       port", &vlanin_table, doConsoleCommand_vlan);
    default:
        std::printf("unknown command '%s', try ?\n", word);
    }
}

} // namespace vantl

extern "C" {

void doMainLoop(void) {
    // Only the variable's presence is tested, so an empty value also turns the console off. The
    // loop sleeps because this function must not return.
    if (std::getenv("vantlNOCONS") != nullptr) {
        for (;;)
            sleep(1);
    }
    char word[1024];
    for (;;) {
        std::fputs("> ", stdout);
        std::fflush(stdout);
        // The width leaves one byte for the terminator. A 1500-character word arrives as 1023 and
        // then 477 characters, run as two commands.
        if (std::scanf("%1023s", word) != 1) {
            // End of input is not the end: a terminal may type again.
            clearerr(stdin);
            // Keeps a closed input from spinning the loop.
            sleep(1);
            continue;
        }
        // Ends with each pass of the loop; held longer, it would keep memory that table changes
        // have unpublished from being freed.
        vantl::ReadSection section; // not while waiting for input above
        consoleCommand(word);
    }
}

} // extern "C"
