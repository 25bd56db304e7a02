// Sorted table: one writer (the command thread), lock-free readers.
//
// A published element array is never changed in length or order: an insert
// or delete builds a new array, publishes it whole and retires the old one,
// which is freed once every reader has left it (runtime/reclaim.h). So a
// reader never sees an element half moved or a neighbour in its place, and
// the count it uses is the one stored with the array it searches.
//
// Packet threads keep counting in the old array until they leave it. When
// the old array is freed, what they added since the copy (every word that
// differs from the snapshot taken with the copy) is added to the same
// element of the array that replaced it, so no increment is lost.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tables/lookup.h"
#include "tables/table.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

void *newArray(int32_t slots, int32_t elemSize, int32_t count) {
    size_t n = size_t(slots > 0 ? slots : 1) * size_t(elemSize > 0 ? elemSize : 1);
    auto *block = static_cast<unsigned char *>(callocOrDie(1, sizeof(TableArrayHeader) + n));
    auto *h = reinterpret_cast<TableArrayHeader *>(block);
    h->count = count;
    h->slots = slots;
    return block + sizeof(TableArrayHeader);
}
void freeArray(void *elems) {
    if (elems != nullptr) std::free(arrayHeader(elems));
}

void publishElems(sorted_table *t, void *elems) {
    std::atomic_ref<void *>(t->elems).store(elems, std::memory_order_release);
}
void publishCount(sorted_table *t, int32_t count) {
    std::atomic_ref<int32_t>(t->count).store(count, std::memory_order_release);
}
void publishCapacity(sorted_table *t, int32_t capacity) {
    std::atomic_ref<int32_t>(t->capacity).store(capacity, std::memory_order_relaxed);
}

// Copies elements that packet threads may be counting in: a word read torn
// is repaired by the fold, which compares against the very bytes copied.
[[gnu::noinline]] void tableCopyElements(void *to, const void *from, size_t n) {
    std::memcpy(to, from, n);
}
// A known key is overwritten in place; its key words stay as they are.
[[gnu::noinline]] void tableOverwriteElement(unsigned char *slot, const void *element, size_t from,
                                             size_t n) {
    std::memcpy(slot + from, static_cast<const unsigned char *>(element) + from, n - from);
}

// A replaced array waiting for its readers, and where its counts go.
struct Fold {
    unsigned char *old;      // the replaced array
    unsigned char *snapshot; // its elements as copied into the successor
    unsigned char *next;     // the successor, or null once it is gone
    int32_t count, elemSize;
    int32_t changedAt; // index inserted (successor) or removed (old); -1 none
    bool inserted;
    Fold *prevLive, *nextLive;
};
Fold *liveFolds; // writer-only list, for table_deinit

void unlinkFold(Fold *f) {
    if (f->prevLive != nullptr)
        f->prevLive->nextLive = f->nextLive;
    else
        liveFolds = f->nextLive;
    if (f->nextLive != nullptr) f->nextLive->prevLive = f->prevLive;
}

// Adds what readers counted in `f->old` after the copy to the successor.
void foldWords(unsigned char *to, const unsigned char *now, const unsigned char *then, size_t n) {
    bool wide = (reinterpret_cast<uintptr_t>(to) | reinterpret_cast<uintptr_t>(now) |
                 reinterpret_cast<uintptr_t>(then) | n) %
                    8 ==
                0;
    if (wide) {
        for (size_t i = 0; i < n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, now + i, 8);
            std::memcpy(&b, then + i, 8);
            if (a != b)
                std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(to + i))
                    .fetch_add(a - b, std::memory_order_relaxed);
        }
        return;
    }
    if (n % 4 != 0 || reinterpret_cast<uintptr_t>(to) % 4 != 0) return;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t a, b;
        std::memcpy(&a, now + i, 4);
        std::memcpy(&b, then + i, 4);
        if (a != b)
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(to + i))
                .fetch_add(a - b, std::memory_order_relaxed);
    }
}

void releaseFold(void *arg, uintptr_t) {
    auto *f = static_cast<Fold *>(arg);
    if (f->next != nullptr && f->count > 0 &&
        std::memcmp(f->old, f->snapshot, size_t(f->count) * size_t(f->elemSize)) != 0) {
        size_t size = size_t(f->elemSize);
        for (int32_t i = 0; i < f->count; i++) {
            int32_t j = i;
            if (f->changedAt >= 0) {
                if (f->inserted && i >= f->changedAt) j = i + 1;
                if (!f->inserted) {
                    if (i == f->changedAt) continue; // removed: its counts go with it
                    if (i > f->changedAt) j = i - 1;
                }
            }
            foldWords(f->next + size_t(j) * size, f->old + size_t(i) * size,
                      f->snapshot + size_t(i) * size, size);
        }
    }
    unlinkFold(f);
    freeArray(f->old);
    std::free(f->snapshot);
    delete f;
}

// Publishes `fresh` (holding `count` elements) in place of the table's array.
void replaceArray(sorted_table *t, unsigned char *fresh, int32_t count, int32_t changedAt,
                  bool inserted) {
    auto *old = static_cast<unsigned char *>(t->elems);
    int32_t oldCount = arrayHeader(old)->count;
    size_t bytes = size_t(oldCount) * size_t(t->elemSize);
    auto *f = new Fold{old,       nullptr,  fresh,   oldCount, t->elemSize,
                       changedAt, inserted, nullptr, liveFolds};
    if (bytes > 0) {
        // The snapshot is the successor's own copy of each element.
        f->snapshot = static_cast<unsigned char *>(allocOrDie(bytes));
        for (int32_t i = 0; i < oldCount; i++) {
            int32_t j = i;
            if (inserted && i >= changedAt) j = i + 1;
            if (!inserted && i == changedAt) { // removed: never folded
                tableCopyElements(f->snapshot + size_t(i) * size_t(t->elemSize),
                                  old + size_t(i) * size_t(t->elemSize), size_t(t->elemSize));
                continue;
            }
            if (!inserted && i > changedAt) j = i - 1;
            std::memcpy(f->snapshot + size_t(i) * size_t(t->elemSize),
                        fresh + size_t(j) * size_t(t->elemSize), size_t(t->elemSize));
        }
    }
    if (liveFolds != nullptr) liveFolds->prevLive = f;
    liveFolds = f;
    publishElems(t, fresh);
    publishCount(t, count);
    retire(releaseFold, f);
}

} // namespace

