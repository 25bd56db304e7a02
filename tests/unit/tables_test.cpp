// Sorted table and its hasht_ names: search results, key order, overwrites,
// growth and shrink in steps of 256, and a differential run against a map.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "reference.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

namespace {

// Two key words and a payload word.
struct Elem {
    int32_t k0, k1, payload;
};

// table_walk passes a 32-bit argument: collect through a global instead.
std::vector<Elem> walked;
std::vector<int32_t> walkArgs;
std::vector<Elem> walk(sorted_table &t, int32_t arg = 0) {
    walked.clear();
    walkArgs.clear();
    table_walk(
        &t,
        [](void *e, int32_t a) {
            walked.push_back(*static_cast<Elem *>(e));
            walkArgs.push_back(a);
        },
        arg);
    return walked;
}

bool operator==(const Elem &a, const Elem &b) {
    return a.k0 == b.k0 && a.k1 == b.k1 && a.payload == b.payload;
}

} // namespace

TEST(SortedTable, FindAnswersIndexOrComplementOfInsertionPoint) {
    sorted_table t;
    table_init(&t, sizeof(int32_t), 1);
    int32_t probe = 20;
    EXPECT_EQ(table_find(&t, &probe), -1);
    EXPECT_EQ(hasht_find(&t, &probe), nullptr);
    for (int32_t k : {30, 10, 20})
        table_add(&t, &k);
    struct Case {
        int32_t key, expected;
    };
    for (Case c : {Case{20, 1}, {10, 0}, {30, 2}, {5, ~0}, {15, ~1}, {25, ~2}, {40, ~3}}) {
        EXPECT_EQ(table_find(&t, &c.key), c.expected) << c.key;
        auto *found = static_cast<int32_t *>(hasht_find(&t, &c.key));
        if (c.expected >= 0) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, c.key);
        } else {
            EXPECT_EQ(found, nullptr) << c.key;
        }
    }
}

TEST(SortedTable, KeysCompareSignedWordByWordAndZeroWordsMeansOne) {
    sorted_table two;
    table_init(&two, sizeof(Elem), 2);
    for (Elem e : {Elem{2, 0, 1}, Elem{0, 0, 2}, Elem{1, 5, 3}, Elem{-1, 0, 4},
                   Elem{int32_t(0x80000000), 7, 5}, Elem{1, -5, 6}})
        table_add(&two, &e);
    std::vector<Elem> order{
        {int32_t(0x80000000), 7, 5}, {-1, 0, 4}, {0, 0, 2}, {1, -5, 6}, {1, 5, 3}, {2, 0, 1}};
    EXPECT_EQ(walk(two, 77), order);
    EXPECT_EQ(walkArgs, std::vector<int32_t>(order.size(), 77));

    // With 0 or 1 key words only k0 is the key: {1, 6} overwrites {1, 5}.
    for (int32_t words : {0, 1}) {
        sorted_table one;
        table_init(&one, sizeof(Elem), words);
        for (Elem e : {Elem{1, 5, 1}, Elem{-3, 9, 2}, Elem{1, 6, 3}})
            table_add(&one, &e);
        EXPECT_EQ(walk(one), (std::vector<Elem>{{-3, 9, 2}, {1, 6, 3}})) << words;
        Elem probe{1, 1234, 0};
        EXPECT_EQ(table_find(&one, &probe), 1) << words;
    }
}

TEST(SortedTable, AddingAnExistingKeyOverwritesInPlace) {
    sorted_table t;
    table_init(&t, sizeof(Elem), 2);
    for (int32_t i = 0; i < 5; i++) {
        Elem e{i, i, i};
        table_add(&t, &e);
    }
    Elem first{2, 2, 0};
    auto *where = static_cast<Elem *>(hasht_find(&t, &first));
    void *elems = t.elems;
    Elem again{2, 2, 99};
    EXPECT_EQ(table_add(&t, &again), where);
    EXPECT_EQ(hasht_add(&t, &again), where);
    EXPECT_EQ(t.count, 5);
    EXPECT_EQ(t.elems, elems);
    EXPECT_EQ(where->payload, 99);
    EXPECT_EQ(table_find(&t, &again), 2);
}

