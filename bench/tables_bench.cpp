// Lookup structures on their own: longest-prefix matches in a prefix tree of
// 1,000,000 random IPv4 prefixes and the time to insert them, and exact-match
// lookups in sorted tables of 10, 1,000 and 100,000 elements, through the
// inline lookups the packet path uses.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tables/lookup.h"
#include "vantl/vantl.h"

// Nothing here reads concurrently: the tables' grace periods would only add
// sleeps to building the 100,000-element table.
extern "C" int usleep(useconds_t) { return 0; }

namespace {

struct Route {
    int32_t len;
    uint32_t addr;
    uint32_t id;
};

constexpr int kRoutes = 1000000;
constexpr int kProbes = 1 << 16; // a pool of lookup keys, walked in order

// Route-table-like lengths: three in four are /24, the rest spread over /8 to /32.
std::vector<Route> randomRoutes() {
    std::mt19937 rng(7);
    std::vector<Route> routes;
    routes.reserve(kRoutes);
    for (int i = 0; i < kRoutes; i++) {
        int32_t len = rng() % 4 != 0 ? 24 : int32_t(8 + rng() % 25);
        uint32_t addr = rng() & ~0u << (32 - len);
        routes.push_back({len, addr, uint32_t(i)});
    }
    return routes;
}

prefix_tree &bigTree() {
    static prefix_tree tree = [] {
        prefix_tree t;
        tree_init(&t, sizeof(Route));
        for (const Route &r : randomRoutes()) tree_add(&t, &r);
        return t;
    }();
    return tree;
}

void BM_TreeInsert_1M(benchmark::State &state) {
    std::vector<Route> routes = randomRoutes();
    for (auto _ : state) {
        prefix_tree t;
        tree_init(&t, sizeof(Route));
        auto begin = std::chrono::steady_clock::now();
        for (const Route &r : routes) tree_add(&t, &r);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        state.counters["seconds_for_1M"] = took.count();
    }
    state.counters["inserts"] =
        benchmark::Counter(double(kRoutes) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeInsert_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TreeLpm_1M(benchmark::State &state) {
    prefix_tree &tree = bigTree();
    std::mt19937 rng(11);
    std::vector<uint32_t> keys(2 * kProbes);
    for (int i = 0; i < kProbes; i++) {
        keys[2 * size_t(i)] = 32;
        keys[2 * size_t(i) + 1] = rng();
    }
    size_t i = 0, found = 0;
    for (auto _ : state) {
        const Route *r = vantl::lpm<Route>(tree, &keys[2 * (i++ & (kProbes - 1))]);
        found += r != nullptr;
        benchmark::DoNotOptimize(r);
    }
    state.counters["lookups"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found_share"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_TreeLpm_1M);

struct Elem {
    int32_t key;
    int32_t payload[3];
};

void BM_TableFind(benchmark::State &state) {
    auto n = int32_t(state.range(0));
    sorted_table table;
    table_init(&table, sizeof(Elem), 1);
    std::mt19937 rng(5);
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < n; i++) {
        Elem e{i * 7 - n * 3, {i, i, i}}; // ascending: every add appends
        table_add(&table, &e);
        keys.push_back(e.key);
    }
    std::vector<int32_t> probes(kProbes);
    for (int32_t &p : probes) p = keys[rng() % keys.size()];
    size_t i = 0;
    for (auto _ : state) {
        const Elem *e = vantl::find<Elem>(table, probes[i++ & (kProbes - 1)]);
        benchmark::DoNotOptimize(e);
    }
    state.counters["lookups"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    table_deinit(&table);
}
BENCHMARK(BM_TableFind)->Arg(10)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
