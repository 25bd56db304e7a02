// Per-flow exact-match tables: NAT translations of a VRF, inspection sessions
// of a port. The control plane installs one entry per flow, so a million
// entries is normal and installs come at a high rate: one writer (the
// command thread), lock-free readers.
//
// Open addressing with the elements in the slots: a slot of up to 64 bytes
// is one cache line, counters included, and a hit reads one slot. Beside the
// slots, one control byte per slot says what it holds: an element (7 bits of
// its key's hash, so a probe steps over other keys' slots without reading
// them), empty (ends a probe), gone (removed; readers step over it) or free
// (removed, and every reader that could still hold it has left: the writer
// may fill it). Probing is linear from the slot the key's hash picks. An
// element's bytes never change while a reader may hold it, apart from its
// counters.
//   - An insert fills a free or empty slot and publishes it by storing its
//     control byte last, with release.
//   - Adding an existing key inserts the new element, then marks the old one
//     gone: a reader finds the old element or the new one, whole.
//   - A removal marks the slot gone; it becomes free once its readers have
//     left (runtime/reclaim.h).
//   - When slots in use pass 5/8 (or elements fall below 1/64), a new array
//     of the right size is linked behind the current one, which drains into
//     it a few elements with every change: each is copied, its counters
//     moved by atomic exchange, then its old slot marked moved. A reader
//     probes the array it loaded, and after a miss the array linked behind
//     it: the link is published before the first element moves, so an
//     element is found old or new throughout, whatever array a reader began
//     with. Once drained, the new array is the first one readers load, and
//     the old one is freed after its readers have left; what they still
//     counted in it is added to the elements' new slots. No change waits,
//     and none copies the table.
// The slot of a key comes from a multilinear hash with random multipliers
// drawn at start-up, so probes stay short whatever addresses and ports the
// entries carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vantl/vantl.h"

namespace vantl {

constexpr int kFlowMaxKeyWords = 11;

// Control bytes: below 0x80 an element with that hash tag; moved: the
// element went to the new array (readers step over it as over gone).
constexpr uint8_t kFlowEmpty = 0xff, kFlowGone = 0xfe, kFlowFree = 0xfd, kFlowMoved = 0xfc;

struct FlowSlots {
    uint32_t bits;       // 2^bits slots
    int32_t slotSize;    // the element size rounded up to whole cache lines
    unsigned char *base; // slot i at base + i * slotSize
    unsigned char *ctrl; // control byte of slot i at ctrl[i]
    FlowSlots *next;     // the array this one drains into, or null (published with release)
    int64_t used;        // writer only: slots not empty
};

struct FlowMove;

struct FlowTable {
    FlowSlots *first; // the array readers probe first (published with release)
    int32_t elemSize;
    int32_t keyWords;
    int32_t counters; // offset of the element's 64-bit counters (elemSize: none)
    int32_t count;
    FlowMove *move; // writer only: the move in progress, or null
};

// Multipliers of the hash: word 0 the offset, word 1 + w for key word w.
extern uint64_t flowSeed[kFlowMaxKeyWords + 1];

template <class T> inline T flowLoad(T const &p) {
    return std::atomic_ref<T>(const_cast<T &>(p)).load(std::memory_order_acquire);
}

// h = seed0 + sum of seed(1 + w) * key[w] mod 2^64; the top bits pick the
// slot, bits 24 to 30 are the tag. The writer and every reader hash with this.
inline uint64_t flowHashWords(const uint32_t *key, int words) {
    uint64_t h = flowSeed[0];
    for (int w = 0; w < words; w++)
        h += flowSeed[1 + w] * key[w];
    return h;
}
template <int W> inline uint64_t flowHash(const uint32_t *key) { return flowHashWords(key, W); }
inline uint8_t flowTag(uint64_t h) { return uint8_t(h >> 24) & 0x7f; }

// The element with key `key` of `words` words (hash h) in one array, or null.
inline unsigned char *flowProbe(const FlowSlots &s, const uint32_t *key, int words, uint64_t h) {
    uint64_t mask = (uint64_t(1) << s.bits) - 1, i = h >> (64 - s.bits);
    uint8_t tag = flowTag(h);
    // Most keys sit in their home slot: its line is fetched while the
    // control byte is, not after it.
    __builtin_prefetch(s.base + i * uint64_t(s.slotSize));
    for (uint64_t n = 0; n <= mask; n++, i = (i + 1) & mask) {
        // Acquire: an element whose tag is seen is seen whole.
        uint8_t c = flowLoad(s.ctrl[i]);
        unsigned char *slot = s.base + i * uint64_t(s.slotSize);
        if (c == tag && std::memcmp(slot, key, 4 * size_t(words)) == 0) return slot;
        if (c == kFlowEmpty) return nullptr;
    }
    return nullptr;
}

// The element with key `key` of `words` words (hash h) in the array readers
// load first or, after a miss, in the one linked behind it, or null.
inline unsigned char *flowFindHashed(const FlowTable &table, const uint32_t *key, int words,
                                     uint64_t h) {
    for (FlowSlots *s = flowLoad(table.first); s != nullptr; s = flowLoad(s->next)) {
        if (unsigned char *e = flowProbe(*s, key, words, h)) return e;
    }
    return nullptr;
}

// The stored element whose W key words equal `key`, or null. Inside a read
// section; the element stays valid until the section ends.
template <int W> inline unsigned char *flowFind(const flow_table &t, const uint32_t *key) {
    auto *table = static_cast<FlowTable *>(flowLoad(t.impl));
    if (table == nullptr) return nullptr;
    return flowFindHashed(*table, key, W, flowHash<W>(key));
}

// Writer side (the command thread). flowCreate makes an empty table behind
// the handle when it has none: elements of `elemSize` bytes, `keyWords` key
// words first, and from offset `counters` on the 64-bit counters packet
// threads add to (elemSize for none). The others need a created table.
void flowCreate(flow_table &t, int32_t elemSize, int32_t keyWords, int32_t counters);
// Stores a copy of `element`, replacing the element with its key; the stored copy.
void *flowAdd(flow_table &t, const void *element);
// Removes the element with `key` (its first keyWords words); nothing if absent.
void flowDel(flow_table &t, const void *key);
// Takes the table from the handle and frees it once no reader can hold it.
void flowRetire(flow_table &t);

// Every element while the caller's read section keeps them: the draining
// array's first, then the new array's. An element added or removed meanwhile may
// be seen or not, one being moved may be seen twice.
void flowWalk(const flow_table &t, table_walk_cb callback, int32_t arg);

} // namespace vantl
