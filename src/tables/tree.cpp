// Prefix tree: a byte-stride lookup cache over an arena. One writer (the
// command thread); readers look up and walk it without locks.
//
// A cache at depth d (a multiple of 8) has 256 slots, one per value of the
// address byte d/8. The prefixes of lengths d+1 .. d+8 that run through it
// (its stride) are kept in a list beside the slots; each slot's `best` is
// the longest of them covering the slot's byte. A slot's `next` is the cache
// at depth d+8 for that byte, or, when only one route lies below the byte,
// that route itself as a leaf that the lookup compares, or nothing. So a
// lookup loads one 64-bit slot per address byte and stops at a leaf.
//
// Where nothing lies below a byte and its slot has a `best`, `next` may hold
// that element's forwarding word instead of 0 (a tree whose owner asked for
// one: a route's neighbour), so that the packet path knows where the packet
// goes before the element's line arrives. The writer keeps the word with
// `best` in the same slot store: every change of a slot's best, of what lies
// below it, or of the element in place rewrites it.
//
// Changes write only the slots a prefix covers, build new caches privately
// and link them with one slot store, and retire what they unlink
// (runtime/reclaim.h): nothing a reader may hold is changed in place except
// slot words, which go atomically from one valid state to another.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tables/arena.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

constexpr uint32_t kSlots = 256;
// Slot 256 holds {list index, list length}; slot 257 the writer's
// {routes in the subtree, depth}.
constexpr uint32_t kCacheUnits = kSlots + 2;

unsigned char *unit(uint32_t i) { return arena::base() + 8 * size_t(i); }
uint64_t *slotsOf(uint32_t cache) { return reinterpret_cast<uint64_t *>(unit(cache)); }
const uint32_t *keyOf(uint32_t element) {
    return reinterpret_cast<const uint32_t *>(unit(element));
}
int32_t lenOf(uint32_t element) { return int32_t(keyOf(element)[0]); }

uint64_t loadWord(const uint64_t &w) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(w)).load(std::memory_order_acquire);
}
void storeWord(uint64_t &w, uint64_t v) {
    std::atomic_ref<uint64_t>(w).store(v, std::memory_order_release);
}
void storeIndex(uint32_t &w, uint32_t v) {
    std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release);
}
uint64_t slotWord(uint32_t best, uint32_t next) { return uint64_t(next) << 32 | best; }

// The cache a slot's `next` names, 0 for a leaf, a forwarding word or nothing.
uint32_t cacheIn(uint32_t next) { return (next & (kTreeLeaf | kTreeHop)) != 0 ? 0 : next; }

// The forwarding word the owner asked for, kept in the tree record's first
// reserved word: the value's and the kind's offsets + 1 (0: none), the kind.
struct HopRule {
    uint16_t valueAt, kindAt;
    int32_t kind;
};
static_assert(sizeof(HopRule) == sizeof(uint64_t));
HopRule hopRule(const prefix_tree *tree) {
    HopRule r;
    std::memcpy(&r, &tree->reserved[0], sizeof(r));
    return r;
}

// The `next` word of a slot whose best is `element`: kTreeHop with the
// element's forwarding word, or 0.
uint32_t hopOf(HopRule r, uint32_t element) {
    if (r.valueAt == 0 || element == 0) return 0;
    const unsigned char *e = unit(element);
    if (r.kindAt != 0) {
        int32_t kind;
        std::memcpy(&kind, e + r.kindAt - 1, sizeof(kind));
        if (kind != r.kind) return 0;
    }
    int32_t value;
    std::memcpy(&value, e + r.valueAt - 1, sizeof(value));
    if (value < 0 || uint32_t(value) >= kTreeHopMax) return 0;
    return kTreeHop | (uint32_t(value) + 1);
}

// The `next` word of a slot that had `next` and now has `best`: a cache or a
// leaf below stays; otherwise best's forwarding word.
uint32_t nextWith(HopRule r, uint32_t best, uint32_t next) {
    return next != 0 && (next & kTreeHop) == 0 ? next : hopOf(r, best);
}

