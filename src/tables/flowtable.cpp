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

namespace {

constexpr uint32_t kFirstBits = 4;     // 16 slots for a new table
constexpr uint32_t kMostBits = 31;     // two billion slots
constexpr size_t kLine = 64;           // slots are whole cache lines
constexpr size_t kBigBytes = 2u << 20; // one transparent huge page
// Elements a change moves to the new array while one drains: enough to
// empty it long before the new array fills (it starts at most 3/8 full).
constexpr int64_t kMovesPerChange = 8;

template <class T> void publish(T &slot, T value) {
    std::atomic_ref<T>(slot).store(value, std::memory_order_release);
}

void seedOnce() {
    static bool seeded = false;
    if (seeded) return;
    auto *bytes = reinterpret_cast<unsigned char *>(flowSeed);
    size_t got = 0;
    while (got < sizeof(flowSeed)) {
        ssize_t n = getrandom(bytes + got, sizeof(flowSeed) - got, 0);
        if (n <= 0) fatal("error initializing hash seeds");
        got += size_t(n);
    }
    seeded = true;
}

// Large blocks are huge-page aligned and advised, so a table of a million
// flows costs few TLB entries. Slot memory is left as it comes: no slot is
// read before it is written, and its pages are zeroed by the kernel as the
// moves first touch them, not all at once.
unsigned char *allocBlock(size_t bytes) {
    size_t align = bytes > kBigBytes / 2 ? kBigBytes : kLine;
    size_t rounded = (bytes + align - 1) / align * align;
    void *block = std::aligned_alloc(align, rounded);
    if (block == nullptr) fatal("error allocating memory");
    if (align == kBigBytes) madvise(block, rounded, MADV_HUGEPAGE);
    return static_cast<unsigned char *>(block);
}

FlowSlots *newSlots(uint32_t bits, int32_t slotSize) {
    auto *s = static_cast<FlowSlots *>(allocOrDie(sizeof(FlowSlots)));
    s->bits = bits;
    s->slotSize = slotSize;
    s->base = allocBlock(size_t(slotSize) << bits);
    s->ctrl = allocBlock(size_t(1) << bits);
    std::memset(s->ctrl, kFlowEmpty, size_t(1) << bits);
    s->next = nullptr;
    s->used = 0;
    return s;
}

void freeSlots(FlowSlots *s) {
    if (s == nullptr) return;
    std::free(s->base);
    std::free(s->ctrl);
    std::free(s);
}

unsigned char *slotAt(const FlowSlots &s, uint64_t i) { return s.base + i * uint64_t(s.slotSize); }
uint64_t mask(const FlowSlots &s) { return (uint64_t(1) << s.bits) - 1; }
bool holdsElement(uint8_t control) { return control < 0x80; }

void setControl(FlowSlots &s, uint64_t i, uint8_t value) { publish(s.ctrl[i], value); }

uint64_t hashOf(const FlowTable &t, const void *element) {
    uint32_t key[kFlowMaxKeyWords];
    std::memcpy(key, element, 4 * size_t(t.keyWords));
    return flowHashWords(key, t.keyWords);
}

// Slots in use (elements, removed ones not yet empty) at most 5/8 of all:
// probes stay short and every probe meets an empty slot.
bool tooFull(const FlowSlots &s) { return s.used * 8 > (int64_t(5) << s.bits); }
bool tooSparse(const FlowTable &t, const FlowSlots &s) {
    return s.bits > kFirstBits && int64_t(t.count) * 64 < (int64_t(1) << s.bits);
}
// A new array the elements take at most 3/8 of: a table past 5/8 doubles.
uint32_t bitsFor(int64_t count) {
    uint32_t bits = kFirstBits;
    while (bits < kMostBits && count * 8 > (int64_t(3) << bits))
        bits++;
    return bits;
}

// Where a key is in one array, and the first slot from its home an element
// may take (free or empty): a new element goes there, before any empty slot
// a probe for it would stop at.
struct Probe {
    int64_t found = -1, place = -1;
};

Probe probe(const FlowTable &t, const FlowSlots &s, const void *key, uint64_t h) {
    Probe p;
    uint8_t tag = flowTag(h);
    uint64_t i = h >> (64 - s.bits);
    for (uint64_t n = 0; n <= mask(s); n++, i = (i + 1) & mask(s)) {
        uint8_t c = s.ctrl[i];
        if (c == kFlowEmpty || c == kFlowFree) {
            if (p.place < 0) p.place = int64_t(i);
            if (c == kFlowEmpty || p.found >= 0) return p;
        } else if (c == tag && p.found < 0 &&
                   std::memcmp(slotAt(s, i), key, 4 * size_t(t.keyWords)) == 0) {
            p.found = int64_t(i);
            if (p.place >= 0) return p;
        }
    }
    return p;
}

// A removed slot's readers have left: the writer may fill it again. The
// array may have been replaced since; it lives until its own release, which
// comes later.
void markFree(void *slots, uintptr_t index) {
    setControl(*static_cast<FlowSlots *>(slots), index, kFlowFree);
}

// An element moved (old slot, new slot) by the move in progress.
struct Moved {
    uint32_t from, to;
};

template <class T> void append(T *&items, int64_t &count, int64_t &capacity, const T &item) {
    if (count == capacity) {
        capacity = capacity == 0 ? 1024 : 2 * capacity;
        auto *more = static_cast<T *>(std::realloc(items, sizeof(T) * size_t(capacity)));
        if (more == nullptr) fatal("error allocating memory");
        items = more;
    }
    items[count++] = item;
}

} // namespace

