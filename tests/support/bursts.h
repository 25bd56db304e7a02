// A packet thread of a stress test that hands its frames over in bursts, as
// a driver's receive loop does: the buffers are the host's own, taken when
// this is made (before the threads start: allocPack records every call), and
// refilled before each processDataBurst call.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "testhost.h"

namespace testhost {

class Bursts {
  public:
    explicit Bursts(int size)
        : bufs(size_t(size)), handles_(size_t(size)), lens_(size_t(size)), ports_(size_t(size)) {
        for (size_t i = 0; i < bufs.size(); i++)
            allocPack(&handles_[i], &bufs[i], VANTL_BUFSIZE, nullptr);
    }
    Bursts(const Bursts &) = delete;
    Bursts &operator=(const Bursts &) = delete;

    // One processDataBurst call on `c` whose frame i is frames[(n + i) %
    // frames.size()], received on port (n + i) % ports.
    void send(Context &c, std::span<const std::vector<uint8_t>> frames, uint64_t n, int ports) {
        for (size_t i = 0; i < bufs.size(); i++) {
            const std::vector<uint8_t> &f = frames[(n + i) % frames.size()];
            std::memcpy(bufs[i] + VANTL_HEADROOM, f.data(), f.size());
            lens_[i] = int32_t(f.size());
            ports_[i] = int32_t((n + i) % uint64_t(ports));
        }
        processDataBurst(&c.ctx, int32_t(bufs.size()), bufs.data(), handles_.data(), lens_.data(),
                         ports_.data());
    }

    // What each slot holds after the last call; the test frees them.
    std::vector<unsigned char *> bufs;

  private:
    std::vector<void *> handles_;
    std::vector<int32_t> lens_, ports_;
};

} // namespace testhost