uint32_t &routesBelow(uint32_t cache) {
    return reinterpret_cast<uint32_t *>(&slotsOf(cache)[kSlots + 1])[0];
}
uint32_t &depthOf(uint32_t cache) {
    return reinterpret_cast<uint32_t *>(&slotsOf(cache)[kSlots + 1])[1];
}

struct List {
    uint32_t index, length;
};
List listOf(uint32_t cache) {
    uint64_t w = loadWord(slotsOf(cache)[kSlots]);
    return {uint32_t(w), uint32_t(w >> 32)};
}
const uint32_t *listItems(List l) { return reinterpret_cast<const uint32_t *>(unit(l.index)); }
uint32_t listUnits(uint32_t length) { return (length + 1) / 2; }

uint32_t byteAt(const uint32_t *key, int32_t depth) {
    return (key[1 + depth / 32] >> (24 - depth % 32)) & 0xff;
}

// The byte values a stride prefix covers in the cache at `depth`.
struct Range {
    uint32_t first, span;
};
Range rangeOf(const uint32_t *key, int32_t depth) {
    int32_t r = key[0] - depth; // 1 .. 8
    uint32_t span = 1u << (8 - r);
    return {byteAt(key, depth) & ~(span - 1) & 0xff, span};
}

// Walk order inside a stride: by last byte covered, longer prefixes first
// (post-order: everything below a prefix before it, the bit-0 side first).
bool walksBefore(const uint32_t *a, const uint32_t *b, int32_t depth) {
    Range ra = rangeOf(a, depth), rb = rangeOf(b, depth);
    uint32_t la = ra.first + ra.span, lb = rb.first + rb.span;
    if (la != lb) return la < lb;
    return a[0] > b[0];
}

// The same length, and the same address bits under it.
bool samePrefix(const uint32_t *a, const uint32_t *b) { return a[0] == b[0] && prefixCovers(a, b); }

uint32_t newCache(int32_t depth) {
    uint32_t c = arena::alloc(kCacheUnits);
    depthOf(c) = uint32_t(depth);
    return c;
}

void retireCache(uint32_t cache) {
    List l = listOf(cache);
    if (l.length > 0) arena::retire(l.index, listUnits(l.length));
    arena::retire(cache, kCacheUnits);
}

// Publishes a new stride list with `add` inserted or `drop` removed.
void replaceList(uint32_t cache, uint32_t add, uint32_t drop) {
    int32_t depth = int32_t(depthOf(cache));
    List old = listOf(cache);
    const uint32_t *items = old.length ? listItems(old) : nullptr;
    uint32_t length = old.length + (add ? 1 : 0) - (drop ? 1 : 0);
    uint32_t fresh = 0;
    if (length > 0) {
        fresh = arena::alloc(listUnits(length));
        auto *out = reinterpret_cast<uint32_t *>(unit(fresh));
        uint32_t n = 0;
        bool placed = add == 0;
        for (uint32_t i = 0; i < old.length; i++) {
            if (items[i] == drop) continue;
            if (!placed && walksBefore(keyOf(add), keyOf(items[i]), depth)) {
                out[n++] = add;
                placed = true;
            }
            out[n++] = items[i];
        }
        if (!placed) out[n++] = add;
    }
    storeWord(slotsOf(cache)[kSlots], slotWord(fresh, length));
    if (old.length > 0) arena::retire(old.index, listUnits(old.length));
}

// The longest stride prefix of `cache` covering byte b, other than `skip`.
uint32_t bestCovering(uint32_t cache, uint32_t b, uint32_t skip) {
    int32_t depth = int32_t(depthOf(cache));
    List l = listOf(cache);
    if (l.length == 0) return 0;
    const uint32_t *items = listItems(l);
    uint32_t best = 0;
    for (uint32_t i = 0; i < l.length; i++) {
        if (items[i] == skip) continue;
        Range r = rangeOf(keyOf(items[i]), depth);
        if (b < r.first || b >= r.first + r.span) continue;
        if (best == 0 || lenOf(items[i]) > lenOf(best)) best = items[i];
    }
    return best;
}