// Capacity after each change, and how often it changed. (Every insert and
// delete publishes a new array; the capacity steps are what callers see.)
TEST(SortedTable, GrowsInStepsOf256AndShrinksOnlyPast512Spare) {
    sorted_table t;
    table_init(&t, sizeof(Elem), 1);
    EXPECT_EQ(t.capacity, 1);
    int resizes = 0;
    auto tracked = [&](auto change) {
        int32_t before = t.capacity;
        change();
        if (t.capacity != before) resizes++;
    };
    for (int32_t i = 0; i < 515; i++) {
        Elem e{i, 0, i};
        tracked([&] { table_add(&t, &e); });
        int32_t n = i + 1;
        int32_t expected = n == 1 ? 1 : n <= 258 ? 258 : 515;
        ASSERT_EQ(t.capacity, expected) << n << " elements";
        ASSERT_EQ(resizes, n == 1 ? 0 : n <= 258 ? 1 : 2) << n << " elements";
    }
    EXPECT_EQ(t.count, 515);

    Elem absent{9999, 0, 0};
    tracked([&] { table_del(&t, &absent); });
    EXPECT_EQ(resizes, 2);
    EXPECT_EQ(t.count, 515);

    for (int32_t i = 514; i >= 0; i--) {
        tracked([&] { table_del(&t, &i); });
        ASSERT_EQ(t.count, i);
        ASSERT_EQ(t.capacity, i > 2 ? 515 : 258) << i << " elements";
        ASSERT_EQ(resizes, i > 2 ? 2 : 3) << i << " elements";
    }
    // The elements survived every move.
    Elem reAdded{7, 0, 7};
    table_add(&t, &reAdded);
    EXPECT_EQ(walk(t), std::vector<Elem>{reAdded});

    table_deinit(&t);
    EXPECT_EQ(t.elems, nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.elemSize, 0);
    EXPECT_EQ(t.capacity, 258);
}

TEST(SortedTable, AddinitedReturnsTheStoredElementAndLeavesTheSubtableAlone) {
    struct Outer {
        int32_t key;
        sorted_table sub;
    };
    sorted_table t;
    hasht_init(&t, sizeof(Outer), 1);
    Outer fresh{};
    fresh.key = 4;
    std::memset(&fresh.sub, 0xab, sizeof(fresh.sub));
    auto *stored = static_cast<Outer *>(hasht_addinited(&t, &fresh, &fresh.sub, 12, 2));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->sub.elemSize, 12);
    EXPECT_EQ(stored->sub.keyWords, 2);
    EXPECT_EQ(stored->sub.count, 0);
    EXPECT_EQ(stored->sub.capacity, 1);
    Elem inner{1, 2, 3};
    table_add(&stored->sub, &inner);

    Outer second{};
    second.key = 4;
    std::memset(&second.sub, 0xcd, sizeof(second.sub));
    Outer untouched = second;
    EXPECT_EQ(hasht_addinited(&t, &second, &second.sub, 40, 1), stored);
    EXPECT_EQ(std::memcmp(&second, &untouched, sizeof(second)), 0);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(stored->sub.count, 1);
    EXPECT_EQ(stored->sub.elemSize, 12);

    hasht_del(&t, &second);
    EXPECT_EQ(hasht_find(&t, &second), nullptr);
    EXPECT_EQ(t.count, 0);
}

// Random adds, deletes and finds on a key space small enough for collisions,
// compared after every step with a map.
TEST(SortedTable, AgreesWithAMapOverRandomOperations) {
    std::mt19937 rng(12345);
    for (int32_t words : {1, 2, 3}) {
        sorted_table t;
        table_init(&t, int32_t(sizeof(int32_t)) * (words + 1), words);
        reference::Table model(words);
        std::uniform_int_distribution<int32_t> value(-3, 3), op(0, 9);
        auto randomElement = [&](int32_t payload) {
            std::vector<int32_t> e(size_t(words) + 1);
            for (int32_t w = 0; w < words; w++)
                e[size_t(w)] = value(rng) * 0x28000000;
            e[size_t(words)] = payload;
            return e;
        };
        for (int32_t step = 0; step < 3000; step++) {
            auto e = randomElement(step);
            int kind = op(rng);
            if (kind < 5) {
                auto *stored = static_cast<int32_t *>(table_add(&t, e.data()));
                ASSERT_EQ(std::memcmp(stored, e.data(), e.size() * 4), 0);
                model.add(e.data());
            } else if (kind < 8) {
                table_del(&t, e.data());
                model.del(e.data());
            }
            ASSERT_EQ(table_find(&t, e.data()), model.find(e.data())) << "step " << step;
            ASSERT_EQ(t.count, int32_t(model.elems.size()));
        }
        std::vector<int32_t> expected, actual;
        for (auto &[key, payload] : model.elems) {
            expected.insert(expected.end(), key.begin(), key.end());
            expected.push_back(payload);
        }
        auto *elems = static_cast<int32_t *>(t.elems);
        actual.assign(elems, elems + size_t(t.count) * size_t(words + 1));
        EXPECT_EQ(actual, expected) << words << " key words";
    }
}

