// Per-flow hash tables: the writer's side (see flowtable.h for the design).
#include "tables/flowtable.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <sys/random.h>

#include "runtime/fatal.h"
#include "runtime/reclaim.h"

namespace vantl {

uint64_t flowSeed[kFlowMaxKeyWords + 1];

struct FlowSlab {
    FlowSlab *next;
    uint64_t reserved; // nodes start 16 bytes in
};

namespace {

constexpr uint32_t kFirstBits = 4;    // 16 buckets for a new table
constexpr uint32_t kMostBits = 30;    // a billion buckets
constexpr int64_t kFirstSlab = 16;    // nodes; later slabs double up to kBigBytes
constexpr size_t kBigBytes = 2 << 20; // one transparent huge page

template <class T> void publish(T &slot, T value) {
    std::atomic_ref<T>(slot).store(value, std::memory_order_release);
}

void seedOnce() {
    static bool seeded = false;
    if (seeded) return;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(flowSeed);
    size_t got = 0;
    while (got < sizeof(flowSeed)) {
        ssize_t n = getrandom(bytes + got, sizeof(flowSeed) - got, 0);
        if (n <= 0) fatal("error initializing hash seeds");
        got += size_t(n);
    }
    seeded = true;
}

// Large blocks are huge-page aligned and advised, so a table of a million
// flows costs few TLB entries; small ones come from malloc.
void *allocBlock(size_t bytes) {
    if (bytes < kBigBytes) return callocOrDie(1, bytes);
    size_t rounded = (bytes + kBigBytes - 1) / kBigBytes * kBigBytes;
    void *block = std::aligned_alloc(kBigBytes, rounded);
    if (block == nullptr) fatal("error allocating memory");
    madvise(block, rounded, MADV_HUGEPAGE);
    std::memset(block, 0, bytes);
    return block;
}

FlowBuckets *newBuckets(uint32_t bits, uint32_t parity) {
    auto *b = static_cast<FlowBuckets *>(allocOrDie(sizeof(FlowBuckets)));
    b->bits = bits;
    b->parity = parity;
    b->heads = static_cast<FlowNode **>(allocBlock(sizeof(FlowNode *) << bits));
    return b;
}

void freeBuckets(FlowBuckets *b) {
    std::free(b->heads);
    std::free(b);
}

void storeCount(flow_table &t, int32_t count) {
    std::atomic_ref<int32_t>(t.count).store(count, std::memory_order_relaxed);
}

uint64_t hashOf(const FlowTable &t, const void *element) {
    uint32_t key[kFlowMaxKeyWords];
    std::memcpy(key, element, 4 * size_t(t.keyWords));
    uint64_t h = flowSeed[0];
    for (int32_t w = 0; w < t.keyWords; w++)
        h += flowSeed[1 + w] * key[w];
    return h;
}

FlowNode **bucketOf(FlowTable &t, FlowBuckets *b, const void *element) {
    return &b->heads[hashOf(t, element) >> (64 - b->bits)];
}

FlowNode *newNode(FlowTable &t) {
    if (t.freeNodes != nullptr) {
        FlowNode *n = t.freeNodes;
        t.freeNodes = n->next[0];
        return n;
    }
    if (t.unusedNodes == 0) {
        int64_t most = int64_t((kBigBytes - sizeof(FlowSlab)) / size_t(t.nodeSize));
        int64_t nodes = t.nodesMade < kFirstSlab ? kFirstSlab : t.nodesMade;
        if (nodes > most) nodes = most;
        auto *slab = static_cast<FlowSlab *>(
            allocBlock(sizeof(FlowSlab) + size_t(nodes) * size_t(t.nodeSize)));
        slab->next = t.slabs;
        t.slabs = slab;
        t.unused = reinterpret_cast<unsigned char *>(slab + 1);
        t.unusedNodes = nodes;
    }
    auto *n = reinterpret_cast<FlowNode *>(t.unused);
    t.unused += t.nodeSize;
    t.unusedNodes--;
    t.nodesMade++;
    return n;
}

// A retired node's readers have left: it can carry another element.
void releaseNode(void *node, uintptr_t table) {
    auto *t = reinterpret_cast<FlowTable *>(table);
    auto *n = static_cast<FlowNode *>(node);
    n->next[0] = t->freeNodes;
    t->freeNodes = n;
}

void releaseBuckets(void *buckets, uintptr_t table) {
    freeBuckets(static_cast<FlowBuckets *>(buckets));
    reinterpret_cast<FlowTable *>(table)->growing = false;
}

void releaseTable(void *table, uintptr_t) {
    auto *t = static_cast<FlowTable *>(table);
    freeBuckets(t->buckets);
    for (FlowSlab *s = t->slabs; s != nullptr;) {
        FlowSlab *next = s->next;
        std::free(s);
        s = next;
    }
    delete t;
}

// Doubles the buckets. Only the links of the new parity are written, which
// no reader follows: the array that used them was freed before this runs.
void grow(FlowTable &t) {
    FlowBuckets *old = t.buckets;
    FlowBuckets *fresh = newBuckets(old->bits + 1, old->parity ^ 1);
    uint32_t p = old->parity, q = fresh->parity;
    for (size_t i = 0; i < (size_t(1) << old->bits); i++) {
        for (FlowNode *n = old->heads[i]; n != nullptr; n = n->next[p]) {
            FlowNode **head = bucketOf(t, fresh, flowElement(n));
            publish(n->next[q], *head);
            *head = n;
        }
    }
    publish(t.buckets, fresh);
    t.growing = true;
    retire(releaseBuckets, old, reinterpret_cast<uintptr_t>(&t));
}

FlowTable &tableOf(flow_table &t) { return *static_cast<FlowTable *>(t.impl); }

// The table's count and the handle's copy (the handle's record may be read by anyone).
void setCount(FlowTable &table, flow_table &t, int32_t count) {
    std::atomic_ref<int32_t>(table.count).store(count, std::memory_order_relaxed);
    storeCount(t, count);
}

// The link that points at the node with the element's key, or the chain's last (null) link.
FlowNode **linkTo(FlowTable &t, const void *key) {
    FlowBuckets *b = t.buckets;
    uint32_t p = b->parity;
    FlowNode **link = bucketOf(t, b, key);
    while (*link != nullptr && std::memcmp(flowElement(*link), key, 4 * size_t(t.keyWords)) != 0)
        link = &(*link)->next[p];
    return link;
}

} // namespace

void flowCreate(flow_table &t, int32_t elemSize, int32_t keyWords) {
    if (t.impl != nullptr) return;
    if (keyWords < 1 || keyWords > kFlowMaxKeyWords || elemSize < 4 * keyWords)
        fatal("flow table with an impossible element");
    seedOnce();
    auto *table = new (std::nothrow) FlowTable{};
    if (table == nullptr) fatal("error allocating memory");
    table->elemSize = elemSize;
    table->keyWords = keyWords;
    table->nodeSize = int32_t(sizeof(FlowNode)) + (elemSize + 7) / 8 * 8;
    table->buckets = newBuckets(kFirstBits, 0);
    t.elemSize = elemSize;
    t.keyWords = keyWords;
    storeCount(t, 0);
    publish(t.impl, static_cast<void *>(table));
    reclaimPoll();
}

void *flowAdd(flow_table &t, const void *element) {
    FlowTable &table = tableOf(t);
    reclaimPoll();
    FlowNode **link = linkTo(table, element);
    FlowNode *old = *link;
    uint32_t p = table.buckets->parity;
    FlowNode *n = newNode(table);
    std::memcpy(flowElement(n), element, size_t(table.elemSize));
    n->next[p ^ 1] = nullptr;
    if (old != nullptr) {
        // In the old node's place: the chain behind it stays as it is.
        n->next[p] = old->next[p];
        publish(*link, n);
        retire(releaseNode, old, reinterpret_cast<uintptr_t>(&table));
        return flowElement(n);
    }
    FlowNode **head = bucketOf(table, table.buckets, element);
    n->next[p] = *head;
    publish(*head, n);
    setCount(table, t, table.count + 1);
    if (table.count > (int64_t(1) << table.buckets->bits) && !table.growing &&
        table.buckets->bits < kMostBits)
        grow(table);
    return flowElement(n);
}

void flowDel(flow_table &t, const void *key) {
    if (t.impl == nullptr) return;
    FlowTable &table = tableOf(t);
    reclaimPoll();
    FlowNode **link = linkTo(table, key);
    FlowNode *old = *link;
    if (old == nullptr) return;
    publish(*link, old->next[table.buckets->parity]);
    retire(releaseNode, old, reinterpret_cast<uintptr_t>(&table));
    setCount(table, t, table.count - 1);
}

void flowRetire(flow_table &t) {
    void *table = t.impl;
    if (table == nullptr) return;
    publish(t.impl, static_cast<void *>(nullptr));
    storeCount(t, 0);
    // Retired after every node and array of the table: those are freed first.
    retire(releaseTable, table);
}

void flowWalk(const flow_table &t, table_walk_cb callback, int32_t arg) {
    auto *table = static_cast<FlowTable *>(flowLoad(t.impl));
    if (table == nullptr) return;
    FlowBuckets *b = flowLoad(table->buckets);
    for (size_t i = 0; i < (size_t(1) << b->bits); i++) {
        for (FlowNode *n = flowLoad(b->heads[i]); n != nullptr; n = flowLoad(n->next[b->parity]))
            callback(flowElement(n), arg);
    }
}

int32_t flowCount(const flow_table &t) {
    auto *table = static_cast<FlowTable *>(flowLoad(t.impl));
    return table == nullptr
               ? 0
               : std::atomic_ref<int32_t>(table->count).load(std::memory_order_relaxed);
}

} // namespace vantl

using namespace vantl;

extern "C" {

void flowt_init(flow_table *table, int32_t elemSize, int32_t keyWords) {
    flowCreate(*table, elemSize, keyWords);
}
void flowt_deinit(flow_table *table) { flowRetire(*table); }
void *flowt_add(flow_table *table, const void *element) { return flowAdd(*table, element); }
void flowt_del(flow_table *table, const void *key) { flowDel(*table, key); }
void flowt_walk(flow_table *table, table_walk_cb callback, int32_t arg) {
    flowWalk(*table, callback, arg);
}

// The packet path's lookup with the table's own key length.
void *flowt_find(flow_table *table, const void *key) {
    auto *t = static_cast<FlowTable *>(flowLoad(table->impl));
    if (t == nullptr) return nullptr;
    FlowBuckets *b = flowLoad(t->buckets);
    for (FlowNode *n = flowLoad(b->heads[hashOf(*t, key) >> (64 - b->bits)]); n != nullptr;
         n = flowLoad(n->next[b->parity])) {
        if (std::memcmp(flowElement(n), key, 4 * size_t(t->keyWords)) == 0) return flowElement(n);
    }
    return nullptr;
}

} // extern "C"
