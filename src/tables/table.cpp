// Sorted table: one writer (the command thread), lock-free readers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/fatal.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

constexpr useconds_t kTableGraceUs = 10000; // readers finish with an array within 10 ms

// Stores shared with readers: release so that what was written before
// (array contents, moved elements) is visible to a reader that acquires.
void publishElems(sorted_table *t, void *elems) {
    std::atomic_ref<void *>(t->elems).store(elems, std::memory_order_release);
}
void publishCount(sorted_table *t, int32_t count) {
    std::atomic_ref<int32_t>(t->count).store(count, std::memory_order_release);
}
void publishCapacity(sorted_table *t, int32_t capacity) {
    std::atomic_ref<int32_t>(t->capacity).store(capacity, std::memory_order_relaxed);
}
unsigned char *elemAt(sorted_table *t, int32_t i) {
    return static_cast<unsigned char *>(t->elems) + size_t(i) * size_t(t->elemSize);
}

// The accesses that overlap readers, as the design accepts, each kept out of
// line so that the race checker's suppressions can name it. Insert and delete
// move elements by one slot; a known key is overwritten in place.
[[gnu::noinline]] void tableMoveElements(unsigned char *to, const unsigned char *from, size_t n) {
    std::memmove(to, from, n);
}
[[gnu::noinline]] void tableOverwriteElement(unsigned char *slot, const void *element, size_t n) {
    std::memcpy(slot, element, n);
}
// A resize copies elements whose counters packet threads keep incrementing;
// an increment that lands in the old array after the copy is lost, as
// statistics may be.
[[gnu::noinline]] void tableCopyElements(void *to, const void *from, size_t n) {
    std::memcpy(to, from, n);
}
// Frees an array no longer published once every reader is done with it; the
// grace period is time, not synchronisation the race checker could see.
[[gnu::noinline]] void tableRetireArray(void *old) {
    usleep(kTableGraceUs);
    std::free(old);
}

} // namespace

extern "C" {

void table_init(sorted_table *table, int32_t elemSize, int32_t keyWords) {
    table->elemSize = elemSize;
    table->keyWords = keyWords;
    void *elems = callocOrDie(1, size_t(elemSize > 0 ? elemSize : 1));
    publishCount(table, 0);
    publishCapacity(table, 1);
    publishElems(table, elems);
}

void table_deinit(sorted_table *table) {
    void *old = table->elems;
    table->elemSize = 0;
    table->keyWords = 0;
    publishCount(table, 0);
    publishElems(table, nullptr);
    std::free(old);
}

int table_find(sorted_table *table, const void *key) {
    return tableSearch(tableElems(*table), tableCount(*table), table->elemSize, table->keyWords,
                       static_cast<const int32_t *>(key));
}

void table_resize(sorted_table *table, int32_t needed) {
    int32_t capacity = table->capacity;
    if (!(needed > capacity || needed + 512 < capacity)) return;
    int32_t newCapacity = needed + 256;
    void *fresh = callocOrDie(size_t(newCapacity), size_t(table->elemSize));
    void *old = table->elems;
    tableCopyElements(fresh, old, size_t(table->count) * size_t(table->elemSize));
    publishElems(table, fresh);
    publishCapacity(table, newCapacity);
    tableRetireArray(old);
}

void *table_add(sorted_table *table, const void *element) {
    int32_t i = table_find(table, element);
    if (i >= 0) {
        unsigned char *slot = elemAt(table, i);
        tableOverwriteElement(slot, element, size_t(table->elemSize));
        return slot;
    }
    int32_t at = ~i;
    table_resize(table, table->count + 1);
    unsigned char *slot = elemAt(table, at);
    tableMoveElements(slot + table->elemSize, slot,
                      size_t(table->count - at) * size_t(table->elemSize));
    publishCount(table, table->count + 1);
    tableOverwriteElement(slot, element, size_t(table->elemSize));
    return slot;
}

void table_del(sorted_table *table, const void *key) {
    int32_t i = table_find(table, key);
    if (i < 0) return;
    unsigned char *slot = elemAt(table, i);
    tableMoveElements(slot, slot + table->elemSize,
                      size_t(table->count - i - 1) * size_t(table->elemSize));
    publishCount(table, table->count - 1);
    table_resize(table, table->count);
}

void table_walk(sorted_table *table, table_walk_cb callback, int32_t arg) {
    // count and elems are read again for every element: the walk may run
    // while the writer changes the table.
    for (int32_t i = 0; i < tableCount(*table); i++) {
        unsigned char *elems = tableElems(*table);
        if (elems == nullptr) return;
        callback(elems + size_t(i) * size_t(table->elemSize), arg);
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

// The same lookup as the packet path's: one load of count and array.
void *hasht_find(sorted_table *table, const void *key) { return find<unsigned char>(*table, key); }

void *hasht_addinited(sorted_table *table, const void *element, sorted_table *subtable,
                      int32_t elemSize, int32_t keyWords) {
    void *found = hasht_find(table, element);
    if (found != nullptr) return found;
    table_init(subtable, elemSize, keyWords);
    return table_add(table, element);
}

} // extern "C"
