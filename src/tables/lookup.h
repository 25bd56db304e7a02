// Inline lookups for the packet path: the binary search over a sorted table
// and the byte-cache walk over a prefix tree, with typed results.
//
// Readers call these inside a read section (runtime/reclaim.h): what they
// return stays valid until the section ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vantl/vantl.h"

namespace vantl {

// Readers never wait: the shared counts and pointers must be plain lock-free words.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<void *>::is_always_lock_free);
static_assert(sizeof(prefix_node) == 8, "a cache slot is one 64-bit word");

// ---- sorted tables ----------------------------------------------------------

// Every published block carries a header in front of it. A table's root is
// either a flat array of its elements (up to a thousand or so) or, for larger
// tables, a directory of chunks, each a flat array of consecutive elements. A
// published block is never changed in length or order (a change publishes a
// new root, copying only the chunk it changes), so a reader that loads the
// root once and takes every count from the blocks it reaches can never index
// past a block, whatever the writer does meanwhile.
struct TableDerived;
struct TableArrayHeader {
    const TableDerived *derived; // a root: what its table keeps beside each root, or null
    void *aux;                   // ... built for this root (a rule list's decision structure)
    int32_t count;               // elements of the table (a chunk: of the chunk)
    int32_t slots;     // elements allocated in this block; a directory: minus its chunk count
    int32_t indexLo;   // a flat root's direct index: the lowest key it covers
    int32_t indexSpan; // keys it covers, 0 without one; its entries lie in front of the header
};
static_assert(sizeof(TableArrayHeader) == 32, "elements stay 16-byte aligned");

// Something a table's writer builds from each root it publishes, before
// publishing it (and again after an overwrite in place), freed with the root.
struct TableDerived {
    void *(*build)(const sorted_table &table, const unsigned char *root);
    void (*release)(void *aux);
};
// What was built for a root, or null.
inline void *derivedOf(const unsigned char *root);

// A directory's entry for one chunk; the chunks' first keys follow the entries.
struct ChunkRef {
    unsigned char *elems; // the chunk's elements (a block with its own header)
    int32_t before;       // elements in the chunks in front of it
    int32_t count;
};
static_assert(sizeof(ChunkRef) == 16);

inline TableArrayHeader *arrayHeader(void *elems) {
    return reinterpret_cast<TableArrayHeader *>(static_cast<unsigned char *>(elems) -
                                                sizeof(TableArrayHeader));
}
inline const TableArrayHeader *arrayHeader(const void *elems) {
    return reinterpret_cast<const TableArrayHeader *>(static_cast<const unsigned char *>(elems) -
                                                      sizeof(TableArrayHeader));
}

inline bool isDirectory(const unsigned char *root) { return arrayHeader(root)->slots < 0; }
inline void *derivedOf(const unsigned char *root) {
    return std::atomic_ref<void *>(const_cast<TableArrayHeader *>(arrayHeader(root))->aux)
        .load(std::memory_order_acquire);
}
inline int32_t chunkCount(const unsigned char *dir) { return -arrayHeader(dir)->slots; }
inline const ChunkRef *chunkRefs(const unsigned char *dir) {
    return reinterpret_cast<const ChunkRef *>(dir);
}
// First key of chunk c (max(1, keyWords) words).
inline const int32_t *chunkFirstKey(const unsigned char *dir, int32_t c, int32_t keyWords) {
    return reinterpret_cast<const int32_t *>(dir + sizeof(ChunkRef) * size_t(chunkCount(dir))) +
           size_t(c) * size_t(keyWords);
}
// A flat root's direct index, in front of its header: one entry per key
// from indexLo on, the element's byte offset in the root + 1 (0: no element).
inline const uint32_t *directIndex(const unsigned char *root) {
    const TableArrayHeader *h = arrayHeader(root);
    return reinterpret_cast<const uint32_t *>(h) - h->indexSpan;
}

// One consistent look at a table: its root block and the element count
// stored with it. `elems` is the element array itself while the table is
// flat (isDirectory false); elementAt reaches an element of either layout.
struct TableView {
    unsigned char *elems;
    int32_t count;
};

inline unsigned char *tableElems(const sorted_table &t) {
    return static_cast<unsigned char *>(
        std::atomic_ref<void *>(const_cast<void *&>(t.elems)).load(std::memory_order_acquire));
}
inline TableView tableView(const sorted_table &t) {
    unsigned char *e = tableElems(t);
    return {e, e == nullptr ? 0 : arrayHeader(e)->count};
}
// The count of the root published now. Use tableView to pair a count with
// a root: a count and a root loaded apart may belong to different roots.
inline int32_t tableCount(const sorted_table &t) { return tableView(t).count; }

inline int32_t keyCompare(const int32_t *a, const int32_t *b, int32_t keyWords) {
    for (int32_t w = 0; w < keyWords; w++) {
        if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
    }
    return 0;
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

// Index of the element with `key` in a flat array of `count` elements, or
// the complement of its insertion index.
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

// The chunk of a directory that holds `key` or would take it: the last whose
// first key is not above it, or the first.
inline int32_t chunkFor(const unsigned char *dir, int32_t keyWords, const int32_t *key) {
    int32_t lo = 1, hi = chunkCount(dir) - 1, at = 0;
    while (lo <= hi) {
        int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi)) >> 1);
        if (keyCompare(chunkFirstKey(dir, mid, keyWords), key, keyWords) <= 0) {
            at = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return at;
}

// The chunk holding element `i` of a directory.
inline int32_t chunkOfIndex(const unsigned char *dir, int32_t i) {
    const ChunkRef *refs = chunkRefs(dir);
    int32_t lo = 0, hi = chunkCount(dir) - 1;
    while (lo < hi) {
        int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi) + 1) >> 1);
        if (refs[mid].before <= i)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Element i (0 <= i < v.count) of either layout.