// The move in progress: the array draining, the one filling, the next slot
// of the first to look at, what moved where, and the new array's slots
// removed meanwhile (freed only after what packets counted in the old slots
// has been added to the new ones, so that no count lands on another element).
struct FlowMove {
    FlowSlots *from, *to;
    uint64_t next;
    Moved *moved;
    int64_t movedCount, movedCapacity;
    uint64_t *removed;
    int64_t removedCount, removedCapacity;
};

namespace {

struct Fold {
    FlowSlots *from, *to;
    int32_t counters, elemSize;
    Moved *moved;
    int64_t count;
};

// The drained array's readers have left: what they counted in a moved
// element's old slot goes to its new slot, unless it was removed since. A
// slot moved on again by a later move still takes it: that move's own fold,
// which runs after this one, carries it further.
void releaseFold(void *arg, uintptr_t) {
    auto *f = static_cast<Fold *>(arg);
    for (int64_t m = 0; m < f->count; m++) {
        uint8_t c = f->to->ctrl[f->moved[m].to];
        if (!holdsElement(c) && c != kFlowMoved) continue;
        unsigned char *from = slotAt(*f->from, f->moved[m].from);
        unsigned char *to = slotAt(*f->to, f->moved[m].to);
        for (int32_t off = f->counters; off + 8 <= f->elemSize; off += 8) {
            uint64_t late;
            std::memcpy(&late, from + off, 8);
            if (late != 0)
                std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(to + off))
                    .fetch_add(late, std::memory_order_relaxed);
        }
    }
    freeSlots(f->from);
    std::free(f->moved);
    delete f;
}

// The array that takes new elements.
FlowSlots &nowOf(const FlowTable &t) { return t.move != nullptr ? *t.move->to : *t.first; }

void removeAt(FlowTable &t, FlowSlots &s, uint64_t i) {
    setControl(s, i, kFlowGone);
    FlowMove *m = t.move;
    if (m != nullptr && &s == m->from) return; // freed with its array
    if (m != nullptr && &s == m->to) {
        append(m->removed, m->removedCount, m->removedCapacity, i);
        return;
    }
    retire(markFree, &s, i);
}

