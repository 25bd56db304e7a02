// The prefix trees' arena: one reserved address range for every tree's caches,
// prefix lists and elements, addressed by 32-bit indices of 8-byte units, so a
// cache slot holds two indices in one word. Writer-only except for `base`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantl::arena {

// Unit index i is at base() + 8 * i; index 0 is never handed out.
unsigned char *base();
// A block of `units` 8-byte units, zeroed; the process ends when the arena is full.
uint32_t alloc(uint32_t units);
// Back to the allocator at once (nothing can read it any more).
void release(uint32_t index, uint32_t units);
// Back to the allocator once every reader has passed a quiescent point.
void retire(uint32_t index, uint32_t units);
// Bytes handed out and not released (for the memory figures).
size_t bytesInUse();

inline uint32_t unitsFor(size_t bytes) { return uint32_t((bytes + 7) / 8); }

} // namespace vantl::arena