inline unsigned char *elementAt(const TableView &v, int32_t i, int32_t elemSize) {
    if (!isDirectory(v.elems)) return v.elems + size_t(i) * size_t(elemSize);
    const ChunkRef &c = chunkRefs(v.elems)[chunkOfIndex(v.elems, i)];
    return c.elems + size_t(i - c.before) * size_t(elemSize);
}

// The first element of v, in order, for which `pred` holds, or null.
template <class Pred>
inline unsigned char *firstWhere(const TableView &v, int32_t elemSize, Pred pred) {
    if (v.count <= 0) return nullptr;
    auto scan = [&](unsigned char *elems, int32_t n) -> unsigned char * {
        for (int32_t i = 0; i < n; i++) {
            unsigned char *e = elems + size_t(i) * size_t(elemSize);
            if (pred(e)) return e;
        }
        return nullptr;
    };
    if (!isDirectory(v.elems)) return scan(v.elems, v.count);
    for (int32_t c = 0; c < chunkCount(v.elems); c++) {
        const ChunkRef &r = chunkRefs(v.elems)[c];
        if (unsigned char *e = scan(r.elems, r.count)) return e;
    }
    return nullptr;
}

// Index of the element with `key` in the table's root, or the complement of
// its insertion index (-1 for an empty table).
inline int32_t rootSearch(const TableView &v, int32_t elemSize, int32_t keyWords,
                          const int32_t *key) {
    if (v.count <= 0) return -1;
    if (!isDirectory(v.elems)) return tableSearch(v.elems, v.count, elemSize, keyWords, key);
    int32_t words = keyWords < 1 ? 1 : keyWords;
    const ChunkRef &c = chunkRefs(v.elems)[chunkFor(v.elems, words, key)];
    int32_t i = tableSearch(c.elems, c.count, elemSize, words, key);
    return i >= 0 ? c.before + i : ~(c.before + ~i);
}

// The element with a one-word key through a flat root's direct index, which
// the writer builds with every flat root whose keys lie close together
// (ports, VRFs, neighbours): no search at all.
inline unsigned char *findIndexed(const unsigned char *root, int32_t key) {
    const TableArrayHeader *h = arrayHeader(root);
    uint32_t k = uint32_t(key) - uint32_t(h->indexLo), span = uint32_t(h->indexSpan);
    if (k >= span) return nullptr;
    uint32_t at = (reinterpret_cast<const uint32_t *>(h) - (span - k))[0];
    return at == 0 ? nullptr : const_cast<unsigned char *>(root) + (at - 1);
}

// Typed exact-match lookup: the stored element with `key`, or null. The
// element found is the one whose key compared equal: it is never a
// neighbour, and never one half moved, because published blocks do not move.
template <class T> inline T *find(const sorted_table &t, const void *key) {
    unsigned char *root = tableElems(t);
    if (root == nullptr) return nullptr;
    const TableArrayHeader *h = arrayHeader(root);
    const auto *k = static_cast<const int32_t *>(key);
    if (h->indexSpan != 0) return reinterpret_cast<T *>(findIndexed(root, k[0]));
    TableView v{root, h->count};
    if (v.count <= 0) return nullptr; // most tables of a plain router stay empty
    int32_t i = rootSearch(v, t.elemSize, t.keyWords, k);
    if (i < 0) return nullptr;
    return reinterpret_cast<T *>(elementAt(v, i, t.elemSize));
}