// The drained array leaves: the new one becomes the first, then the old
// one's fold and the frees of the new array's removed slots are queued, in
// that order. Readers that began with the old array still follow its link.
void finishMove(FlowTable &t) {
    FlowMove *m = t.move;
    publish(t.first, m->to);
    auto *fold =
        new (std::nothrow) Fold{m->from, m->to, t.counters, t.elemSize, m->moved, m->movedCount};
    if (fold == nullptr) fatal("error allocating memory");
    retire(releaseFold, fold);
    for (int64_t r = 0; r < m->removedCount; r++)
        retire(markFree, m->to, m->removed[r]);
    std::free(m->removed);
    delete m;
    t.move = nullptr;
}

// Moves up to `elements` elements of the draining array (looking at a
// bounded number of its slots), and finishes the move when it is empty.
void moveSome(FlowTable &t, int64_t elements) {
    FlowMove *m = t.move;
    if (m == nullptr) return;
    FlowSlots &from = *m->from, &to = *m->to;
    uint64_t end = mask(from) + 1, look = uint64_t(elements) * 64;
    for (; m->next < end && elements > 0 && look > 0; m->next++, look--) {
        uint64_t i = m->next;
        uint8_t c = from.ctrl[i];
        if (!holdsElement(c)) continue;
        unsigned char *src = slotAt(from, i);
        uint64_t j = uint64_t(probe(t, to, src, hashOf(t, src)).place);
        unsigned char *dst = slotAt(to, j);
        if (to.ctrl[j] == kFlowEmpty) to.used++;
        // The key and the fields before the counters: packets only read them.
        std::memcpy(dst, src, size_t(t.counters));
        for (int32_t off = t.counters; off + 8 <= t.elemSize; off += 8) {
            uint64_t v = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(src + off))
                             .exchange(0, std::memory_order_relaxed);
            std::memcpy(dst + off, &v, 8);
        }
        setControl(to, j, c);
        setControl(from, i, kFlowMoved);
        append(m->moved, m->movedCount, m->movedCapacity, Moved{uint32_t(i), uint32_t(j)});
        elements--;
    }
    if (m->next == end) finishMove(t);
}

void finishAll(FlowTable &t) {
    while (t.move != nullptr)
        moveSome(t, int64_t(1) << 40);
}

// A new array of 2^bits slots linked behind the current one, which drains
// into it; the link is published before anything moves.
void startMove(FlowTable &t, uint32_t bits) {
    finishAll(t);
    FlowSlots *from = t.first;
    auto *m = new (std::nothrow)
        FlowMove{from, newSlots(bits, from->slotSize), 0, nullptr, 0, 0, nullptr, 0, 0};
    if (m == nullptr) fatal("error allocating memory");
    t.move = m;
    publish(from->next, m->to);
}

// Where a key is (array and slot), over both arrays, and the place for a new
// element in the array that takes them.
struct Where {
    FlowSlots *in = nullptr;
    int64_t at = -1, place = -1;
};

Where locate(const FlowTable &t, const void *key, uint64_t h) {
    Where w;
    if (t.move != nullptr) {
        int64_t i = probe(t, *t.move->from, key, h).found;
        if (i >= 0) w.in = t.move->from, w.at = i;
    }
    FlowSlots &now = nowOf(t);
    Probe p = probe(t, now, key, h);
    if (w.in == nullptr && p.found >= 0) w.in = &now, w.at = p.found;
    w.place = p.place;
    return w;
}

void releaseTable(void *table, uintptr_t) {
    auto *t = static_cast<FlowTable *>(table);
    if (t->move != nullptr) {
        freeSlots(t->move->to);
        std::free(t->move->moved);
        std::free(t->move->removed);
        delete t->move;
    }
    freeSlots(t->first);
    delete t;
}

FlowTable &tableOf(flow_table &t) { return *static_cast<FlowTable *>(t.impl); }

// The table's count and the handle's copy (the handle's record may be read by anyone).
void setCount(FlowTable &table, flow_table &t, int32_t count) {
    std::atomic_ref<int32_t>(table.count).store(count, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(t.count).store(count, std::memory_order_relaxed);
}

void walkArray(const FlowSlots *s, table_walk_cb callback, int32_t arg) {
    for (uint64_t i = 0; i <= mask(*s); i++) {
        if (holdsElement(flowLoad(s->ctrl[i]))) callback(slotAt(*s, i), arg);
    }
}

} // namespace

