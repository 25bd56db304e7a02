// Sorted table: one writer (the command thread), lock-free readers.
//
// A table's root is a flat array of its elements, or above kFlatMax elements
// a directory of chunks (each a flat array of consecutive elements, the
// directory holding each chunk's first key and position). A published block
// is never changed in length or order: an insert or delete builds the blocks
// it changes (the flat array, or one chunk, split or merged with its
// neighbour where it grows or shrinks past its bounds, and the directory),
// publishes the new root whole and retires what it replaced, which is freed
// once every reader has left it (runtime/reclaim.h). So a reader never sees
// an element half moved or a neighbour in its place, the counts it uses are
// the ones stored with the blocks it reads, and a change of a large table
// copies one chunk and the directory, not the whole table.
//
// A flat root whose keys are one word and lie close together also carries a
// direct index from key to position (ports, VRFs, neighbours), so the packet
// path finds such records without a search.
//
// Packet threads keep counting in a replaced block until they leave it. When
// it is freed, what they added since the copy (every word that differs from
// the snapshot taken with the copy) is added to the same element of the root
// that replaced it, so no increment is lost.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tables/lookup.h"
#include "tables/table.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

// A flat root holds up to kFlatMax elements; a directory that shrinks below
// kFlatMin becomes flat again (the gap keeps a table at the boundary from
// converting on every change).
constexpr int32_t kFlatMax = 1024;
constexpr int32_t kFlatMin = 512;
// A change copies one chunk (and a snapshot of it) and the directory, so
// the chunks grow with the table: about 16 * sqrt(n) bytes of elements
// (16 KB at a million), within these counts. A chunk shrinking below a
// quarter of its maximum merges with a neighbour or evens out with it.
constexpr double kChunkBytesPerRoot = 16;
constexpr size_t kChunkBytesLeast = 1024, kChunkBytesMost = 16384;
constexpr int32_t kChunkLeast = 16, kChunkMost = 1024;
// The direct index covers at most this many keys per element (plus a base),
// so sparse keys fall back to the search.
constexpr int64_t kIndexSpread = 4, kIndexBase = 256;

int32_t keyWordsOf(const sorted_table *t) { return t->keyWords < 1 ? 1 : t->keyWords; }
int32_t chunkMost(const sorted_table *t) {
    auto bytes = size_t(kChunkBytesPerRoot * std::sqrt(double(t->count > 0 ? t->count : 0)));
    bytes = std::clamp(bytes, kChunkBytesLeast, kChunkBytesMost);
    size_t n = bytes / size_t(t->elemSize > 0 ? t->elemSize : 1);
    return int32_t(std::clamp<size_t>(n, kChunkLeast, kChunkMost));
}

// Bytes in front of a block's header for a direct index of `span` entries,
// a multiple of 16: the elements stay as aligned as the allocation (their
// counters are atomic words that must not cross a cache line).
size_t indexBytes(int32_t span) { return (sizeof(uint32_t) * size_t(span) + 15) & ~size_t(15); }

