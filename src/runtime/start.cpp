// Start-up: the exported tables, the cryptographic library, the port names.
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "runtime/fatal.h"
#include "vantl/vantl.h"

using namespace vantl;

extern "C" {

// Returns 0 on success and 1 when a cryptographic provider cannot be loaded; the tables are
// already set up by then.
int initTables(void) {
    table_init(&polkaPoly_table, sizeof(polkaPoly_entry), 1);
    // Shares its row type with polkaPoly_table, but the two tables hold separate rows.
    table_init(&mpolkaPoly_table, sizeof(polkaPoly_entry), 1);
    table_init(&nsh_table, sizeof(nsh_entry), 2);
    table_init(&mpls_table, sizeof(mpls_entry), 1);
    table_init(&port2vrf_table, sizeof(port2vrf_entry), 1);
    table_init(&vrf2rib4_table, sizeof(vrf2rib_entry), 1);
    table_init(&vrf2rib6_table, sizeof(vrf2rib_entry), 1);
    table_init(&neigh_table, sizeof(neigh_entry), 1);
    table_init(&vlanin_table, sizeof(vlanin_entry), 2);
    table_init(&vlanout_table, sizeof(vlanout_entry), 1);
    table_init(&bridge_table, sizeof(bridge_entry), 3);
    table_init(&bundle_table, sizeof(bundle_entry), 1);
    table_init(&pppoe_table, sizeof(pppoe_entry), 2);
    table_init(&policer_table, sizeof(policer_entry), 3);

    printf("openssl version: %s\n", OpenSSL_version(0));
    // The legacy provider holds the old algorithms that OpenSSL 3 keeps out of the default one.
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) return 1;
    // Needed explicitly: once a program loads any provider itself, OpenSSL no longer brings in the
    // default one on its own.
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    RAND_poll();
    return 0;
}

void initIface(int32_t port, const char *name) {
    // Port numbers index fixed arrays of 128: anything else is refused.
    if (port < 0 || port >= VANTL_MAX_PORTS || name == nullptr) return;
    size_t len = std::strlen(name);
    // The port keeps its own copy, so the caller may reuse its string; "eth0" takes 5 bytes with
    // the terminating zero.
    auto copy = static_cast<char *>(allocOrDie(len + 1));
    std::memcpy(copy, name, len + 1);
    ifaceName[port] = copy;
    // Zeroed, so the port's counters start from 0; a failed allocation ends the process, so no
    // null pointer is stored here.
    ifaceStat[port] = static_cast<iface_stat *>(callocOrDie(1, sizeof(iface_stat)));
}

} // extern "C"
