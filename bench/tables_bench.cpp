// Lookup structures on their own: longest-prefix matches in prefix trees of
// 1,000,000 random IPv4 prefixes (random addresses and 1,024 destinations)
// and 100,000 IPv6 prefixes, inserting and deleting 1,000,000 IPv4 prefixes,
// memory per route for IPv4 and IPv6, "route4" through doOneCommand, and
// exact-match lookups in sorted tables of 10, 1,000 and 100,000 elements,
// through the inline lookups the packet path uses.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

namespace {

struct Route {
    int32_t len;
    uint32_t addr;
    uint32_t id;
};
struct Route6 {
    int32_t len;
    uint32_t addr[4];
    uint32_t id;
};

constexpr int kRoutes = 1000000, kRoutes6 = 100000;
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

// IPv6 prefixes of /32 to /64 under 2000::/4, as forward_bench's table.
std::vector<Route6> randomRoutes6(int n) {
    std::mt19937 rng(9);
    std::vector<Route6> routes;
    routes.reserve(size_t(n));
    for (int i = 0; i < n; i++) {
        int32_t len = 32 + int32_t(rng() % 33);
        uint32_t w1 = len == 64 ? rng() : rng() & ~((1u << (64 - len)) - 1);
        if (len == 32) w1 = 0;
        routes.push_back({len, {0x20000000 | uint32_t(rng() & 0x0fffffff), w1, 0, 0}, uint32_t(i)});
    }
    return routes;
}

// Resident memory of the process in bytes.
double residentBytes() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

prefix_tree &bigTree() {
    static prefix_tree tree = [] {
        prefix_tree t;
        tree_init(&t, sizeof(Route));
        for (const Route &r : randomRoutes())
            tree_add(&t, &r);
        return t;
    }();
    return tree;
}

// Registered first: the arena then holds nothing freed that a tree could reuse.
// Resident memory a tree of n routes adds, per route (the element of 12 or
// 20 bytes included).
template <class R> void memoryPerRoute(benchmark::State &state, const std::vector<R> &routes) {
    for (auto _ : state) {
        double before = residentBytes();
        prefix_tree t;
        tree_init(&t, sizeof(R));
        auto begin = std::chrono::steady_clock::now();
        for (const R &r : routes)
            tree_add(&t, &r);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        state.counters["bytes_per_route"] = (residentBytes() - before) / double(routes.size());
        state.counters["seconds"] = took.count();
        // Kept: what a freed tree leaves in the arena would be counted as nothing.
    }
}
void BM_TreeMemory_Ipv4_1M(benchmark::State &state) { memoryPerRoute(state, randomRoutes()); }
void BM_TreeMemory_Ipv6_1M(benchmark::State &state) {
    memoryPerRoute(state, randomRoutes6(kRoutes));
}
BENCHMARK(BM_TreeMemory_Ipv6_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeMemory_Ipv4_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TreeInsert_1M(benchmark::State &state) {
    std::vector<Route> routes = randomRoutes();
    for (auto _ : state) {
        prefix_tree t;
        tree_init(&t, sizeof(Route));
        auto begin = std::chrono::steady_clock::now();
        for (const Route &r : routes)
            tree_add(&t, &r);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        state.counters["seconds_for_1M"] = took.count();
        tree_deinit(&t);
    }
    state.counters["inserts"] = benchmark::Counter(double(kRoutes) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeInsert_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every route of a 1,000,000-route tree removed, one tree_del each.
void BM_TreeDelete_1M(benchmark::State &state) {
    std::vector<Route> routes = randomRoutes();
    for (auto _ : state) {
        prefix_tree t;
        tree_init(&t, sizeof(Route));
        for (const Route &r : routes)
            tree_add(&t, &r);
        auto begin = std::chrono::steady_clock::now();
        for (const Route &r : routes)
            tree_del(&t, &r);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        state.counters["seconds_for_1M"] = took.count();
        uint32_t key[2] = {32, routes[0].addr};
        if (vantl::lpm<Route>(t, key) != nullptr) state.SkipWithError("a deleted route was found");
        tree_deinit(&t);
    }
    state.counters["deletes"] = benchmark::Counter(double(kRoutes) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeDelete_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void lookups(benchmark::State &state, const prefix_tree &tree, const std::vector<uint32_t> &keys,
             int words) {
    size_t i = 0, found = 0, n = keys.size() / size_t(words + 1);
    for (auto _ : state) {
        const void *r = vantl::lpm<void>(tree, &keys[size_t(words + 1) * (i++ % n)]);
        found += r != nullptr;
        benchmark::DoNotOptimize(r);
    }
    state.counters["lookups"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found_share"] = double(found) / double(state.iterations());
}

void BM_TreeLpm_1M(benchmark::State &state) {
    prefix_tree &tree = bigTree();
    std::mt19937 rng(11);
    std::vector<uint32_t> keys(2 * kProbes);
    for (int i = 0; i < kProbes; i++) {
        keys[2 * size_t(i)] = 32;
        keys[2 * size_t(i) + 1] = rng();
    }
    lookups(state, tree, keys, 1);
}
BENCHMARK(BM_TreeLpm_1M);

// 1,024 addresses inside stored prefixes, over and over: the paths stay cached.
void BM_TreeLpm_1M_1024Destinations(benchmark::State &state) {
    prefix_tree &tree = bigTree();
    std::vector<Route> routes = randomRoutes();
    std::mt19937 rng(13);
    std::vector<uint32_t> keys;
    for (int i = 0; i < 1024; i++) {
        const Route &r = routes[rng() % routes.size()];
        keys.push_back(32);
        keys.push_back(r.addr | (r.len < 32 ? rng() & ~(~0u << (32 - r.len)) : 0));
    }
    lookups(state, tree, keys, 1);
}
BENCHMARK(BM_TreeLpm_1M_1024Destinations);

void BM_TreeLpm_Ipv6_100k(benchmark::State &state) {
    static prefix_tree tree = [] {
        prefix_tree t;
        tree_init(&t, sizeof(Route6));
        for (const Route6 &r : randomRoutes6(kRoutes6))
            tree_add(&t, &r);
        return t;
    }();
    std::vector<Route6> routes = randomRoutes6(kRoutes6);
    std::mt19937 rng(17);
    std::vector<uint32_t> keys;
    for (int i = 0; i < kProbes; i++) {
        const Route6 &r = routes[rng() % routes.size()];
        keys.insert(keys.end(), {128, r.addr[0], r.addr[1] | 1, uint32_t(rng()), uint32_t(rng())});
    }
    lookups(state, tree, keys, 4);
}
BENCHMARK(BM_TreeLpm_Ipv6_100k);

// "route4 add" lines of random prefixes through doOneCommand, into a VRF that
// ends with 1,000,000 routes.
void BM_Route4Command_1M(benchmark::State &state) {
    bench::start(4, 3);
    testhost::Context c;
    bench::run(c, "neigh4 add 100 10.255.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1");
    std::vector<std::string> lines;
    for (const Route &r : randomRoutes())
        lines.push_back("route4 add " + std::to_string(r.addr >> 24) + "." +
                        std::to_string(r.addr >> 16 & 255) + "." +
                        std::to_string(r.addr >> 8 & 255) + "." + std::to_string(r.addr & 255) +
                        "/" + std::to_string(r.len) + " 100 10.255.0.2 1\n");
    std::vector<unsigned char> line(256);
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        for (const std::string &l : lines) {
            std::memcpy(line.data(), l.c_str(), l.size() + 1);
            doOneCommand(&c.ctx, line.data());
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        state.counters["us_per_line"] = took.count() * 1e6 / double(lines.size());
    }
    state.counters["lines"] = benchmark::Counter(double(lines.size()) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Route4Command_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    for (int32_t &p : probes)
        p = keys[rng() % keys.size()];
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

// A table of n 16-byte elements built one table_add at a time in random key
// order (every insert lands in a random place), then emptied one table_del
// at a time in another random order; keys of one word (labels, neighbours)
// or three (a MAC table's bridge and address).
struct Elem3 {
    int32_t key[3];
    int32_t payload;
};
template <class E> E elementOf(uint32_t k) {
    E e{};
    std::memcpy(&e, &k, 4);
    return e;
}
template <class E> void buildAndEmpty(benchmark::State &state, int32_t keyWords) {
    auto n = int32_t(state.range(0));
    std::mt19937 rng(21);
    std::vector<uint32_t> keys(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++)
        keys[size_t(i)] = uint32_t(i) * 2654435761u; // distinct, spread over the word
    double insertSeconds = 0, deleteSeconds = 0;
    for (auto _ : state) {
        std::shuffle(keys.begin(), keys.end(), rng);
        sorted_table table;
        table_init(&table, sizeof(E), keyWords);
        auto begin = std::chrono::steady_clock::now();
        for (uint32_t k : keys) {
            E e = elementOf<E>(k);
            table_add(&table, &e);
        }
        auto filled = std::chrono::steady_clock::now();
        std::shuffle(keys.begin(), keys.end(), rng);
        for (uint32_t k : keys) {
            E e = elementOf<E>(k);
            table_del(&table, &e);
        }
        auto emptied = std::chrono::steady_clock::now();
        if (table.count != 0) state.SkipWithError("elements left");
        insertSeconds += std::chrono::duration<double>(filled - begin).count();
        deleteSeconds += std::chrono::duration<double>(emptied - filled).count();
        state.SetIterationTime(std::chrono::duration<double>(emptied - begin).count());
        table_deinit(&table);
    }
    double ops = double(n) * double(state.iterations());
    state.counters["inserts_per_s"] = ops / insertSeconds;
    state.counters["deletes_per_s"] = ops / deleteSeconds;
}
void BM_TableInsertDelete(benchmark::State &state) { buildAndEmpty<Elem>(state, 1); }
void BM_TableInsertDelete_ThreeKeyWords(benchmark::State &state) { buildAndEmpty<Elem3>(state, 3); }
BENCHMARK(BM_TableInsertDelete)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableInsertDelete_ThreeKeyWords)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