// One-word key convenience.
template <class T> inline T *find(const sorted_table &t, int32_t key) { return find<T>(t, &key); }

// Whether a list embedded in a record exists (has element storage).
inline bool tableExists(const sorted_table &t) { return tableElems(t) != nullptr; }

// Pointers are published with release by the writer; readers follow them
// with acquire so that what they name is seen complete.
template <class T> inline T loadPtr(T const &p) {
    return std::atomic_ref<T>(const_cast<T &>(p)).load(std::memory_order_acquire);
}

// ---- prefix trees -----------------------------------------------------------

// A tree lives in an arena addressed by 32-bit indices of 8-byte units. A
// byte cache is 256 slots {best, next}: `best` the element of the longest
// prefix that ends inside this byte (0: none, the result so far stands);
// `next` the cache of the next byte, or a single route (kTreeLeaf set) whose
// prefix the lookup compares, or, when nothing lies below the byte, either 0
// or (kTreeHop set) the forwarding word of `best` that the tree's owner asked
// for (tree_forwardWord): the lookup ends there with the word, and a reader
// that acts on it need not wait for the element. Caches lie below unit 2^30.
constexpr uint32_t kTreeLeaf = 0x80000000u;
constexpr uint32_t kTreeHop = 0x40000000u;
// The largest word a slot holds (the word 0 means none).
constexpr uint32_t kTreeHopMax = kTreeHop - 1;

inline uint32_t loadIndex(const uint32_t &i) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(i)).load(std::memory_order_acquire);
}
inline uint64_t loadSlot(const unsigned char *base, uint32_t cache, uint32_t b) {
    auto *slot = reinterpret_cast<uint64_t *>(const_cast<unsigned char *>(base) +
                                              8 * size_t(cache) + 8 * size_t(b));
    return std::atomic_ref<uint64_t>(*slot).load(std::memory_order_acquire);
}

// The number of routes a tree holds (the writer keeps it in the record's spare word).
inline uint32_t treeRoutes(const prefix_tree &tree) { return loadIndex(tree.spare); }

// Whether the element's prefix (length, address words) covers the key's address.
inline bool prefixCovers(const uint32_t *prefix, const uint32_t *key) {
    int32_t len = int32_t(prefix[0]);
    for (int32_t w = 0; len > 0; w++, len -= 32) {
        uint32_t mask = len >= 32 ? ~0u : ~0u << (32 - len);
        if ((prefix[1 + w] ^ key[1 + w]) & mask) return false;
    }
    return true;
}

// Longest-prefix match. `key` is (length, address words): one slot per
// address byte below the length, and the leaf a slot may name.
template <class T> inline T *lpm(const prefix_tree &tree, const uint32_t *key) {
    const unsigned char *base = tree.base;
    uint32_t result = loadIndex(tree.best); // the element found so far (0: none)
    int32_t len = int32_t(key[0]);
    uint32_t cache = len > 0 ? loadIndex(tree.cache) : 0;
    for (int32_t off = 0; cache != 0;) {
        auto bit = uint32_t(off);
        uint64_t s = loadSlot(base, cache, (key[1 + (bit >> 5)] >> (24 - (bit & 31))) & 0xff);
        uint32_t best = uint32_t(s), next = uint32_t(s >> 32);
        if (best != 0) result = best;
        if (next & kTreeLeaf) {
            uint32_t leaf = next & ~kTreeLeaf;
            if (prefixCovers(reinterpret_cast<const uint32_t *>(base + 8 * size_t(leaf)), key))
                result = leaf;
            break;
        }
        off += 8;
        cache = off < len && (next & kTreeHop) == 0 ? next : 0;
    }
    return result == 0
               ? nullptr
               : reinterpret_cast<T *>(const_cast<unsigned char *>(base) + 8 * size_t(result));
}

