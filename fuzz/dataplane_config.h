// The configuration the frame harnesses run on: routed ports, a VLAN
// subinterface, a bundle, a hairpin, neighbours and routes of every kind
// built, MACsec, access lists, QoS, policers and the per-port options.
#pragma once

#include <cstdint>

#include "testhost.h"

namespace fuzzcfg {

inline constexpr int32_t kPorts = 8, kCpu = 7;

// Configuration as command lines; features append their own. Lines whose
// keyword is not (yet) a command are ignored by the library.
inline const char *const kConfig[] = {
    "portvrf add 0 1",
    "portvrf add 1 1",
    "portvrf add 2 2",
    "portvrf add 3 1",
    "portvlan add 200 3 10",
    "portvrf add 200 1",
    "portbundle add 300 0 4",
    "portbundle add 300 1 5",
    "portvrf add 300 1",
    "portvrf add 4 1",
    "portvrf add 5 1",
    "hairpin add 400 6",
    "portvrf add 6 1",
    "neigh4 add 5000 10.0.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1",
    "neigh4 add 5001 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 200",
    "neigh4 add 5002 10.0.2.2 02:00:00:00:02:02 1 02:00:00:00:02:01 300",
    "neigh4 add 5005 10.5.0.2 02:00:00:00:05:02 1 02:00:00:00:05:01 400",
    "neigh6 add 5003 2001:db8::2 02:00:00:00:03:02 1 02:00:00:00:03:01 1",
    "neigh6 add 5004 2001:db8:1::2 02:00:00:00:04:02 1 02:00:00:00:04:01 200",
    "route4 add 0.0.0.0/0 5000 10.0.0.2 1",
    "route4 add 10.1.0.0/16 5001 10.0.1.2 1",
    "route4 add 10.2.0.0/16 5002 10.0.2.2 1",
    "route4 add 10.4.0.0/16 6000 10.0.4.2 1",
    "route4 add 10.5.0.0/16 5005 10.5.0.2 1",
    "myaddr4 add 10.0.0.1/32 0 1",
    "droproute4 add 10.3.0.0/16 1",
    "route6 add ::/0 5003 2001:db8::2 1",
    "route6 add 2001:db8:1::/48 5004 2001:db8:1::2 1",
    "myaddr6 add 2001:db8::1/128 0 1",
    "droproute6 add 2001:db8:3::/48 1",
    // MACsec with the null cipher on a port that only receives (the output
    // stage writes behind the frame): every frame can pass the check.
    "macsec add 2 35045 4 0 0 0 none none 00 00 00 00 00 00",
    // Access lists, QoS, policers and per-port options.
    "tcpmss4in add 0 1300",
    "tcpmss6in add 0 1200",
    "verify4 add 0 1",
    "verify6 add 3 2",
    "inacl4 add 0 10 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl4 add 0 20 punt 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0",
    "inacl4 add 0 30 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 0 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inqos4 add 0 7 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inqos add 7 100000 1",
    "outacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "outqos6 add 1 8 10 deny 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "tcpmss4out add 1 1200",
    "tcpmss6out add 1 1200",
    "ttlset4out add 1 9",
    "ttlset6out add 1 9",
    "pmtud4out add 1 1000",
    "pmtud6out add 1 1280",
    "sampler4 add 1 3",
    "sampler6 add 1 2",
    "monitor add 3 1 0 0 1 64",
    "sgttag add 200",
    "sgtset add 5 77",
    "rateout add 300 1000 0",
};

// Re-routing kinds, added to the IPv6 tree of VRF 1 directly: 2001:db8:6::/48
// carries IPv4, 2001:db8:7::/48 IPv6, both routed again in VRF 1.
inline void addReroutes() {
    int32_t vrf = 1;
    auto *rec = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &vrf));
    if (rec == nullptr) return;
    for (int32_t kind : {ROUTE_MYSRV4, ROUTE_MYSRV6}) {
        rou6_entry r{};
        r.msk = 48;
        r.addr[0] = 0x20010db8;
        r.addr[1] = uint32_t(kind) << 16;
        r.cmd = kind;
        r.target = 1;
        tree_add(&rec->rou, &r);
    }
}

inline testhost::Context &context() {
    static testhost::Context *ctx = [] {
        testhost::reset();
        testhost::startLibrary(kPorts, kCpu);
        testhost::host().capture = false;
        auto *c = new testhost::Context;
        for (const char *line : kConfig)
            testhost::command(*c, line);
        addReroutes();
        return c;
    }();
    return *ctx;
}

} // namespace fuzzcfg
