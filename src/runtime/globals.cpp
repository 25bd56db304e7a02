// The exported objects shared by the host and the library.
#include "vantl/vantl.h"

extern "C" {

// Static storage starts zeroed: the counters begin at 0, and the name and statistics pointers stay
// null for a port until initIface fills them.
int32_t dataPorts;
int32_t cpuPort;
char *ifaceName[VANTL_MAX_PORTS];
iface_stat *ifaceStat[VANTL_MAX_PORTS];
int32_t dropStat[VANTL_DROP_SITES];
int32_t punts;
int32_t printCmds;
char portStatsBuf[VANTL_STATS_BUF];
int32_t portStatsLen;
int32_t commandSock;
FILE *commandRx;
FILE *commandTx;
void *commandScar;

// Zeroed until initTables gives each table its row size, so that call has to come before their
// first use.
sorted_table polkaPoly_table;
sorted_table mpolkaPoly_table;
sorted_table nsh_table;
sorted_table mpls_table;
sorted_table port2vrf_table;
sorted_table vrf2rib4_table;
sorted_table vrf2rib6_table;
sorted_table neigh_table;
sorted_table vlanin_table;
sorted_table vlanout_table;
sorted_table bridge_table;
sorted_table bundle_table;
sorted_table pppoe_table;
sorted_table policer_table;

} // extern "C"
