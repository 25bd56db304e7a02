// libFuzzer harness over received frames: a small configuration of routed
// ports, a VLAN subinterface, a bundle, a hairpin, neighbours and routes,
// tunnels of every kind, PPPoE sessions and bridges, then every input is one
// frame on one port. Input byte 0 picks the port (its low three bits) and
// whether the frame is traced (bits 3 and 4: not, traced, traced if an IPv4
// rule matches, traced if an IPv6 rule matches; the trace then goes out as
// report lines); the rest is the frame. The bytes behind the frame are
// poisoned, so a read past its end is an ASan report even though the buffer
// itself is larger.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dataplane_config.h"
#include "path/trace.h"

using fuzzcfg::kPorts;

namespace {

const char *const kTrace[] = {
    nullptr,
    "trace add 1",
    "trace4 add 1 0 any 6 255 0.0.0.0 0.0.0.0 10.0.0.0 255.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "trace6 add 1 0 any 0 0 :: :: 2001:db8:: ffff:ffff:: 0 0 0 0 0 0 0 0 0 0",
};

testhost::Context &context() {
    static testhost::Context &c = [&]() -> testhost::Context & {
        testhost::Context &configured = fuzzcfg::context();
        printCmds = 0;
        commandTx = std::fopen("/dev/null", "w"); // the trace lines
        return configured;
    }();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    testhost::Context &c = context();
    packet_context &ctx = c.ctx;
    int32_t port = data[0] % kPorts;
    const char *trace = kTrace[(data[0] >> 3) & 3];
    if (trace != nullptr) testhost::command(c, trace);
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
    if (trace != nullptr) {
        testhost::command(c, "trace del");
        vantl::traceReportLines();
    }
    refillContext(&ctx);
    return 0;
}
