// Lock-free readers against the one writer: reader threads look up a sorted
// table and a prefix tree while the command thread adds and removes elements
// across the resize steps. Elements that never change must always be found
// whole; an element that comes and goes is either missed or found whole with
// its own key; a route found must cover the key. Run pinned to one core, a
// reader is preempted in the middle of its lookups all the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "tables/lookup.h"
#include "testhost.h"
#include "vantl/vantl.h"

namespace {

using Clock = std::chrono::steady_clock;
// Stable table keys are negative and sort first, so no insertion moves them.
constexpr int32_t kStable = 64;
constexpr int32_t kChurn = 700; // beyond 515: the array grows and shrinks again
// Beyond the flat layout: the table becomes a directory of chunks that split
// and merge, and flat again.
constexpr int32_t kChunkedChurn = 3000;

struct Elem {
    int32_t key;
    int32_t check; // ~key for the stable elements
};

struct Route {
    int32_t len;
    uint32_t addr;
    uint32_t id;
};

} // namespace

namespace {

void churnUnderReaders(int32_t churn) {
    sorted_table table;
    table_init(&table, sizeof(Elem), 1);
    prefix_tree tree;
    tree_init(&tree, sizeof(Route));
    for (int32_t i = 0; i < kStable; i++) {
        Elem e{i - kStable, ~(i - kStable)};
        table_add(&table, &e);
    }
    Route ten{8, 0x0a000000, 8}, lab{16, 0xc0a80000, 16};
    tree_add(&tree, &ten);
    tree_add(&tree, &lab);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lookups{0}, faults{0};
    std::atomic<uint32_t> readBack{0}; // keeps the reads of moving elements
    auto reader = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        uint64_t n = 0;
        uint32_t sink = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            int entered = beginTableRead();
            int32_t key = int32_t(rng() % kStable) - kStable;
            const Elem *e = vantl::find<Elem>(table, key);
            if (e == nullptr || e->key != key || e->check != ~key) faults++;
            // An element of the churn range may be missing, never another one or half moved.
            key = int32_t(rng() % uint32_t(churn));
            e = vantl::find<Elem>(table, key);
            if (e != nullptr) {
                sink += uint32_t(e->check);
                if (e->key != key || e->check != key) faults++;
            }

            // 10.x under the stable /8 (the writer adds and removes /16s and /24s
            // inside it); 192.168.x under the stable /16.
            uint32_t inTen = 0x0a000000 | (rng() & 0x00ffffff);
            uint32_t key4[2] = {32, inTen};
            const Route *r = vantl::lpm<Route>(tree, key4);
            uint32_t mask = r == nullptr ? 0 : ~0u << (32 - r->len);
            if (r == nullptr || r->len < 8 || (r->addr ^ inTen) & mask) faults++;
            key4[1] = 0xc0a80000 | (rng() & 0xffff);
            r = vantl::lpm<Route>(tree, key4);
            if (r == nullptr || r->id != 16) faults++;
            endTableRead(entered);
            n++;
        }
        lookups += n;
        readBack += sink;
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < testhost::stressReaderThreads(); i++)
        readers.emplace_back(reader, uint32_t(i + 1));

    std::mt19937 rng(99);
    auto deadline = Clock::now() + testhost::stressRunTime();
    uint64_t writes = 0;
    // The run time, and at least a few thousand changes: pinned to one core
    // beside the readers the writer may get little of it.
    auto going = [&] { return Clock::now() < deadline || writes < 4000; };
    while (going()) {
        // Fill past two resize steps, then empty the churn range again.
        for (int32_t i = 0; i < churn && going(); i++) {
            Elem e{i, i};
            table_add(&table, &e);
            if (i % 50 == 0) table_add(&table, &e); // overwrite in place
            Route r{i % 2 ? 24 : 16, 0x0a000000 | uint32_t(rng() & 0xffff00), uint32_t(i)};
            tree_add(&tree, &r);
            if (i % 4 == 0) tree_del(&tree, &r);
            writes++;
        }
        for (int32_t i = 0; i < churn && going(); i++) {
            table_del(&table, &i);
            writes++;
        }
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_GT(lookups.load(), 1000u);
    EXPECT_GT(writes, 1000u);
}

} // namespace

TEST(TablesStress, ReadersSeeStableElementsWholeWhileTheWriterChurns) { churnUnderReaders(kChurn); }