void flowCreate(flow_table &t, int32_t elemSize, int32_t keyWords, int32_t counters) {
    if (t.impl != nullptr) return;
    if (keyWords < 1 || keyWords > kFlowMaxKeyWords || elemSize < 4 * keyWords ||
        counters < 4 * keyWords || counters > elemSize || counters % 8 != 0)
        fatal("flow table with an impossible element");
    seedOnce();
    auto *table = new (std::nothrow) FlowTable{};
    if (table == nullptr) fatal("error allocating memory");
    table->elemSize = elemSize;
    table->keyWords = keyWords;
    table->counters = counters;
    int32_t slotSize = int32_t((size_t(elemSize) + kLine - 1) / kLine * kLine);
    table->first = newSlots(kFirstBits, slotSize);
    t.elemSize = elemSize;
    t.keyWords = keyWords;
    setCount(*table, t, 0);
    publish(t.impl, static_cast<void *>(table));
    reclaimPoll();
}

void *flowAdd(flow_table &t, const void *element) {
    FlowTable &table = tableOf(t);
    reclaimPoll();
    moveSome(table, kMovesPerChange);
    uint64_t h = hashOf(table, element);
    Where w = locate(table, element, h);
    if (w.place < 0) { // not while slots in use stay below 5/8; made sure of anyway
        startMove(table, bitsFor(int64_t(table.count) + 1));
        finishAll(table);
        w = locate(table, element, h);
    }
    FlowSlots &now = nowOf(table);
    uint64_t at = uint64_t(w.place);
    if (now.ctrl[at] == kFlowEmpty) now.used++;
    // No reader looks into a slot whose control byte is not a tag.
    unsigned char *slot = slotAt(now, at);
    std::memcpy(slot, element, size_t(table.elemSize));
    setControl(now, at, flowTag(h));
    if (w.in != nullptr)
        removeAt(table, *w.in, uint64_t(w.at));
    else
        setCount(table, t, table.count + 1);
    if (tooFull(now)) startMove(table, bitsFor(table.count));
    return slot;
}

void flowDel(flow_table &t, const void *key) {
    if (t.impl == nullptr) return;
    FlowTable &table = tableOf(t);
    reclaimPoll();
    moveSome(table, kMovesPerChange);
    Where w = locate(table, key, hashOf(table, key));
    if (w.in == nullptr) return;
    removeAt(table, *w.in, uint64_t(w.at));
    setCount(table, t, table.count - 1);
    if (table.move == nullptr && tooSparse(table, *table.first))
        startMove(table, bitsFor(table.count));
}

void flowRetire(flow_table &t) {
    void *table = t.impl;
    if (table == nullptr) return;
    publish(t.impl, static_cast<void *>(nullptr));
    std::atomic_ref<int32_t>(t.count).store(0, std::memory_order_relaxed);
    // Retired after every removed slot and drained array of the table: those go first.
    retire(releaseTable, table);
}

void flowWalk(const flow_table &t, table_walk_cb callback, int32_t arg) {
    auto *table = static_cast<FlowTable *>(flowLoad(t.impl));
    if (table == nullptr) return;
    // Draining first: an element that moves during the walk is seen in one
    // array or in both, never in neither.
    for (FlowSlots *s = flowLoad(table->first); s != nullptr; s = flowLoad(s->next))
        walkArray(s, callback, arg);
}

} // namespace vantl

using namespace vantl;

extern "C" {

void flowt_init(flow_table *table, int32_t elemSize, int32_t keyWords, int32_t counters) {
    flowCreate(*table, elemSize, keyWords, counters);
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
    return flowFindHashed(*t, static_cast<const uint32_t *>(key), t->keyWords, hashOf(*t, key));
}

} // extern "C"