void strideInsert(uint32_t cache, uint32_t element, HopRule hop) {
    int32_t depth = int32_t(depthOf(cache));
    int32_t len = lenOf(element);
    replaceList(cache, element, 0);
    Range r = rangeOf(keyOf(element), depth);
    uint64_t *slots = slotsOf(cache);
    for (uint32_t b = r.first; b < r.first + r.span; b++) {
        uint64_t s = slots[b];
        uint32_t best = uint32_t(s);
        if (best == 0 || lenOf(best) < len)
            storeWord(slots[b], slotWord(element, nextWith(hop, element, uint32_t(s >> 32))));
    }
}

// Rewrites every slot of `cache` whose best is the stride element `element`:
// its best becomes the next longest covering prefix (`removing`) or stays
// (the element rewritten in place), and its forwarding word follows.
void reslot(uint32_t cache, uint32_t element, HopRule hop, bool removing) {
    Range r = rangeOf(keyOf(element), int32_t(depthOf(cache)));
    uint64_t *slots = slotsOf(cache);
    for (uint32_t b = r.first; b < r.first + r.span; b++) {
        uint64_t s = slots[b];
        if (uint32_t(s) != element) continue;
        uint32_t best = removing ? bestCovering(cache, b, element) : element;
        storeWord(slots[b], slotWord(best, nextWith(hop, best, uint32_t(s >> 32))));
    }
}

void strideRemove(uint32_t cache, uint32_t element, HopRule hop) {
    reslot(cache, element, hop, true);
    replaceList(cache, 0, element);
}

void insertBelow(uint32_t cache, uint32_t element, HopRule hop);

// A cache at `depth` holding two routes, built before anything links it.
uint32_t cacheOfTwo(int32_t depth, uint32_t a, uint32_t b, HopRule hop) {
    uint32_t c = newCache(depth);
    insertBelow(c, a, hop);
    insertBelow(c, b, hop);
    return c;
}

// Adds a new element under `cache`, whose stride or subtree it falls in.
void insertBelow(uint32_t cache, uint32_t element, HopRule hop) {
    const uint32_t *key = keyOf(element);
    for (;;) {
        int32_t depth = int32_t(depthOf(cache));
        routesBelow(cache)++;
        if (key[0] <= uint32_t(depth + 8)) return strideInsert(cache, element, hop);
        uint64_t &slot = slotsOf(cache)[byteAt(key, depth)];
        uint64_t s = slot;
        uint32_t next = uint32_t(s >> 32);
        if (next == 0 || (next & kTreeHop) != 0) // the lookup now compares the leaf
            return storeWord(slot, slotWord(uint32_t(s), kTreeLeaf | element));
        if (next & kTreeLeaf) {
            uint32_t c = cacheOfTwo(depth + 8, next & ~kTreeLeaf, element, hop);
            return storeWord(slot, slotWord(uint32_t(s), c));
        }
        cache = next;
    }
}

// The stored element with exactly this prefix, and the caches on its path.
uint32_t findExact(const prefix_tree *tree, const uint32_t *key, std::vector<uint32_t> *path) {
    if (key[0] == 0) return tree->best;
    uint32_t cache = tree->cache;
    while (cache != 0) {
        int32_t depth = int32_t(depthOf(cache));
        if (path != nullptr) path->push_back(cache);
        if (key[0] <= uint32_t(depth + 8)) {
            List l = listOf(cache);
            for (uint32_t i = 0; i < l.length; i++)
                if (samePrefix(keyOf(listItems(l)[i]), key)) return listItems(l)[i];
            return 0;
        }
        uint32_t next = uint32_t(slotsOf(cache)[byteAt(key, depth)] >> 32);
        if (next & kTreeLeaf) {
            uint32_t leaf = next & ~kTreeLeaf;
            return samePrefix(keyOf(leaf), key) ? leaf : 0;
        }
        cache = cacheIn(next);
    }
    return 0;
}

// The one route left below a cache: in its stride or as a leaf.
uint32_t onlyRoute(uint32_t cache) {
    List l = listOf(cache);
    if (l.length == 1) return listItems(l)[0];
    for (uint32_t b = 0; b < kSlots; b++) {
        uint32_t next = uint32_t(slotsOf(cache)[b] >> 32);
        if (next & kTreeLeaf) return next & ~kTreeLeaf;
    }
    fatal("prefix tree: no route below a cache that counts one");
}

