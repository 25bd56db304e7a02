// What every harness of the library sets up once per process: the library
// with `ports` data ports (`cpu` the CPU port), a test host that keeps no
// frame bytes, no echo, and one packet context for the inputs.
#pragma once

#include "testhost.h"

namespace fuzz {

inline testhost::Context &context(int32_t ports = 4, int32_t cpu = 3) {
    static testhost::Context *ctx = [&] {
        testhost::reset();
        testhost::startLibrary(ports, cpu);
        testhost::host().capture = false;
        printCmds = 0;
        return new testhost::Context;
    }();
    return *ctx;
}

} // namespace fuzz