// A block of `slots` elements behind its header, `extra` bytes behind them
// and a direct index of `span` entries in front of the header.
unsigned char *newBlock(int32_t slots, int32_t elemSize, int32_t count, size_t extra,
                        int32_t span = 0) {
    size_t n = size_t(slots > 0 ? slots : 1) * size_t(elemSize > 0 ? elemSize : 1) + extra;
    size_t front = indexBytes(span);
    auto *block = static_cast<unsigned char *>(allocOrDie(front + sizeof(TableArrayHeader) + n));
    auto *h = reinterpret_cast<TableArrayHeader *>(block + front);
    *h = TableArrayHeader{nullptr, nullptr, count, slots, 0, span};
    return block + front + sizeof(TableArrayHeader);
}
void freeBlock(unsigned char *b) {
    if (b == nullptr) return;
    TableArrayHeader *h = arrayHeader(b);
    if (h->aux != nullptr) h->derived->release(h->aux);
    std::free(reinterpret_cast<unsigned char *>(h) - indexBytes(h->indexSpan));
}
// A root and, for a directory, every chunk it names.
void freeRoot(unsigned char *root) {
    if (root == nullptr) return;
    if (isDirectory(root)) {
        for (int32_t c = 0; c < chunkCount(root); c++)
            freeBlock(chunkRefs(root)[c].elems);
    }
    freeBlock(root);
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

int32_t firstWord(const unsigned char *element) {
    int32_t w;
    std::memcpy(&w, element, 4);
    return w;
}

// The content of a new block: runs of elements taken from live blocks, and
// the element being inserted.
struct Piece {
    const unsigned char *from;
    int32_t count;
};
using Pieces = std::vector<Piece>;

int32_t piecesCount(const Pieces &p) {
    int32_t n = 0;
    for (const Piece &x : p)
        n += x.count;
    return n;
}
void copyPieces(unsigned char *to, const Pieces &pieces, size_t size) {
    for (const Piece &p : pieces) {
        tableCopyElements(to, p.from, size_t(p.count) * size);
        to += size_t(p.count) * size;
    }
}

// A flat root of the pieces, with its direct index where the keys allow one.
unsigned char *newFlat(const sorted_table *t, const Pieces &pieces) {
    size_t size = size_t(t->elemSize);
    int32_t n = piecesCount(pieces);
    int64_t span = 0, lo = 0;
    if (t->keyWords <= 1 && n >= 1 && size >= 4) {
        const Piece *first = nullptr, *last = nullptr;
        for (const Piece &p : pieces) {
            if (p.count == 0) continue;
            if (first == nullptr) first = &p;
            last = &p;
        }
        lo = firstWord(first->from);
        span = int64_t(firstWord(last->from + size_t(last->count - 1) * size)) - lo + 1;
        if (span > kIndexSpread * n + kIndexBase) span = 0;
    }
    unsigned char *block = newBlock(n, t->elemSize, n, 0, int32_t(span));
    copyPieces(block, pieces, size);
    if (span > 0) {
        arrayHeader(block)->indexLo = int32_t(lo);
        auto *index = const_cast<uint32_t *>(directIndex(block));
        std::memset(index, 0, size_t(span) * sizeof(uint32_t));
        for (int32_t i = 0; i < n; i++)
            index[firstWord(block + size_t(i) * size) - lo] = uint32_t(size_t(i) * size + 1);
    }
    return block;
}

// A chunk (a flat block without an index) of the pieces.
ChunkRef newChunk(const sorted_table *t, const Pieces &pieces) {
    int32_t n = piecesCount(pieces);
    unsigned char *block = newBlock(n, t->elemSize, n, 0);
    copyPieces(block, pieces, size_t(t->elemSize));
    return {block, 0, n};
}

// A directory of the chunks of `old` (a directory, or null for none) in
// front of `first` and from `last` on, with `middle` between them.
unsigned char *newDirectory(const sorted_table *t, const unsigned char *old, int32_t first,
                            int32_t last, const std::vector<ChunkRef> &middle) {
    int32_t words = keyWordsOf(t);
    int32_t tail = old != nullptr ? chunkCount(old) - last : 0;
    auto n = first + int32_t(middle.size()) + tail;
    size_t bytes = sizeof(ChunkRef) * size_t(n) + 4 * size_t(words) * size_t(n);
    unsigned char *dir = newBlock(0, 1, 0, bytes);
    auto *h = arrayHeader(dir);
    h->slots = -n;
    auto *refs = reinterpret_cast<ChunkRef *>(dir);
    auto *keys = const_cast<int32_t *>(chunkFirstKey(dir, 0, words));
    size_t keyBytes = 4 * size_t(words);
    if (first > 0) {
        std::memcpy(refs, chunkRefs(old), sizeof(ChunkRef) * size_t(first));
        std::memcpy(keys, chunkFirstKey(old, 0, words), keyBytes * size_t(first));
    }
    int32_t before = first > 0 ? refs[first - 1].before + refs[first - 1].count : 0;
    int32_t c = first;
    for (const ChunkRef &m : middle) {
        refs[c] = {m.elems, before, m.count};
        std::memcpy(keys + size_t(c) * size_t(words), m.elems, keyBytes);
        before += m.count;
        c++;
    }
    if (tail > 0) {
        const ChunkRef *from = chunkRefs(old) + last;
        int32_t shift = before - from[0].before;
        for (int32_t k = 0; k < tail; k++)
            refs[c + k] = {from[k].elems, from[k].before + shift, from[k].count};
        std::memcpy(keys + size_t(c) * size_t(words), chunkFirstKey(old, last, words),
                    keyBytes * size_t(tail));
        before = refs[n - 1].before + refs[n - 1].count;
    }
    h->count = before;
    return dir;
}

// Chunks of the pieces of at most `most` elements each, split evenly.
void splitIntoChunks(const sorted_table *t, const Pieces &pieces, std::vector<ChunkRef> &out) {
    int32_t n = piecesCount(pieces);
    int32_t most = chunkMost(t);
    int32_t chunks = (n + most - 1) / most;
    size_t size = size_t(t->elemSize);
    size_t piece = 0;
    int32_t used = 0; // of pieces[piece]
    for (int32_t c = 0; c < chunks; c++) {
        int32_t want = n / chunks + (c < n % chunks ? 1 : 0);
        Pieces part;
        while (want > 0) {
            const Piece &p = pieces[piece];
            int32_t take = std::min(want, p.count - used);
            if (take > 0) part.push_back({p.from + size_t(used) * size, take});
            want -= take;
            used += take;
            if (used == p.count) {
                piece++;
                used = 0;
            }
        }
        out.push_back(newChunk(t, part));
    }
}

// ---- counter folds ---------------------------------------------------------

// A replaced block waiting for its readers, and where its counts go.
struct Fold {
    const sorted_table *owner;
    unsigned char *old;      // the replaced block (a flat root or a chunk)
    unsigned char *snapshot; // its elements as copied into the successor
    unsigned char *next;     // the root published with the change, or null once it is gone
    int32_t count, elemSize;
    int32_t base;      // table index of old's first element
    int32_t changedAt; // table index inserted (in the successor) or removed (in old); -1 none
    bool inserted;
    Fold *prevLive, *nextLive;
};
Fold *liveFolds; // writer-only list, for table_deinit

void linkFold(Fold *f) {
    f->prevLive = nullptr;
    f->nextLive = liveFolds;
    if (liveFolds != nullptr) liveFolds->prevLive = f;
    liveFolds = f;
}
void unlinkFold(Fold *f) {
    if (f->prevLive != nullptr)
        f->prevLive->nextLive = f->nextLive;
    else
        liveFolds = f->nextLive;
    if (f->nextLive != nullptr) f->nextLive->prevLive = f->prevLive;
}

// Elements of a root by index, for runs of mostly consecutive indices: the
// chunk of the last one is kept.
class RootCursor {
  public:
    RootCursor(unsigned char *root, int32_t elemSize) : root_(root), size_(size_t(elemSize)) {}
    unsigned char *at(int32_t j) {
        if (!isDirectory(root_)) return root_ + size_t(j) * size_;
        if (chunk_ == nullptr || j < chunk_->before || j >= chunk_->before + chunk_->count)
            chunk_ = &chunkRefs(root_)[chunkOfIndex(root_, j)];
        return chunk_->elems + size_t(j - chunk_->before) * size_;
    }

  private:
    unsigned char *root_;
    size_t size_;
    const ChunkRef *chunk_ = nullptr;
};

// Where element i of the old block is in the successor; -1 when it was removed.
int32_t movedTo(const Fold *f, int32_t i) {
    int32_t g = f->base + i;
    if (f->changedAt < 0) return g;
    if (f->inserted) return g >= f->changedAt ? g + 1 : g;
    if (g == f->changedAt) return -1;
    return g > f->changedAt ? g - 1 : g;
}

// Adds what readers counted in an old element after the copy to its successor.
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

// Runs after the grace period. The successor root is still there: it was
// published with this change and is retired, if at all, by a later one,
// whose releases come after this one.
void releaseFold(void *arg, uintptr_t) {
    auto *f = static_cast<Fold *>(arg);
    size_t size = size_t(f->elemSize);
    if (f->next != nullptr && f->count > 0 &&
        std::memcmp(f->old, f->snapshot, size_t(f->count) * size) != 0) {
        RootCursor successor(f->next, f->elemSize);
        for (int32_t i = 0; i < f->count; i++) {
            const unsigned char *now = f->old + size_t(i) * size;
            const unsigned char *then = f->snapshot + size_t(i) * size;
            if (std::memcmp(now, then, size) == 0) continue;
            int32_t j = movedTo(f, i);
            if (j < 0) continue; // removed: its counts go with it
            foldWords(successor.at(j), now, then, size);
        }
    }
    unlinkFold(f);
    freeBlock(f->old);
    std::free(f->snapshot);
    delete f;
}

// The fold of `old` (a block of the table's root before this change,
// holding table elements from index `base` on) into `next`, the root the
// change publishes. Its snapshot is taken before `next` is published: no
// reader counts in `next` yet.
Fold *foldOf(sorted_table *t, unsigned char *old, int32_t base, unsigned char *next,
             int32_t changedAt, bool inserted) {
    int32_t n = arrayHeader(old)->count;
    size_t size = size_t(t->elemSize);
    auto *f = new Fold{t,    old,       nullptr,  next,    n,      t->elemSize,
                       base, changedAt, inserted, nullptr, nullptr};
    if (n > 0) {
        // The snapshot is the successor's own copy of each element.
        f->snapshot = static_cast<unsigned char *>(allocOrDie(size_t(n) * size));
        RootCursor successor(next, t->elemSize);
        for (int32_t i = 0; i < n;) {
            int32_t j = movedTo(f, i);
            if (j < 0) { // removed: never folded (copied while readers may count in it)
                tableCopyElements(f->snapshot + size_t(i) * size, old + size_t(i) * size, size);
                i++;
                continue;
            }
            // A run of elements that stay consecutive inside one successor block.
            unsigned char *to = successor.at(j);
            int32_t run = 1;
            while (i + run < n && movedTo(f, i + run) == j + run &&
                   successor.at(j + run) == to + size_t(run) * size)
                run++;
            std::memcpy(f->snapshot + size_t(i) * size, to, size_t(run) * size);
            i += run;
        }
    }
    return f;
}
using Folds = std::vector<Fold *>;

void retireDirectory(unsigned char *dir) {
    retire([](void *d, uintptr_t) { freeBlock(static_cast<unsigned char *>(d)); }, dir);
}

// A new root carries what the table derives from its roots, built before it is published.
void deriveRoot(const sorted_table *t, const unsigned char *old, unsigned char *root) {
    const TableDerived *d = arrayHeader(old)->derived;
    if (d == nullptr) return;
    arrayHeader(root)->derived = d;
    arrayHeader(root)->aux = d->build(*t, root);
}

// After an overwrite in place: the root's derived structure is built again
// and replaces the old one, which goes once its readers have left it.
void rederive(const sorted_table *t, unsigned char *root) {
    TableArrayHeader *h = arrayHeader(root);
    if (h->derived == nullptr) return;
    void *old = h->aux;
    std::atomic_ref<void *>(h->aux).store(h->derived->build(*t, root), std::memory_order_release);
    if (old == nullptr) return;
    struct Retired {
        const TableDerived *d;
        void *aux;
    };
    retire(
        [](void *r, uintptr_t) {
            auto *x = static_cast<Retired *>(r);
            x->d->release(x->aux);
            delete x;
        },
        new Retired{h->derived, old});
}

// Publishes a new root (its blocks complete, its folds' snapshots taken),
// then retires the blocks it replaces and the old directory, if any.
void publishRoot(sorted_table *t, unsigned char *root, const Folds &folds,
                 unsigned char *oldDirectory) {
    publishElems(t, root);
    publishCount(t, arrayHeader(root)->count);
    for (Fold *f : folds) {
        linkFold(f);
        retire(releaseFold, f);
    }
    if (oldDirectory != nullptr) retireDirectory(oldDirectory);
}

// Folds of every block of a root the change replaces whole (a flat root, or
// a directory's chunks).
Folds wholeRootFolds(sorted_table *t, unsigned char *old, unsigned char *next, int32_t changedAt,
                     bool inserted) {
    if (!isDirectory(old)) return {foldOf(t, old, 0, next, changedAt, inserted)};
    Folds folds;
    for (int32_t c = 0; c < chunkCount(old); c++) {
        const ChunkRef &r = chunkRefs(old)[c];
        folds.push_back(foldOf(t, r.elems, r.before, next, changedAt, inserted));
    }
    return folds;
}
unsigned char *directoryOf(unsigned char *root) { return isDirectory(root) ? root : nullptr; }

// ---- changes ---------------------------------------------------------------

Pieces allOf(const unsigned char *root, int32_t count) {
    if (!isDirectory(root)) return {{root, count}};
    Pieces p;
    for (int32_t c = 0; c < chunkCount(root); c++)
        p.push_back({chunkRefs(root)[c].elems, chunkRefs(root)[c].count});
    return p;
}

// The pieces with element `at` (a table index) taken out, or `element` put in front of it.
Pieces edited(const Pieces &all, int32_t at, const unsigned char *element, size_t size) {
    Pieces out;
    int32_t before = 0;
    bool done = false;
    for (const Piece &p : all) {
        if (!done && at >= before && at <= before + p.count &&
            (element != nullptr || at < before + p.count)) {
            int32_t local = at - before;
            out.push_back({p.from, local});
            if (element != nullptr)
                out.push_back({element, 1});
            else
                local++;
            out.push_back({p.from + size_t(local) * size, p.count - local});
            done = true;
        } else {
            out.push_back(p);
        }
        before += p.count;
    }
    if (!done && element != nullptr) out.push_back({element, 1});
    return out;
}

// A whole new root of the pieces: flat up to kFlatMax elements, else chunked.
unsigned char *newRoot(sorted_table *t, const Pieces &pieces) {
    if (piecesCount(pieces) <= kFlatMax) return newFlat(t, pieces);
    std::vector<ChunkRef> chunks;
    splitIntoChunks(t, pieces, chunks);
    return newDirectory(t, nullptr, 0, 0, chunks);
}

void insertAt(sorted_table *t, int32_t at, const void *element) {
    auto *old = static_cast<unsigned char *>(t->elems);
    int32_t n = arrayHeader(old)->count;
    size_t size = size_t(t->elemSize);
    auto *e = static_cast<const unsigned char *>(element);
    if (!isDirectory(old)) {
        unsigned char *root = newRoot(t, edited(allOf(old, n), at, e, size));
        deriveRoot(t, old, root);
        publishRoot(t, root, wholeRootFolds(t, old, root, at, true), directoryOf(old));
        return;
    }
    // One chunk takes the element (the one holding `at`, or the last for the end).
    int32_t c = at >= n ? chunkCount(old) - 1 : chunkOfIndex(old, at);
    const ChunkRef &r = chunkRefs(old)[c];
    Pieces piece = edited({{r.elems, r.count}}, at - r.before, e, size);
    std::vector<ChunkRef> chunks;
    if (r.count + 1 > chunkMost(t))
        splitIntoChunks(t, piece, chunks);
    else
        chunks.push_back(newChunk(t, piece));
    unsigned char *root = newDirectory(t, old, c, c + 1, chunks);
    deriveRoot(t, old, root);
    publishRoot(t, root, {foldOf(t, r.elems, r.before, root, at, true)}, old);
}

void removeAt(sorted_table *t, int32_t at) {
    auto *old = static_cast<unsigned char *>(t->elems);
    int32_t n = arrayHeader(old)->count;
    size_t size = size_t(t->elemSize);
    if (!isDirectory(old) || n - 1 < kFlatMin) {
        Pieces rest = edited(allOf(old, n), at, nullptr, size);
        unsigned char *root = newFlat(t, rest);
        deriveRoot(t, old, root);
        publishRoot(t, root, wholeRootFolds(t, old, root, at, false), directoryOf(old));
        return;
    }
    int32_t c = chunkOfIndex(old, at);
    const ChunkRef *refs = chunkRefs(old);
    int32_t chunks = chunkCount(old);
    // A chunk left small merges with a neighbour, or evens out with it when
    // both do not fit in one: every chunk keeps a quarter of its maximum.
    int32_t first = c, last = c;
    if (refs[c].count - 1 < chunkMost(t) / 4) {
        if (c + 1 < chunks)
            last = c + 1;
        else
            first = c - 1; // a directory has two chunks at least
    }
    Pieces piece;
    for (int32_t k = first; k <= last; k++)
        piece.push_back({refs[k].elems, refs[k].count});
    piece = edited(piece, at - refs[first].before, nullptr, size);
    std::vector<ChunkRef> out;
    splitIntoChunks(t, piece, out);
    unsigned char *root = newDirectory(t, old, first, last + 1, out);
    deriveRoot(t, old, root);
    Folds folds;
    for (int32_t k = first; k <= last; k++)
        folds.push_back(foldOf(t, refs[k].elems, refs[k].before, root, at, false));
    publishRoot(t, root, folds, old);
}

struct Watch {
    const sorted_table *table;
    TableWatcher watcher;
};
Watch watches[8];
int watchCount;

void notify(const sorted_table *t, const void *element, bool added) {
    for (int i = 0; i < watchCount; i++)
        if (watches[i].table == t) watches[i].watcher(element, added);
}

} // namespace

