// Lock-free readers of the per-flow hash table against its one writer:
// reader threads look up keys while the command thread inserts, overwrites
// and removes elements and grows tables from empty again and again. Elements
// that never change must always be found whole; an element that comes and
// goes is either missed or found whole with its own key; no count a reader
// adds is lost when the elements move to another array. Run pinned to one
// core, a reader is preempted in the middle of a probe all the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "testhost.h"
#include "vantl/vantl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kStable = 2000, kChurn = 30000;

struct Flow {
    std::array<uint32_t, 5> key;
    uint32_t version;
    uint32_t check; // derived from the key and the version: a torn element fails it
    uint64_t pack, byte;
};

uint32_t checkOf(const std::array<uint32_t, 5> &k, uint32_t version) {
    return k[0] * 2654435761u ^ k[2] ^ version * 40503u;
}

std::array<uint32_t, 5> keyOf(uint32_t i, uint32_t proto) {
    return {1024 + i % 4096, 443, 0x0a000000 | i / 4096, 0xc6336401, proto};
}

Flow flowOf(uint32_t i, uint32_t proto, uint32_t version) {
    Flow f{keyOf(i, proto), version, 0, 0, 0};
    f.check = checkOf(f.key, version);
    return f;
}

} // namespace

TEST(FlowTableStress, ReadersFindStableElementsWholeWhileTheWriterChurnsAndGrows) {
    // `grown` is emptied and filled again, growing through every size each time.
    flow_table steady{}, grown{};
    flowt_init(&steady, sizeof(Flow), 5, offsetof(Flow, pack));
    flowt_init(&grown, sizeof(Flow), 5, offsetof(Flow, pack));
    for (uint32_t i = 0; i < kStable; i++) {
        Flow f = flowOf(i, 6, 0);
        flowt_add(&steady, &f);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> missedStable{0}, torn{0}, hits{0}, counted{0};
    auto reader = [&](int seed) {
        std::mt19937 rng{uint32_t(seed)};
        while (!stop.load(std::memory_order_relaxed)) {
            int entered = beginTableRead();
            for (int n = 0; n < 64; n++) {
                uint32_t i = rng() % kStable;
                auto k = keyOf(i, 6);
                auto *s = static_cast<Flow *>(flowt_find(&steady, k.data()));
                if (s == nullptr || s->key != k || s->check != checkOf(k, s->version))
                    missedStable.fetch_add(1);
                else {
                    std::atomic_ref<uint64_t>(s->pack).fetch_add(1, std::memory_order_relaxed);
                    counted.fetch_add(1, std::memory_order_relaxed);
                }
                for (flow_table *t : {&steady, &grown}) {
                    auto c = keyOf(rng() % kChurn, 17);
                    auto *e = static_cast<Flow *>(flowt_find(t, c.data()));
                    if (e == nullptr) continue;
                    hits.fetch_add(1, std::memory_order_relaxed);
                    if (e->key != c || e->check != checkOf(c, e->version)) torn.fetch_add(1);
                }
            }
            endTableRead(entered);
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < testhost::stressReaderThreads(); r++)
        readers.emplace_back(reader, r + 1);

    std::mt19937 rng(5);
    auto until = Clock::now() + testhost::stressRunTime();
    uint32_t version = 0, refills = 0;
    while (Clock::now() < until) {
        for (int n = 0; n < 2000; n++) {
            uint32_t i = rng() % kChurn;
            Flow f = flowOf(i, 17, ++version);
            if (rng() % 3 == 0)
                flowt_del(&steady, f.key.data());
            else
                flowt_add(&steady, &f); // an overwrite for keys already there
        }
        if (grown.count >= int32_t(kChurn) / 2) {
            flowt_deinit(&grown);
            flowt_init(&grown, sizeof(Flow), 5, offsetof(Flow, pack));
            refills++;
        }
        for (int n = 0; n < 3000; n++) {
            Flow f = flowOf(uint32_t(grown.count) * 7 % kChurn, 17, ++version);
            flowt_add(&grown, &f);
        }
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(missedStable.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(hits.load(), 0u);
    EXPECT_GT(refills, 0u) << "the grown table went through its sizes";
    // A move in progress finishes with enough changes (each looks at up to 512
    // slots), and the arrays drained last go, their counts folded in, once
    // the writer has polled past their grace periods.
    for (int i = 0; i < 60; i++) {
        for (int k = 0; k < 100; k++)
            flowt_del(&steady, keyOf(kChurn + 1, 17).data());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < kStable; i++)
        total += static_cast<Flow *>(flowt_find(&steady, keyOf(i, 6).data()))->pack;
    EXPECT_EQ(total, counted.load()) << "counts lost in a move";
    flowt_deinit(&steady);
    flowt_deinit(&grown);
}
