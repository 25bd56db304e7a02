// Fatal conditions: message plus the system's error text, then exit non-zero.
#pragma once

namespace vantl {

[[noreturn]] void fatal(const char *message);

// Allocation that ends the process with "error allocating memory" on failure.
void *allocOrDie(unsigned long size);
void *callocOrDie(unsigned long count, unsigned long size);

} // namespace vantl
