#include "runtime/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

namespace vantl {

// The process ends with packet threads still running: _exit skips the
// exit-time destructors (OpenSSL's among them) those threads may still use.
void fatal(const char *message) {
    // A condition without a system error ("command thread exited" after the
    // control plane closed the stream) has no error text to add.
    if (errno != 0)
        warn("%s", message);
    else
        warnx("%s", message);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

void *allocOrDie(unsigned long size) {
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr) fatal("error allocating memory");
    return p;
}

void *callocOrDie(unsigned long count, unsigned long size) {
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (p == nullptr) fatal("error allocating memory");
    return p;
}

} // namespace vantl