// The same walk for a whole address of `Words` words (IPv4 1, IPv6 4), as
// the packet path looks up destinations: the address is held by value, and
// each step leaves the address the next one reads, for a prefetch.
template <int Words> struct AddressWalk {
    const unsigned char *base;
    uint32_t addr[Words];
    uint32_t result;      // the element found so far (0: none)
    uint32_t hop;         // the forwarding word of `result` when its slot held one, 0 none
    uint32_t leaf;        // a leaf the next step compares with the address, 0 none
    uint32_t off;         // bit offset of the byte the next slot is for
    const uint64_t *slot; // the slot the next step reads, null when there is none

    const uint64_t *slotFor(uint32_t cache) const {
        uint32_t b = (addr[off >> 5] >> (24 - (off & 31))) & 0xff;
        return reinterpret_cast<const uint64_t *>(base + 8 * (size_t(cache) + b));
    }
    void start(const prefix_tree &tree, const uint32_t *address) {
        base = tree.base;
        for (int w = 0; w < Words; w++)
            addr[w] = address[w];
        result = loadIndex(tree.best);
        hop = 0;
        leaf = 0;
        off = 0;
        uint32_t cache = loadIndex(tree.cache);
        slot = cache != 0 ? slotFor(cache) : nullptr;
    }
    // What the next step reads; null when the walk is over.
    const void *next() const {
        if (leaf != 0) return base + 8 * size_t(leaf);
        return slot;
    }
    // Whether the leaf's prefix covers the address (a leaf lies below a byte:
    // its length is at least 9).
    bool leafCovers() const {
        const auto *prefix = reinterpret_cast<const uint32_t *>(base + 8 * size_t(leaf));
        uint32_t len = prefix[0];
        for (int w = 0; w < Words && len > 0; w++, len = len > 32 ? len - 32 : 0) {
            uint32_t mask = len >= 32 ? ~0u : ~(~0u >> len);
            if ((prefix[1 + w] ^ addr[w]) & mask) return false;
        }
        return true;
    }
    // One step: what the next step reads (for a prefetch), null when the walk is over.
    const void *step() {
        if (leaf != 0) {
            if (leafCovers()) result = leaf;
            leaf = 0;
            return nullptr;
        }
        if (slot == nullptr) return nullptr;
        uint64_t s = std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(slot))
                         .load(std::memory_order_acquire);
        uint32_t best = uint32_t(s), next = uint32_t(s >> 32);
        if (best != 0) result = best;
        slot = nullptr;
        if (next & kTreeLeaf) {
            leaf = next & ~kTreeLeaf;
            return base + 8 * size_t(leaf);
        }
        if (next & kTreeHop) {
            hop = next & kTreeHopMax; // the slot's `best` is the result
            return nullptr;
        }
        off += 8;
        if (next == 0 || off >= 32 * Words) return nullptr;
        slot = slotFor(next);
        return slot;
    }
    template <class T> T *found() const {
        return result == 0
                   ? nullptr
                   : reinterpret_cast<T *>(const_cast<unsigned char *>(base) + 8 * size_t(result));
    }
};

// lpm of a whole address of `Words` host-order words, with the forwarding
// word of the result (0 when its slot held none).
template <class T> struct HopFound {
    T *element;
    uint32_t hop;
};
template <class T, int Words>
inline HopFound<T> lpmWithHop(const prefix_tree &tree, const uint32_t *addr) {
    AddressWalk<Words> w;
    w.start(tree, addr);
    while (w.step()) {
    }
    return {w.template found<T>(), w.hop};
}

// lpm of a whole IPv4 address (host order) or IPv6 address (four host-order
// words), written out: taking the element of lpmWithHop costs the burst's
// lane some 7 instructions per frame.
template <class T> inline T *lpm4(const prefix_tree &tree, uint32_t addr) {
    AddressWalk<1> w;
    w.start(tree, &addr);
    while (w.step()) {
    }
    return w.found<T>();
}
template <class T> inline T *lpm6(const prefix_tree &tree, const uint32_t *addr) {
    AddressWalk<4> w;
    w.start(tree, addr);
    while (w.step()) {
    }
    return w.found<T>();
}

// Walks a route tree whose record lives inside a table element that a change
// of its table replaces (a VRF record): the record is copied first, so the
// walk reads only the tree's own memory, which outlives the walk's read section.
inline void walkTreeDetached(const prefix_tree &tree, table_walk_cb callback, int32_t arg) {
    prefix_tree copy;
    copy.elemSize = tree.elemSize;
    copy.spare = 0;
    copy.best = loadIndex(tree.best);
    copy.cache = loadIndex(tree.cache);
    copy.base = tree.base;
    tree_walk(&copy, callback, arg);
}

} // namespace vantl
