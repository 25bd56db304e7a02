// Inline lookups for the packet path: the binary search over a sorted table
// and the byte-cache walk over a prefix tree, with typed results.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vantl/vantl.h"

namespace vantl {

// Readers never wait: the shared counts and pointers must be plain lock-free words.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<void *>::is_always_lock_free);
static_assert(sizeof(prefix_node) == 5 * sizeof(void *), "five node pointers");

// The writer publishes a new array (release) before it raises `count`
// (release); loading `count` first with acquire therefore never pairs a
// count with an array shorter than it.
inline int32_t tableCount(const sorted_table &t) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(t.count)).load(std::memory_order_acquire);
}
inline unsigned char *tableElems(const sorted_table &t) {
    return static_cast<unsigned char *>(
        std::atomic_ref<void *>(const_cast<void *&>(t.elems)).load(std::memory_order_acquire));
}

// tableSearch for one-word keys (ports, VRFs, neighbours): one compare per step.
inline int32_t tableSearchWord(const unsigned char *elems, int32_t count, int32_t elemSize,
                               int32_t key) {
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi)) >> 1);
        int32_t ew;
        std::memcpy(&ew, elems + size_t(mid) * size_t(elemSize), 4);
        if (ew == key) return mid;
        if (ew < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return ~lo;
}

// Index of the element with `key`, or the complement of its insertion index.
inline int32_t tableSearch(const unsigned char *elems, int32_t count, int32_t elemSize,
                           int32_t keyWords, const int32_t *key) {
    if (count <= 0) return -1;
    if (keyWords <= 1) return tableSearchWord(elems, count, elemSize, key[0]);
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi)) >> 1);
        const unsigned char *e = elems + size_t(mid) * size_t(elemSize);
        int cmp = 0;
        for (int32_t w = 0; w < keyWords; w++) {
            int32_t ew;
            std::memcpy(&ew, e + 4 * w, 4);
            if (ew != key[w]) {
                cmp = ew < key[w] ? -1 : 1;
                break;
            }
        }
        if (cmp == 0) return mid;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return ~lo;
}

// Typed exact-match lookup: the stored element with `key`, or null.
template <class T> inline T *find(const sorted_table &t, const void *key) {
    int32_t n = tableCount(t);
    if (n <= 0) return nullptr; // most tables of a plain router stay empty
    unsigned char *elems = tableElems(t);
    if (elems == nullptr) return nullptr;
    int32_t i = tableSearch(elems, n, t.elemSize, t.keyWords, static_cast<const int32_t *>(key));
    if (i < 0) return nullptr;
    return reinterpret_cast<T *>(elems + size_t(i) * size_t(t.elemSize));
}

// One-word key convenience.
template <class T> inline T *find(const sorted_table &t, int32_t key) { return find<T>(t, &key); }

// Whether a list embedded in a record exists (has element storage).
inline bool tableExists(const sorted_table &t) { return tableElems(t) != nullptr; }

// Node pointers are published with release by the writer; readers follow
// them with acquire so a newly linked node or cache is seen complete.
template <class T> inline T loadPtr(T const &p) {
    return std::atomic_ref<T>(const_cast<T &>(p)).load(std::memory_order_acquire);
}

// Longest-prefix match through the byte cache. `key` is (length, address words).
template <class T> inline T *lpm(const prefix_tree &tree, const uint32_t *key) {
    int32_t n = int32_t(key[0]);
    const prefix_node &root = tree.root;
    void *result = loadPtr(root.best);
    prefix_node **c = loadPtr(root.cache);
    for (int32_t off = 0; off < n && c != nullptr; off += 8) {
        uint32_t word = key[1 + off / 32];
        uint32_t b = (word >> (24 - (off % 32))) & 0xff;
        prefix_node *m = loadPtr(c[b]);
        if (m == nullptr) break;
        void *best = loadPtr(m->best);
        if (best != nullptr) result = best;
        c = loadPtr(m->cache);
    }
    return static_cast<T *>(result);
}

// Walks a route tree whose root lives inside a table element that may move
// (a VRF record): the root is copied first, so a long walk (a report blocked
// on a slow socket) never comes back to an element its table freed.
inline void walkTreeDetached(const prefix_tree &tree, table_walk_cb callback, int32_t arg) {
    prefix_node root{loadPtr(tree.root.zero), loadPtr(tree.root.one), loadPtr(tree.root.value),
                     nullptr, nullptr};
    tree_walkNode(&root, callback, arg);
}

} // namespace vantl