uint32_t elementUnits(const prefix_tree *tree) {
    return arena::unitsFor(size_t(std::max(tree->elemSize, 4)));
}

// Replacing a stored prefix rewrites its element in place, key included (its
// covered bits stay the same; address bits past the length may differ and
// no reader looks at them): a reader may see the rest half written.
[[gnu::noinline]] void treeOverwriteElement(unsigned char *block, const void *element, size_t n) {
    std::memcpy(block, element, n);
}

void walkCache(uint32_t cache, table_walk_cb callback, int32_t arg) {
    int32_t depth = int32_t(depthOf(cache));
    List l = listOf(cache);
    const uint32_t *items = l.length ? listItems(l) : nullptr;
    uint32_t j = 0;
    for (uint32_t b = 0; b < kSlots; b++) {
        uint32_t next = uint32_t(loadWord(slotsOf(cache)[b]) >> 32);
        if (next & kTreeLeaf)
            callback(unit(next & ~kTreeLeaf), arg);
        else if (cacheIn(next) != 0)
            walkCache(next, callback, arg);
        for (; j < l.length; j++) {
            Range r = rangeOf(keyOf(items[j]), depth);
            if (r.first + r.span - 1 != b) break;
            callback(unit(items[j]), arg);
        }
    }
}

void releaseBelow(uint32_t cache, uint32_t elemUnits) {
    for (uint32_t b = 0; b < kSlots; b++) {
        uint32_t next = uint32_t(slotsOf(cache)[b] >> 32);
        if (next & kTreeLeaf)
            arena::retire(next & ~kTreeLeaf, elemUnits);
        else if (cacheIn(next) != 0)
            releaseBelow(next, elemUnits);
    }
    List l = listOf(cache);
    for (uint32_t i = 0; i < l.length; i++)
        arena::retire(listItems(l)[i], elemUnits);
    retireCache(cache);
}

} // namespace