namespace vantl {

void watchTable(const sorted_table *table, TableWatcher watcher) {
    if (watchCount == int(sizeof(watches) / sizeof(watches[0]))) fatal("too many table watchers");
    watches[watchCount++] = {table, watcher};
}

void deriveTable(sorted_table *table, const TableDerived *derived) {
    auto *root = static_cast<unsigned char *>(table->elems);
    arrayHeader(root)->derived = derived;
    rederive(table, root);
}

void retireTableArray(void *elems) {
    if (elems == nullptr) return;
    // No successor: the counts of a list that goes away go with it. Earlier
    // folds into this root's blocks are released first.
    retire([](void *r, uintptr_t) { freeRoot(static_cast<unsigned char *>(r)); }, elems);
}

} // namespace vantl

extern "C" {

void table_init(sorted_table *table, int32_t elemSize, int32_t keyWords) {
    table->elemSize = elemSize;
    table->keyWords = keyWords;
    void *elems = newBlock(1, elemSize, 0, 0);
    publishCount(table, 0);
    publishCapacity(table, 1);
    publishElems(table, elems);
    reclaimPoll();
}

void table_deinit(sorted_table *table) {
    auto *old = static_cast<unsigned char *>(table->elems);
    table->elemSize = 0;
    table->keyWords = 0;
    publishCount(table, 0);
    publishElems(table, nullptr);
    // Folds into this table's roots have nowhere to go now: its blocks go at once.
    for (Fold *f = liveFolds; f != nullptr; f = f->nextLive)
        if (f->owner == table) f->next = nullptr;
    freeRoot(old);
}

int table_find(sorted_table *table, const void *key) {
    TableView v = tableView(*table);
    if (v.elems == nullptr) return -1;
    return rootSearch(v, table->elemSize, table->keyWords, static_cast<const int32_t *>(key));
}

// The capacity steps: grow to needed + 256 when needed exceeds the capacity,
// shrink to needed + 256 when more than 512 slots would stay unused. Each
// change publishes blocks of exactly the elements in use, so this is the
// bookkeeping callers see in `capacity`; no change waits for anything.
void table_resize(sorted_table *table, int32_t needed) {
    int32_t capacity = table->capacity;
    if (!(needed > capacity || needed + 512 < capacity)) return;
    publishCapacity(table, needed + 256);
}

void *table_add(sorted_table *table, const void *element) {
    notify(table, element, true);
    int32_t i = table_find(table, element);
    size_t size = size_t(table->elemSize);
    if (i >= 0) {
        unsigned char *slot = elementAt(tableView(*table), i, table->elemSize);
        size_t keyBytes = std::min(size, size_t(std::max(table->keyWords, 1)) * 4);
        tableOverwriteElement(slot, element, keyBytes, size);
        rederive(table, static_cast<unsigned char *>(table->elems));
        reclaimPoll();
        return slot;
    }
    int32_t at = ~i;
    table_resize(table, table->count + 1);
    insertAt(table, at, element);
    return elementAt(tableView(*table), at, table->elemSize);
}

void table_del(sorted_table *table, const void *key) {
    int32_t i = table_find(table, key);
    if (i < 0) return;
    removeAt(table, i);
    table_resize(table, table->count);
    notify(table, key, false);
}

void table_walk(sorted_table *table, table_walk_cb callback, int32_t arg) {
    // The root is looked at again for every element: the walk may run while
    // the writer changes the table (or the callback changes it), and the
    // index stays inside the root it is used with.
    for (int32_t i = 0;; i++) {
        TableView v = tableView(*table);
        if (i >= v.count) return;
        callback(elementAt(v, i, table->elemSize), arg);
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

// The same lookup as the packet path's: one load of the root.
void *hasht_find(sorted_table *table, const void *key) { return find<unsigned char>(*table, key); }

void *hasht_addinited(sorted_table *table, const void *element, sorted_table *subtable,
                      int32_t elemSize, int32_t keyWords) {
    void *found = hasht_find(table, element);
    if (found != nullptr) return found;
    table_init(subtable, elemSize, keyWords);
    return table_add(table, element);
}

} // extern "C"
