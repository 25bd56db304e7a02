// libFuzzer harness over received frames: a small configuration of routed
// ports, a VLAN subinterface, a bundle, a hairpin, neighbours and routes, then every
// input is one frame on one port. Input byte 0 picks the port; the rest is
// the frame. The bytes behind the frame are poisoned, so a read past its end
// is an ASan report even though the buffer itself is larger.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>

#include "testhost.h"

namespace {

constexpr int32_t kPorts = 8, kCpu = 7;

// Configuration as command lines; features append their own. Lines whose
// keyword is not (yet) a command are ignored by the library.
const char *const kConfig[] = {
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
    // NAT in VRF 1 (inside 10.0.0.0/8 and 2001:db8:5::/48), policy routing of
    // 10.4.0.0/16 and 2001:db8:4::/48, flowspec (port 3 opts out), control-plane
    // policing, inspection sessions on ports 0 and 1.
    "natcfg4 add 1 10 permit 0 0 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "natcfg4 add 1 5 deny 0 0 10.0.0.9 255.255.255.255 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "nattrns4 add 1 6 10.0.0.5 1000 10.1.0.9 80 192.0.2.1 2000 10.1.0.9 80",
    "nattrns4 add 1 17 10.0.0.5 1000 10.2.0.9 53 192.0.2.1 2001 10.2.0.9 53",
    "nattrns4 add 1 17 10.0.0.5 0 10.2.0.9 0 192.0.2.1 0 10.2.0.9 0",
    "nattrns4 add 1 1 10.0.0.5 7 10.2.0.9 7 192.0.2.1 9 10.2.0.9 9",
    "nattrns4 add 1 47 10.0.0.5 0 10.2.0.9 0 192.0.2.1 0 10.2.0.9 0",
    "natcfg6 add 1 10 permit 0 0 2001:db8:5:: ffff:ffff:ffff:: :: :: 0 0 0 0 0 0 0 0 0 0",
    "nattrns6 add 1 6 2001:db8:5::5 1000 2001:db8:1::9 80 2001:db8:ff::1 2000 2001:db8:1::9 80",
    "nattrns6 add 1 58 2001:db8:5::5 7 2001:db8:1::9 7 2001:db8:ff::1 9 2001:db8:1::9 9",
    "pbr4vrf add 1 2 0 10 permit 17 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4hop add 1 0 5002 20 permit 6 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4lab add 1 0 5000 100 30 permit 1 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 "
    "0 0",
    "pbr4vrf add 1 9 0 40 permit 0 0 0.0.0.0 0.0.0.0 10.4.9.0 255.255.255.0 0 0 0 0 0 0 0 0 0 0",
    "pbr6hop add 1 0 5004 10 permit 0 0 :: :: 2001:db8:4:: ffff:ffff:ffff:: 0 0 0 0 0 0 0 0 0 0",
    "flowspec4 add 1 0 100000 10 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 "
    "0 0",
    "flowspec6 add 1 0 0 100 10 permit 17 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "flowdis4 add 3 1",
    "copp4 add 1 10 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "copp6 add 1 10 permit 58 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inspect4 add 0 6 10.0.0.9 80 10.1.0.5 40000",
    "inspect4 add 1 6 10.1.0.5 40000 10.0.0.9 80",
    "inspect6 add 0 17 2001:db8:1::9 53 2001:db8::5 5353",
};

// Re-routing kinds, added to the IPv6 tree of VRF 1 directly: 2001:db8:6::/48
// carries IPv4, 2001:db8:7::/48 IPv6, both routed again in VRF 1.
void addReroutes() {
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

testhost::Context &context() {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    testhost::Context &c = context();
    packet_context &ctx = c.ctx;
    int32_t port = data[0] % kPorts;
    int32_t len = int32_t(size - 1);
    if (ctx.buf[4] == nullptr) refillContext(&ctx);
    unsigned char *buf = ctx.buf[4];
    std::memcpy(buf + VANTL_HEADROOM, data + 1, size_t(len));
    punts = 1000; // keep the limited punt path open
    ctx.stat = ifaceStat[port];
    unsigned char *tail = buf + VANTL_HEADROOM + len;
    size_t tailSize = size_t(VANTL_BUFSIZE - VANTL_HEADROOM - len);
    ASAN_POISON_MEMORY_REGION(tail, tailSize);
    processDataPacket(&ctx, len, port);
    ASAN_UNPOISON_MEMORY_REGION(tail, tailSize);
    refillContext(&ctx);
    return 0;
}