extern "C" {

void tree_init(prefix_tree *tree, int32_t elemSize) {
    std::memset(static_cast<void *>(tree), 0, sizeof(*tree));
    tree->elemSize = elemSize;
    tree->base = arena::base();
}

// Every cache, list and element goes back to the arena once the readers are
// done; the tree reads as empty from here on.
void tree_deinit(prefix_tree *tree) {
    uint32_t cache = tree->cache, best = tree->best;
    storeIndex(tree->cache, 0);
    storeIndex(tree->best, 0);
    if (tree->base != nullptr) {
        if (cache != 0) releaseBelow(cache, elementUnits(tree));
        if (best != 0) arena::retire(best, elementUnits(tree));
    }
    tree->elemSize = 0;
    reclaimPoll();
}

// The best element of every byte value lo .. hi-1 of the cache whose first
// slot is `node`, starting from `best` (as element pointers).
void tree_cacheNode(prefix_node **array, prefix_node *node, void *best, int32_t lo, int32_t hi) {
    uint32_t cache = uint32_t((reinterpret_cast<unsigned char *>(node) - arena::base()) / 8);
    for (int32_t b = lo; b < hi; b++) {
        uint32_t e = bestCovering(cache, uint32_t(b), 0);
        array[b] = static_cast<prefix_node *>(e != 0 ? static_cast<void *>(unit(e)) : best);
    }
}

// Rebuilds every slot's best of the cache whose first slot is `node`. A
// slot whose best changes loses its forwarding word (the lookup then reads
// the element): the tree's rule is not known here.
void tree_cache(prefix_node *node) {
    prefix_node *array[kSlots];
    tree_cacheNode(array, node, nullptr, 0, kSlots);
    auto *slots = reinterpret_cast<uint64_t *>(node);
    for (uint32_t b = 0; b < kSlots; b++) {
        uint32_t e =
            array[b] == nullptr
                ? 0
                : uint32_t((reinterpret_cast<unsigned char *>(array[b]) - arena::base()) / 8);
        uint32_t next = uint32_t(slots[b] >> 32);
        if (e != uint32_t(slots[b]) && (next & kTreeHop) != 0) next = 0;
        storeWord(slots[b], slotWord(e, next));
    }
}

void tree_forwardWord(prefix_tree *tree, int32_t valueOffset, int32_t kindOffset, int32_t kind) {
    if (tree->cache != 0 || tree->best != 0 || valueOffset < 0 ||
        valueOffset + 4 > tree->elemSize || kindOffset + 4 > tree->elemSize)
        fatal("prefix tree: forwarding word outside the element or set on a filled tree");
    HopRule r{uint16_t(valueOffset + 1), uint16_t(kindOffset < 0 ? 0 : kindOffset + 1), kind};
    std::memcpy(&tree->reserved[0], &r, sizeof(r));
}

void tree_add(prefix_tree *tree, const void *element) {
    auto key = static_cast<const uint32_t *>(element);
    size_t size = size_t(tree->elemSize);
    HopRule hop = hopRule(tree);
    if (uint32_t found = findExact(tree, key, nullptr)) {
        treeOverwriteElement(unit(found), element, size);
        // Its forwarding word may have changed; a leaf or the zero-length
        // prefix has none.
        if (hop.valueAt != 0 && key[0] != 0) {
            std::vector<uint32_t> path;
            findExact(tree, key, &path);
            if (key[0] <= depthOf(path.back()) + 8) reslot(path.back(), found, hop, false);
        }
        reclaimPoll();
        return;
    }
    uint32_t e = arena::alloc(elementUnits(tree));
    std::memcpy(unit(e), element, size);
    storeIndex(tree->spare, tree->spare + 1);
    if (key[0] == 0) {
        storeIndex(tree->best, e);
    } else {
        if (tree->cache == 0) storeIndex(tree->cache, newCache(0));
        insertBelow(tree->cache, e, hop);
    }
    reclaimPoll();
}

void tree_del(prefix_tree *tree, const void *key) {
    auto k = static_cast<const uint32_t *>(key);
    std::vector<uint32_t> path;
    uint32_t e = findExact(tree, k, &path);
    if (e == 0) return;
    HopRule hop = hopRule(tree);
    if (k[0] == 0) {
        storeIndex(tree->best, 0);
    } else {
        uint32_t last = path.back();
        if (k[0] <= depthOf(last) + 8) {
            strideRemove(last, e, hop);
        } else {
            uint64_t &slot = slotsOf(last)[byteAt(k, int32_t(depthOf(last)))];
            storeWord(slot, slotWord(uint32_t(slot), hopOf(hop, uint32_t(slot))));
        }
        for (uint32_t c : path)
            routesBelow(c)--;
        // A cache below the first that is left with one route becomes that
        // route's leaf in its parent; one left with none goes.
        for (size_t i = path.size() - 1; i >= 1; i--) {
            uint32_t c = path[i], parent = path[i - 1];
            uint32_t n = routesBelow(c);
            if (n >= 2) break;
            uint64_t &slot = slotsOf(parent)[byteAt(k, int32_t(depthOf(parent)))];
            uint32_t best = uint32_t(slot);
            storeWord(slot, slotWord(best, n == 0 ? hopOf(hop, best) : kTreeLeaf | onlyRoute(c)));
            retireCache(c);
        }
    }
    arena::retire(e, elementUnits(tree));
    storeIndex(tree->spare, tree->spare - 1);
}

void *tree_lpm(prefix_tree *tree, const void *key) {
    return lpm<void>(*tree, static_cast<const uint32_t *>(key));
}

// Post-order: longer prefixes under a prefix before it, the bit-0 side first.
void tree_walkNode(prefix_node *node, table_walk_cb callback, int32_t arg) {
    if (node == nullptr) return;
    walkCache(uint32_t((reinterpret_cast<unsigned char *>(node) - arena::base()) / 8), callback,
              arg);
}

void tree_walk(prefix_tree *tree, table_walk_cb callback, int32_t arg) {
    if (tree->base == nullptr) return;
    uint32_t cache = loadIndex(tree->cache), best = loadIndex(tree->best);
    if (cache != 0) walkCache(cache, callback, arg);
    if (best != 0) callback(unit(best), arg);
}

} // extern "C"