namespace vantl {

void retireTableArray(void *elems) {
    if (elems == nullptr) return;
    // No successor: the counts of a list that goes away go with it.
    auto *f = new Fold{
        static_cast<unsigned char *>(elems), nullptr, nullptr, 0, 0, -1, false, nullptr, liveFolds};
    if (liveFolds != nullptr) liveFolds->prevLive = f;
    liveFolds = f;
    retire(releaseFold, f);
}

} // namespace vantl

extern "C" {

void table_init(sorted_table *table, int32_t elemSize, int32_t keyWords) {
    table->elemSize = elemSize;
    table->keyWords = keyWords;
    void *elems = newArray(1, elemSize, 0);
    publishCount(table, 0);
    publishCapacity(table, 1);
    publishElems(table, elems);
    reclaimPoll();
}

void table_deinit(sorted_table *table) {
    void *old = table->elems;
    table->elemSize = 0;
    table->keyWords = 0;
    publishCount(table, 0);
    publishElems(table, nullptr);
    // Folds from older arrays of this table have nowhere to go now.
    for (Fold *f = liveFolds; f != nullptr; f = f->nextLive)
        if (f->next == old) f->next = nullptr;
    freeArray(old);
}

int table_find(sorted_table *table, const void *key) {
    TableView v = tableView(*table);
    return tableSearch(v.elems, v.count, table->elemSize, table->keyWords,
                       static_cast<const int32_t *>(key));
}

// The capacity steps: grow to needed + 256 when needed exceeds the capacity,
// shrink to needed + 256 when more than 512 slots would stay unused. Each
// change publishes an array of exactly the elements in use, so this is the
// bookkeeping callers see in `capacity`; no change waits for anything.
void table_resize(sorted_table *table, int32_t needed) {
    int32_t capacity = table->capacity;
    if (!(needed > capacity || needed + 512 < capacity)) return;
    publishCapacity(table, needed + 256);
}

void *table_add(sorted_table *table, const void *element) {
    int32_t i = table_find(table, element);
    size_t size = size_t(table->elemSize);
    if (i >= 0) {
        unsigned char *slot = static_cast<unsigned char *>(table->elems) + size_t(i) * size;
        size_t keyBytes = std::min(size, size_t(std::max(table->keyWords, 1)) * 4);
        tableOverwriteElement(slot, element, keyBytes, size);
        reclaimPoll();
        return slot;
    }
    int32_t at = ~i;
    int32_t n = table->count;
    table_resize(table, n + 1);
    auto *old = static_cast<unsigned char *>(table->elems);
    auto *fresh = static_cast<unsigned char *>(newArray(n + 1, table->elemSize, n + 1));
    tableCopyElements(fresh, old, size_t(at) * size);
    std::memcpy(fresh + size_t(at) * size, element, size);
    tableCopyElements(fresh + size_t(at + 1) * size, old + size_t(at) * size,
                      size_t(n - at) * size);
    replaceArray(table, fresh, n + 1, at, true);
    return fresh + size_t(at) * size;
}

void table_del(sorted_table *table, const void *key) {
    int32_t i = table_find(table, key);
    if (i < 0) return;
    int32_t n = table->count;
    size_t size = size_t(table->elemSize);
    auto *old = static_cast<unsigned char *>(table->elems);
    auto *fresh = static_cast<unsigned char *>(newArray(n - 1, table->elemSize, n - 1));
    tableCopyElements(fresh, old, size_t(i) * size);
    tableCopyElements(fresh + size_t(i) * size, old + size_t(i + 1) * size,
                      size_t(n - i - 1) * size);
    replaceArray(table, fresh, n - 1, i, false);
    table_resize(table, n - 1);
}

void table_walk(sorted_table *table, table_walk_cb callback, int32_t arg) {
    // The array is looked at again for every element: the walk may run while
    // the writer changes the table (or the callback changes it), and the
    // index stays inside the array it is used with.
    for (int32_t i = 0;; i++) {
        TableView v = tableView(*table);
        if (i >= v.count) return;
        callback(v.elems + size_t(i) * size_t(table->elemSize), arg);
    }
}

void hasht_init(sorted_table *table, int32_t elemSize, int32_t keyWords) {
    table_init(table, elemSize, keyWords);
}
void hasht_deinit(sorted_table *table) { table_deinit(table); }
void *hasht_add(sorted_table *table, const void *element) { return table_add(table, element); }
void hasht_del(sorted_table *table, const void *key) { table_del(table, key); }
void hasht_walk(sorted_table *table, table_walk_cb callback, int32_t arg) {
    table_walk(table, callback, arg);
}

// The same lookup as the packet path's: one load of the array.
void *hasht_find(sorted_table *table, const void *key) { return find<unsigned char>(*table, key); }

void *hasht_addinited(sorted_table *table, const void *element, sorted_table *subtable,
                      int32_t elemSize, int32_t keyWords) {
    void *found = hasht_find(table, element);
    if (found != nullptr) return found;
    table_init(subtable, elemSize, keyWords);
    return table_add(table, element);
}

} // extern "C"
