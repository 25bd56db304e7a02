// The per-flow hash table (NAT translations, inspection sessions) through its
// exported functions, against a plain reference map: random inserts,
// overwrites and removals across many growths, lookups of present and absent
// keys, the walk, the count, and what a removed table leaves to its readers.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "vantl/vantl.h"

namespace {

using Key5 = std::array<uint32_t, 5>;

// A translation-sized element: five key words, a value, a counter pair.
struct Flow {
    Key5 key;
    uint32_t value;
    uint64_t pack, byte;
};

Flow flow(const Key5 &key, uint32_t value) { return Flow{key, value, value, 2 * uint64_t(value)}; }

const Flow *found(flow_table &t, const Key5 &key) {
    return static_cast<const Flow *>(flowt_find(&t, key.data()));
}

std::map<Key5, uint32_t> walked(flow_table &t) {
    static std::map<Key5, uint32_t> *into;
    std::map<Key5, uint32_t> out;
    into = &out;
    flowt_walk(
        &t,
        [](void *e, int32_t arg) {
            auto *f = static_cast<Flow *>(e);
            EXPECT_EQ(arg, 7);
            EXPECT_TRUE(into->emplace(f->key, f->value).second) << "walked twice";
        },
        7);
    return out;
}

struct FlowTableTest : ::testing::Test {
    flow_table t{};
    void SetUp() override { flowt_init(&t, sizeof(Flow), 5, offsetof(Flow, pack)); }
    void TearDown() override { flowt_deinit(&t); }
};

// Keys from a small space, so that adds hit present keys and removals absent
// ones; ports and addresses near each other, as the flows of one NAT pool are.
TEST_F(FlowTableTest, RandomChangesAgreeWithAPlainMapThroughEveryGrowth) {
    std::mt19937 rng(11);
    std::map<Key5, uint32_t> ref;
    auto randomKey = [&] {
        uint32_t n = rng() % 40000;
        return Key5{1024 + n % 500, 80, 0x0a000000 | n / 500, 0xc0000201, n % 3 == 0 ? 17u : 6u};
    };
    for (int round = 0; round < 12; round++) {
        for (int i = 0; i < 20000; i++) {
            Key5 k = randomKey();
            if (rng() % 4 == 0) {
                flowt_del(&t, k.data());
                ref.erase(k);
            } else {
                uint32_t v = rng();
                Flow f = flow(k, v);
                const Flow *stored = static_cast<const Flow *>(flowt_add(&t, &f));
                EXPECT_EQ(stored->value, v);
                ref[k] = v;
            }
        }
        ASSERT_EQ(t.count, int32_t(ref.size()));
        for (int i = 0; i < 5000; i++) {
            Key5 k = randomKey();
            auto it = ref.find(k);
            const Flow *f = found(t, k);
            if (it == ref.end()) {
                ASSERT_EQ(f, nullptr);
            } else {
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(f->key, k);
                ASSERT_EQ(f->value, it->second);
                ASSERT_EQ(f->pack, it->second) << "the element is stored whole";
            }
        }
        ASSERT_EQ(walked(t), ref);
    }
    // Emptied down to a few: the table moves to smaller arrays on the way.
    for (auto it = ref.begin(); it != ref.end();) {
        if (rng() % 500 == 0) {
            ++it;
            continue;
        }
        flowt_del(&t, it->first.data());
        it = ref.erase(it);
    }
    ASSERT_EQ(t.count, int32_t(ref.size()));
    ASSERT_EQ(walked(t), ref);
    for (const auto &[k, v] : ref)
        ASSERT_EQ(found(t, k)->value, v);
}

TEST_F(FlowTableTest, EveryKeyWordCountsAndAnOverwriteIsANewElement) {
    Key5 base{1, 2, 3, 4, 5};
    Flow f = flow(base, 100);
    flowt_add(&t, &f);
    for (int w = 0; w < 5; w++) {
        Key5 k = base;
        k[size_t(w)] ^= 0x80000000u;
        EXPECT_EQ(found(t, k), nullptr) << "word " << w;
    }
    int entered = beginTableRead(); // `before` is held across the overwrite
    const Flow *before = found(t, base);
    ASSERT_NE(before, nullptr);
    Flow again = flow(base, 200);
    flowt_add(&t, &again);
    EXPECT_EQ(t.count, 1);
    const Flow *after = found(t, base);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->value, 200u);
    EXPECT_EQ(after->pack, 200u);
    // The element a reader held is still the old one, whole.
    EXPECT_EQ(before->value, 100u);
    endTableRead(entered);
    flowt_del(&t, base.data());
    flowt_del(&t, base.data());
    EXPECT_EQ(found(t, base), nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_TRUE(walked(t).empty());
}

// A reader that holds an element across the move to a larger array counts
// into the old copy: the count reaches the new copy once the old array is
// freed. An element added again starts from its own counters.
TEST_F(FlowTableTest, CountsMadeInAReplacedArrayAreKept) {
    Key5 k{7, 7, 7, 7, 7};
    Flow f = flow(k, 100);
    flowt_add(&t, &f);
    std::atomic<int> step{0};
    std::thread reader([&] {
        int entered = beginTableRead();
        auto *e = static_cast<Flow *>(flowt_find(&t, k.data()));
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        std::atomic_ref<uint64_t>(e->pack).fetch_add(5, std::memory_order_relaxed);
        endTableRead(entered);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    for (uint32_t i = 0; i < 5000; i++) { // several moves to larger arrays
        Flow g = flow({i, 0, 0, 0, 17}, i);
        flowt_add(&t, &g);
    }
    step = 2;
    reader.join();
    // Changes finish the move in progress and poll the reclaimer: the old arrays go.
    for (int i = 0; i < 30; i++) {
        for (int k = 0; k < 100; k++)
            flowt_del(&t, Key5{1, 1, 1, 1, 1}.data());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(found(t, k)->pack, 105u);
    EXPECT_EQ(found(t, k)->byte, 200u);
    Flow again = flow(k, 1);
    flowt_add(&t, &again);
    EXPECT_EQ(found(t, k)->pack, 1u);
}

TEST(FlowTable, WithoutATableNothingIsFoundWalkedOrCounted) {
    flow_table none{};
    Key5 k{1, 2, 3, 4, 5};
    EXPECT_EQ(found(none, k), nullptr);
    EXPECT_TRUE(walked(none).empty());
    flowt_del(&none, k.data());
    flowt_deinit(&none);
    EXPECT_EQ(none.impl, nullptr);
}

// What a reader found stays readable until its section ends, even when the
// element is removed and the whole table retired meanwhile, while the writer
// goes on changing tables (ASan reports a read of freed memory).
TEST(FlowTable, AReaderKeepsWhatItFoundUntilItsSectionEnds) {
    flow_table t{}, other{};
    flowt_init(&t, sizeof(Flow), 5, offsetof(Flow, pack));
    flowt_init(&other, sizeof(Flow), 5, offsetof(Flow, pack));
    for (uint32_t i = 0; i < 1000; i++) {
        Flow f = flow({i, 0, 0, 0, 6}, i);
        flowt_add(&t, &f);
    }
    std::atomic<int> step{0};
    std::thread reader([&] {
        int entered = beginTableRead();
        const Flow *f = found(t, {500, 0, 0, 0, 6});
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        EXPECT_EQ(f->value, 500u);
        EXPECT_EQ(f->key[0], 500u);
        endTableRead(entered);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    Key5 gone{500, 0, 0, 0, 6};
    flowt_del(&t, gone.data());
    flowt_deinit(&t);
    // Every change polls the reclaimer: grace periods start and are checked.
    for (uint32_t i = 0; i < 20000; i++) {
        Flow f = flow({i, 1, 1, 1, 17}, i);
        flowt_add(&other, &f);
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    step = 2;
    reader.join();
    flowt_deinit(&other);
}

} // namespace
