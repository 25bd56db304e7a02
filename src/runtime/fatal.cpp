#include "runtime/fatal.h"

#include <cerrno>
#include <cstdlib>
#include <err.h>

namespace vantl {

void fatal(const char *message) { err(1, "%s", message); }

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