TEST(TablesStress, ReadersSeeStableElementsWholeWhileChunksSplitAndMerge) {
    churnUnderReaders(kChunkedChurn);
}

namespace {

// A reader that stops in the middle of its lookups for as long as the test
// likes: it takes its look at the table and the tree, reports, and goes on
// only when told.
class PausedReader {
  public:
    template <class Look> explicit PausedReader(Look look) {
        thread_ = std::thread([this, look] {
            int entered = beginTableRead();
            look();
            phase_ = 1;
            while (phase_.load() != 2)
                std::this_thread::yield();
            after_();
            endTableRead(entered);
            phase_ = 3;
        });
        while (phase_.load() != 1)
            std::this_thread::yield();
    }
    template <class After> void resume(After after) {
        after_ = after;
        phase_ = 2;
        thread_.join();
    }

  private:
    std::atomic<int> phase_{0};
    std::function<void()> after_;
    std::thread thread_;
};

} // namespace

// A reader holds a table's array and a route while the writer empties both
// and fills the tree again, for longer than any clock-based grace period: the
// writer goes on meanwhile, and what the reader holds stays intact (the
// address sanitizer sees any read of freed memory; a route block handed out
// again would show other contents).
TEST(TablesStress, DelayedReaderKeepsWhatItHoldsThroughAShrink) {
    sorted_table table;
    table_init(&table, sizeof(Elem), 1);
    for (int32_t i = 0; i < 600; i++) {
        Elem e{i, ~i};
        table_add(&table, &e);
    }
    prefix_tree tree;
    tree_init(&tree, sizeof(Route));
    for (uint32_t i = 0; i < 256; i++) {
        Route r{24, 0x0a000000 | i << 8, i};
        tree_add(&tree, &r);
    }
    vantl::TableView view{};
    const Elem *last = nullptr;
    const Route *route = nullptr;
    PausedReader reader([&] {
        view = vantl::tableView(table);
        last = vantl::find<Elem>(table, 599);
        uint32_t key[2] = {32, 0x0a000701};
        route = vantl::lpm<Route>(tree, key);
    });
    ASSERT_EQ(view.count, 600);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(route, nullptr);
    for (int32_t i = 0; i < 598; i++)
        table_del(&table, &i);
    EXPECT_EQ(table.capacity, 258);
    for (uint32_t i = 0; i < 256; i++) {
        Route r{24, 0x0a000000 | i << 8, 0};
        tree_del(&tree, &r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (uint32_t i = 0; i < 256; i++) {
        Route r{24, 0x0b000000 | i << 8, 1000 + i};
        tree_add(&tree, &r);
        Elem e{1000 + int32_t(i), 0};
        table_add(&table, &e);
    }
    int32_t seen = 0, wrong = 0;
    reader.resume([&] {
        for (int32_t i = 0; i < view.count; i++) {
            const Elem *e = reinterpret_cast<const Elem *>(view.elems) + i;
            seen++;
            if (e->key != i || e->check != ~i) wrong++;
        }
        if (vantl::tableSearch(view.elems, view.count, sizeof(Elem), 1, &view.count) != ~600)
            wrong++;
        if (last->key != 599 || last->check != ~599) wrong++;
        if (route->len != 24 || route->addr != 0x0a000700 || route->id != 7) wrong++;
    });
    EXPECT_EQ(seen, 600);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(table.count, 258);
    uint32_t key[2] = {32, 0x0a000701};
    EXPECT_EQ(vantl::lpm<Route>(tree, key), nullptr);
}

namespace {

struct Counted {
    int32_t key, pad;
    uint64_t pack, byte;
};

// A table of `n` counted elements with keys 0, 10, 20, ..., each at 100 packets and 1000 bytes.
void countedTable(sorted_table &table, int32_t n) {
    table_init(&table, sizeof(Counted), 1);
    for (int32_t i = 0; i < n; i++) {
        Counted c{i * 10, 0, 100, 1000};
        table_add(&table, &c);
    }
}

} // namespace

// Increments that packet threads make in an array a change has just replaced
// reach the element in the new array once the old one is freed.
TEST(TablesStress, CountsMadeInAReplacedArrayAreKept) {
    sorted_table table;
    countedTable(table, 8);
    auto bump = [](Counted *c, uint64_t n) {
        std::atomic_ref<uint64_t>(c->pack).fetch_add(n, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(c->byte).fetch_add(n * 64, std::memory_order_relaxed);
    };
    Counted *held = nullptr;
    PausedReader reader([&] { held = vantl::find<Counted>(table, 30); });
    // Three changes while the reader counts in the first array: an insert
    // before the element, a delete before it, an insert after it.
    Counted early{5, 0, 0, 0}, late{75, 0, 0, 0};
    table_add(&table, &early);
    bump(vantl::find<Counted>(table, 30), 1); // counted in the newest array
    int32_t gone = 10;
    table_del(&table, &gone);
    table_add(&table, &late);
    reader.resume([&] { bump(held, 7); });
    // Frees happen as the writer goes on: keep changing something else.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    Counted *now = vantl::find<Counted>(table, 30);
    while (now->pack != 108 && Clock::now() < deadline) {
        Counted other{75, 0, 0, 0};
        table_add(&table, &other);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = vantl::find<Counted>(table, 30);
    }
    EXPECT_EQ(now->pack, 108u);
    EXPECT_EQ(now->byte, 1000u + 8 * 64);
    for (int32_t k : {0, 20, 40, 50, 60, 70}) {
        const Counted *c = vantl::find<Counted>(table, k);
        ASSERT_NE(c, nullptr) << k;
        EXPECT_EQ(c->pack, 100u) << k;
        EXPECT_EQ(c->byte, 1000u) << k;
    }
    EXPECT_EQ(vantl::find<Counted>(table, 5)->pack, 0u);
}

// The same through the layouts of a large table: a reader counts in the flat
// array it holds while the writer turns the table into chunks (one more
// element than the flat layout holds), splits the chunk of the element,
// shrinks it to a merge with its neighbours and makes the table flat again; each count
// made in a block since replaced reaches the element of the table in use.
TEST(TablesStress, CountsMadeInReplacedChunksAreKept) {
    sorted_table table;
    countedTable(table, 1000);
    auto bump = [](Counted *c) {
        std::atomic_ref<uint64_t>(c->pack).fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(c->byte).fetch_add(64, std::memory_order_relaxed);
    };
    auto chunked = [&] { return vantl::isDirectory(vantl::tableView(table).elems); };
    auto add = [&](int32_t key) {
        Counted c{key, 0, 0, 0};
        table_add(&table, &c);
    };
    Counted *held = nullptr;
    PausedReader reader([&] { held = vantl::find<Counted>(table, 5000); });
    int32_t bumps = 0;
    std::vector<bool> layouts;
    for (int32_t k = 1; k <= 30; k++) // past the flat layout
        add(5000 + k);
    layouts.push_back(chunked());
    bump(vantl::find<Counted>(table, 5000)), bumps++;
    for (int32_t k = 1; k <= 400; k++) // the element's chunk splits
        add(5000 - k * 10 + 5);
    bump(vantl::find<Counted>(table, 5000)), bumps++;
    for (int32_t k = 0; k < 500; k++) { // empties around it: it merges or evens out
        int32_t key = 5000 + (k % 2 ? 1 : -1) * (k / 2 * 10 + 10);
        table_del(&table, &key);
    }
    layouts.push_back(chunked());
    bump(vantl::find<Counted>(table, 5000)), bumps++;
    for (int32_t k = 0; k < 10000; k += 10) { // down to a flat table
        if (k != 5000) table_del(&table, &k);
    }
    layouts.push_back(chunked());
    bump(vantl::find<Counted>(table, 5000)), bumps++;
    reader.resume([&] {
        for (int i = 0; i < 7; i++)
            bump(held);
    });
    EXPECT_EQ(layouts, (std::vector<bool>{true, true, false}));
    uint64_t want = 100 + uint64_t(bumps) + 7;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    Counted *now = vantl::find<Counted>(table, 5000);
    while (now->pack != want && Clock::now() < deadline) {
        add(5001); // an overwrite in place: frees happen as the writer goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = vantl::find<Counted>(table, 5000);
    }
    EXPECT_EQ(now->pack, want);
    EXPECT_EQ(now->byte, 1000u + 64 * (want - 100));
    // Elements the changes only moved kept their counts, none gained any.
    vantl::TableView v = vantl::tableView(table);
    for (int32_t i = 0; i < v.count; i++) {
        auto *c = reinterpret_cast<Counted *>(vantl::elementAt(v, i, sizeof(Counted)));
        if (c->key == 5000) continue;
        EXPECT_EQ(c->pack, c->key % 10 == 0 ? 100u : 0u) << c->key;
    }
}
