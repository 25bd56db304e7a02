// The prefix trees' arena: a reserved range committed as it fills, 2 MB
// transparent huge pages where the kernel gives them, size-class free lists.
#include "tables/arena.h"

#include <sys/mman.h>
#include <vector>

#include "runtime/fatal.h"
#include "runtime/reclaim.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTL_ASAN 1
#endif
#if defined(VANTL_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vantl::arena {

namespace {

constexpr size_t kUnit = 8;
constexpr size_t kCommitStep = size_t(32) << 20; // 2 MB huge pages, committed 32 MB at a time
// 30-bit indices (the top two bits of a slot's `next` mark a leaf and a
// forwarding word): 8 GB at most.
constexpr size_t kMaxUnits = size_t(1) << 30;
constexpr uint32_t kExactClasses = 512; // exact sizes below, powers of two above

unsigned char *region;
// Allocation starts at unit 1 because the trees use index 0 for "none".
size_t reservedUnits, committedUnits, topUnits = 1;
size_t inUse;
std::vector<std::vector<uint32_t>> freeLists(kExactClasses + 32);

// The free list for a block of `units` units, and in `rounded` the size it really takes. 511 units
// give class 511 at exact size; 513 give c = 1, so 1024 units in class 513. Since release works
// out the class again from its own `units`, it must be passed the count given to alloc.
uint32_t classOf(uint32_t units, uint32_t &rounded) {
    if (units < kExactClasses) {
        rounded = units;
        return units;
    }
    uint32_t c = 0;
    while ((uint32_t(kExactClasses) << c) < units)
        c++;
    rounded = uint32_t(kExactClasses) << c;
    return kExactClasses + c;
}

void reserve() {
    // Tries 8 GB, then 4, then 1, taking address space only: PROT_NONE pages can't be touched
    // until commitUpTo opens them. The range never moves, so indices and pointers into it stay
    // good as the arena grows.
    for (size_t bytes : {kMaxUnits * kUnit, size_t(4) << 30, size_t(1) << 30}) {
        void *p =
            mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) continue;
        region = static_cast<unsigned char *>(p);
        reservedUnits = bytes / kUnit;
        return;
    }
    fatal("error allocating memory");
}

void commitUpTo(size_t units) {
    while (committedUnits < units) {
        size_t from = committedUnits * kUnit, bytes = kCommitStep;
        if (committedUnits + bytes / kUnit > reservedUnits)
            bytes = (reservedUnits - committedUnits) * kUnit;
        // Zero bytes means the reservation is used up.
        if (bytes == 0 || mprotect(region + from, bytes, PROT_READ | PROT_WRITE) != 0)
            fatal("error allocating memory");
        madvise(region + from, bytes, MADV_HUGEPAGE); // a hint: 4 KB pages where refused
        POISON(region + from, bytes);
        committedUnits += bytes / kUnit;
    }
}

} // namespace

unsigned char *base() {
    if (region == nullptr) reserve();
    return region;
}

uint32_t alloc(uint32_t units) {
    if (region == nullptr) reserve();
    uint32_t rounded;
    uint32_t c = classOf(units, rounded);
    uint32_t index;
    // Any block in this list has exactly `rounded` units, so it fits without splitting.
    if (!freeLists[c].empty()) {
        index = freeLists[c].back();
        freeLists[c].pop_back();
    } else {
        // Checked before the cast: reservedUnits is at most 2^30, which keeps the index clear of a
        // slot's two mark bits.
        if (topUnits + rounded > reservedUnits) fatal("error allocating memory");
        index = uint32_t(topUnits);
        topUnits += rounded;
        commitUpTo(topUnits);
    }
    unsigned char *p = region + size_t(index) * kUnit;
    UNPOISON(p, size_t(rounded) * kUnit);
    // A reused block still holds its old contents. Clearing has to follow UNPOISON, or the
    // sanitizer would report it.
    __builtin_memset(p, 0, size_t(rounded) * kUnit);
    // Counts the rounded size: a 513-unit block adds 8192 bytes.
    inUse += size_t(rounded) * kUnit;
    return index;
}

void release(uint32_t index, uint32_t units) {
    uint32_t rounded;
    uint32_t c = classOf(units, rounded);
    POISON(region + size_t(index) * kUnit, size_t(rounded) * kUnit);
    inUse -= size_t(rounded) * kUnit;
    freeLists[c].push_back(index);
}

void retire(uint32_t index, uint32_t units) {
    // Index and size travel in one word, size in the upper half: index 5 with 256 units is
    // 0x10000000005. The block counts as in use until the callback releases it.
    vantl::retire(
        [](void *, uintptr_t packed) { release(uint32_t(packed), uint32_t(packed >> 32)); },
        nullptr, uintptr_t(index) | uintptr_t(units) << 32);
}

size_t bytesInUse() { return inUse; }

} // namespace vantl::arena
