// Per-flow exact-match tables: NAT translations of a VRF, inspection sessions
// of a port. The control plane installs one entry per flow, so a million
// entries is normal and installs come at a high rate: one writer (the
// command thread), lock-free readers.
//
// A chained hash table behind the `flow_table` handle of the record. The
// bucket array holds node pointers; a node holds one element (stored by
// value, key words first) and two chain links. A reader loads the bucket
// array once and follows its chain through the link of that array's parity.
// The writer never changes a node a reader may hold, apart from its
// counters and the link of the other parity:
//   - an insert fills a fresh node and links it at the head of its chain
//     with one release store;
//   - adding an existing key links a fresh node in the old one's place and
//     retires the old node (an overwrite restarts the counters anyway);
//   - a removal unlinks the node and retires it;
//   - growing builds the new chains through the other link of every node and
//     publishes the new array in one store: readers on the old array keep
//     walking intact chains. The old array is retired, and the next growth
//     waits until it is freed, because that growth rewrites the links the
//     old array's chains use.
// Retired nodes go back to the table's free list once every reader has left
// them (runtime/reclaim.h). A lookup that races a change finds the old
// element or the new one, never another key's.
//
// The bucket of a key comes from a multilinear hash with random multipliers
// drawn at start-up, so chains stay short whatever addresses and ports the
// entries carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vantl/vantl.h"

namespace vantl {

constexpr int kFlowMaxKeyWords = 11;

struct FlowNode {
    FlowNode *next[2];
    // The element follows (offset 16, 8-byte aligned).
};

struct FlowBuckets {
    uint32_t bits;    // 2^bits buckets
    uint32_t parity;  // the node link its chains use
    FlowNode **heads; // the first node of each chain
};

struct FlowSlab;

struct FlowTable {
    FlowBuckets *buckets; // published with release
    int32_t elemSize;
    int32_t keyWords;
    int32_t nodeSize;
    int32_t count;
    // Writer only.
    bool growing;          // a replaced bucket array still waits for its readers
    FlowNode *freeNodes;   // retired nodes whose readers have left
    FlowSlab *slabs;       // node memory, freed with the table
    unsigned char *unused; // nodes not handed out yet in the newest slab
    int64_t unusedNodes;
    int64_t nodesMade;
};

// Multipliers of the hash: word 0 the offset, word 1 + w for key word w.
extern uint64_t flowSeed[kFlowMaxKeyWords + 1];

inline unsigned char *flowElement(FlowNode *n) { return reinterpret_cast<unsigned char *>(n + 1); }

template <class T> inline T flowLoad(T const &p) {
    return std::atomic_ref<T>(const_cast<T &>(p)).load(std::memory_order_acquire);
}

// h = seed0 + sum of seed(1 + w) * key[w] mod 2^64; the top bits pick the bucket.
template <int W> inline uint64_t flowHash(const uint32_t *key) {
    uint64_t h = flowSeed[0];
    for (int w = 0; w < W; w++)
        h += flowSeed[1 + w] * key[w];
    return h;
}

// The stored element whose W key words equal `key`, or null. Inside a read
// section; the element stays valid until the section ends.
template <int W> inline unsigned char *flowFind(const flow_table &t, const uint32_t *key) {
    // Acquire pairs with the writer's release: what a pointer names is complete.
    auto *table = static_cast<FlowTable *>(flowLoad(t.impl));
    if (table == nullptr) return nullptr;
    FlowBuckets *b = flowLoad(table->buckets);
    uint32_t p = b->parity;
    FlowNode *n = flowLoad(b->heads[flowHash<W>(key) >> (64 - b->bits)]);
    for (; n != nullptr; n = flowLoad(n->next[p])) {
        if (std::memcmp(flowElement(n), key, 4 * W) == 0) return flowElement(n);
    }
    return nullptr;
}

// Writer side (the command thread). flowCreate makes an empty table behind
// the handle when it has none; the others need a created table.
void flowCreate(flow_table &t, int32_t elemSize, int32_t keyWords);
// Stores a copy of `element`, replacing the element with its key; the stored copy.
void *flowAdd(flow_table &t, const void *element);
// Removes the element with `key` (its first keyWords words); nothing if absent.
void flowDel(flow_table &t, const void *key);
// Takes the table from the handle and frees it once no reader can hold it.
void flowRetire(flow_table &t);

// Every element, in bucket order, while the caller's read section keeps
// them; an element added or removed meanwhile may be seen or not.
void flowWalk(const flow_table &t, table_walk_cb callback, int32_t arg);
// Elements stored now (0 without a table).
int32_t flowCount(const flow_table &t);

} // namespace vantl
