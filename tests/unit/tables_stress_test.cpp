// Lock-free readers against the one writer: reader threads look up a sorted
// table and a prefix tree while the command thread adds and removes elements
// across the resize steps. Elements that never change must always be found
// whole; every other answer must at least be an element that covers the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tables/lookup.h"
#include "vantl/vantl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(2000);

// Stable table keys are negative and sort first, so no insertion moves them.
constexpr int32_t kStable = 64;
constexpr int32_t kChurn = 700; // beyond 515: the array grows and shrinks again

struct Elem {
    int32_t key;
    int32_t check; // ~key for the stable elements
};

struct Route {
    int32_t len;
    uint32_t addr;
    uint32_t id;
};

int readerCount() {
    unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u));
}

} // namespace

TEST(TablesStress, ReadersSeeStableElementsWholeWhileTheWriterChurns) {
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
            int32_t key = int32_t(rng() % kStable) - kStable;
            const Elem *e = vantl::find<Elem>(table, key);
            if (e == nullptr || e->key != key || e->check != ~key) faults++;
            // An element being moved may be seen half written: read it, judge nothing.
            e = vantl::find<Elem>(table, int32_t(rng() % kChurn));
            if (e != nullptr) sink += uint32_t(e->check);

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
            n++;
        }
        lookups += n;
        readBack += sink;
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < readerCount(); i++) readers.emplace_back(reader, uint32_t(i + 1));

    std::mt19937 rng(99);
    auto deadline = Clock::now() + kRunTime;
    uint64_t writes = 0;
    while (Clock::now() < deadline) {
        // Fill past two resize steps, then empty the churn range again.
        for (int32_t i = 0; i < kChurn && Clock::now() < deadline; i++) {
            Elem e{i, i};
            table_add(&table, &e);
            if (i % 50 == 0) table_add(&table, &e); // overwrite in place
            Route r{i % 2 ? 24 : 16, 0x0a000000 | uint32_t(rng() & 0xffff00), uint32_t(i)};
            tree_add(&tree, &r);
            if (i % 4 == 0) tree_del(&tree, &r);
            writes++;
        }
        for (int32_t i = 0; i < kChurn && Clock::now() < deadline; i++) {
            table_del(&table, &i);
            writes++;
        }
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_GT(lookups.load(), 1000u);
    EXPECT_GT(writes, 1000u);
}
