// libFuzzer harness over bursts of received frames on the frame harness's
// configuration: every input is up to 40 frames, each a port byte, a length
// byte pair and its bytes (cut at the input's end), handed to
// processDataBurst at once, every frame in a buffer of its own whose bytes
// behind the frame are poisoned. The buffers must come back unchanged or
// taken (never taken here: the test host keeps nothing).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dataplane_config.h"

namespace {

constexpr int32_t kMaxFrames = 40;
constexpr size_t kMaxFrame = 2048;

struct Burst {
    std::vector<unsigned char *> bufs, given;
    std::vector<void *> handles;
    std::vector<int32_t> lens, ports;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    testhost::Context &c = fuzzcfg::context();
    static Burst b = [] {
        Burst x;
        x.bufs.resize(kMaxFrames);
        x.handles.resize(kMaxFrames);
        for (int32_t i = 0; i < kMaxFrames; i++)
            allocPack(&x.handles[size_t(i)], &x.bufs[size_t(i)], VANTL_BUFSIZE, nullptr);
        x.given = x.bufs;
        return x;
    }();
    b.lens.clear();
    b.ports.clear();
    size_t at = 0;
    while (at + 3 <= size && int32_t(b.lens.size()) < kMaxFrames) {
        // Ports beyond the data ports too: those frames are left alone.
        auto port = int32_t(data[at] % (fuzzcfg::kPorts + 2));
        size_t len = (size_t(data[at + 1]) << 8 | data[at + 2]) % kMaxFrame;
        at += 3;
        if (len > size - at) len = size - at;
        unsigned char *buf = b.given[b.lens.size()];
        std::memcpy(buf + VANTL_HEADROOM, data + at, len);
        at += len;
        b.lens.push_back(int32_t(len));
        b.ports.push_back(port);
    }
    auto n = int32_t(b.lens.size());
    if (n == 0) return 0;
    for (int32_t i = 0; i < n; i++) {
        b.bufs[size_t(i)] = b.given[size_t(i)];
        b.handles[size_t(i)] = b.given[size_t(i)];
        ASAN_POISON_MEMORY_REGION(b.bufs[size_t(i)] + VANTL_HEADROOM + b.lens[size_t(i)],
                                  size_t(VANTL_BUFSIZE - VANTL_HEADROOM - b.lens[size_t(i)]));
    }
    punts = 1000; // keep the limited punt path open
    processDataBurst(&c.ctx, n, b.bufs.data(), b.handles.data(), b.lens.data(), b.ports.data());
    for (int32_t i = 0; i < n; i++) {
        ASAN_UNPOISON_MEMORY_REGION(b.given[size_t(i)] + VANTL_HEADROOM + b.lens[size_t(i)],
                                    size_t(VANTL_BUFSIZE - VANTL_HEADROOM - b.lens[size_t(i)]));
        if (b.bufs[size_t(i)] != b.given[size_t(i)] || b.handles[size_t(i)] != b.given[size_t(i)]) {
            std::fprintf(stderr, "burst_fuzz: buffer %d came back changed\n", i);
            std::abort();
        }
    }
    refillContext(&c.ctx);
    return 0;
}
