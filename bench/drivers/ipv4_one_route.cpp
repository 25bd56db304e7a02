// A small driver for instruction counts: N IPv4 frames through
// processDataPacket on the forward_bench's one-route setup (port 0 routed in
// VRF 1, 10.0.0.0/8 to neighbour 5000 on port 1). Under callgrind, only
// processDataPacket is counted:
//
//   g++ -O3 -std=c++20 -Iinclude -Itests/support bench/drivers/ipv4_one_route.cpp \
//     -o build/ipv4_one_route -Wl,--whole-archive BUILD/libvantl_testhost.a \
//     -Wl,--no-whole-archive -LBUILD -lvantl -Wl,-rpath,BUILD -rdynamic
//   valgrind --tool=callgrind --toggle-collect=processDataPacket \
//     --callgrind-out-file=/dev/null build/ipv4_one_route 100000
//
// Instructions per frame: the "Collected" total over N (the setup is not counted).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testhost.h"

int main(int argc, char **argv) {
    long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    testhost::startLibrary(4, 3);
    testhost::host().capture = false;
    printCmds = 0;
    testhost::Context c;
    testhost::command(c, "portvrf add 0 1");
    testhost::command(c, "portvrf add 1 1");
    testhost::command(c, "neigh4 add 5000 10.255.1.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
    testhost::command(c, "route4 add 10.0.0.0/8 5000 10.255.1.2 1");
    std::vector<uint8_t> f = testhost::hex("020000000001 020000000005 0800 4500 0032 0001 0000 "
                                           "4011 0000 0a000001 0a010203 03e8 0035 001e 0000");
    f.resize(f.size() + 22, 0x5a);
    unsigned char *ip = c.ctx.buf[4] + VANTL_HEADROOM + 14;
    std::memcpy(c.ctx.buf[4] + VANTL_HEADROOM, f.data(), f.size());
    c.ctx.stat = ifaceStat[0];
    for (long i = 0; i < frames; i++) {
        ip[8] = 64; // the TTL the last pass decremented
        processDataPacket(&c.ctx, int32_t(f.size()), 0);
    }
    std::printf("%llu frames sent\n", (unsigned long long)testhost::host().sentCount);
    return 0;
}