// Tables of thousands of elements are kept in chunks under a directory, and
// small flat tables with one-word keys close together carry a direct index:
// random adds, overwrites and deletes that grow a table past the layout's
// boundaries and shrink it again answer table_find, hasht_find, table_add and
// table_walk as the model does, for dense and sparse keys, one and two key
// words, small elements and elements so large that a chunk holds few.
TEST(SortedTable, AgreesWithAModelWhileGrowingPastTheFlatLayoutAndBack) {
    struct Case {
        int32_t words, elemSize, keys, peak;
        bool dense;
    };
    const Case cases[] = {{1, 12, 1600, 1300, true},
                          {1, 16, 40000, 5000, false},
                          {2, 12, 40000, 4000, false},
                          {1, 640, 6000, 3000, true}};
    std::mt19937 rng(2024);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.words << " key words, " << c.elemSize << " bytes");
        sorted_table t;
        table_init(&t, c.elemSize, c.words);
        reference::Table model(c.words);
        std::vector<int32_t> e(size_t(c.elemSize / 4), 0);
        auto pick = [&](int32_t payload) {
            auto k = int32_t(rng() % uint32_t(c.keys));
            e[0] = c.dense ? k - c.keys / 3 : int32_t(uint32_t(k) * 0x9E3779B1u);
            if (c.words == 2) e[1] = int32_t(rng() % 3) - 1;
            e[size_t(c.words)] = payload;
            e.back() = ~payload; // the element's far end travels too
        };
        auto same = [&](const int32_t *stored) {
            return std::memcmp(stored, e.data(), size_t(c.elemSize)) == 0;
        };
        auto checkAll = [&](int32_t step) {
            ASSERT_EQ(t.count, int32_t(model.elems.size())) << step;
            std::vector<std::vector<int32_t>> seen;
            static std::vector<std::vector<int32_t>> *into;
            into = &seen;
            table_walk(
                &t,
                [](void *p, int32_t words) {
                    auto *w = static_cast<int32_t *>(p);
                    into->push_back({w, w + words + 1});
                },
                c.words);
            ASSERT_EQ(seen.size(), model.elems.size()) << step;
            for (size_t i = 0; i < seen.size(); i++) {
                std::vector<int32_t> want = model.elems[i].first;
                want.push_back(model.elems[i].second);
                ASSERT_EQ(seen[i], want) << "element " << i << " at step " << step;
                ASSERT_EQ(table_find(&t, model.elems[i].first.data()), int32_t(i)) << step;
            }
        };
        // The case must reach the layouts it is about.
        bool sawChunks = false, sawIndex = false;
        auto layout = [&] {
            vantl::TableView v = vantl::tableView(t);
            sawChunks |= vantl::isDirectory(v.elems);
            sawIndex |= vantl::arrayHeader(v.elems)->indexSpan != 0;
        };
        bool growing = true;
        for (int32_t step = 0; growing || !model.elems.empty(); step++) {
            layout();
            if (growing && int32_t(model.elems.size()) >= c.peak) growing = false;
            pick(step);
            uint32_t op = rng() % 10;
            if (op < (growing ? 7u : 2u)) {
                auto *stored = static_cast<int32_t *>(table_add(&t, e.data()));
                ASSERT_TRUE(same(stored)) << step;
                model.add(e.data());
            } else if (op < 9) {
                if (!growing && !model.elems.empty()) { // mostly keys that are there
                    const auto &victim = model.elems[rng() % model.elems.size()].first;
                    std::copy(victim.begin(), victim.end(), e.begin());
                }
                table_del(&t, e.data());
                model.del(e.data());
            }
            int32_t want = model.find(e.data());
            ASSERT_EQ(table_find(&t, e.data()), want) << step;
            auto *found = static_cast<int32_t *>(hasht_find(&t, e.data()));
            ASSERT_EQ(found != nullptr, want >= 0) << step;
            // Elements keep the allocation's alignment: their counters are atomic words.
            if (found != nullptr && c.elemSize % 8 == 0) {
                ASSERT_EQ(reinterpret_cast<uintptr_t>(found) % 8, 0u) << step;
            }
            if (found != nullptr) {
                ASSERT_EQ(found[c.words], model.elems[size_t(want)].second) << step;
            }
            if (step % 500 == 0) checkAll(step);
        }
        checkAll(-1);
        EXPECT_TRUE(sawChunks);
        if (c.dense) {
            EXPECT_TRUE(sawIndex);
        }
        table_deinit(&t);
    }
}

// A walk reads count and array again for every element: a callback that
// removes elements, shrinking the array under the walk, never makes it read
// the old array or past the end (the address sanitizer build sees either).
TEST(SortedTable, WalkFollowsATableThatShrinksUnderIt) {
    static sorted_table t;
    table_init(&t, sizeof(Elem), 1);
    for (int32_t i = 0; i < 600; i++) {
        Elem e{i, 0, i};
        table_add(&t, &e);
    }
    ASSERT_EQ(t.capacity, 772);
    static int visits;
    visits = 0;
    table_walk(
        &t,
        [](void *e, int32_t) {
            visits++;
            Elem gone = *static_cast<Elem *>(e);
            Elem last = static_cast<Elem *>(t.elems)[t.count - 1];
            table_del(&t, &gone);
            table_del(&t, &last);
        },
        0);
    EXPECT_EQ(visits, 200);
    EXPECT_EQ(t.count, 200);
    EXPECT_EQ(t.capacity, 515); // shrunk during the walk, at 259 elements
}
