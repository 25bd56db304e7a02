// Setting up the library from a benchmark program.
#include <cstdarg>
#include <cstdio>

#include "bench.h"

void bench::start(int32_t ports, int32_t cpu) {
    testhost::startLibrary(ports, cpu);
    testhost::host().capture = false;
    printCmds = 0;
}

void bench::run(testhost::Context &c, const char *fmt, ...) {
    static unsigned char line[16384];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reinterpret_cast<char *>(line), sizeof(line), fmt, ap);
    va_end(ap);
    doOneCommand(&c.ctx, line);
}
