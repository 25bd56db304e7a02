// Prefix tree: longest-prefix matches through the byte cache, removals that
// leave no stale cache entry, exact host prefixes, in-place replacement,
// post-order walks, and a differential run against a linear scan.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "reference.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

namespace {

using V4 = reference::Prefix<1>;
using V6 = reference::Prefix<4>;

struct Tree4 {
    prefix_tree tree;
    Tree4() { tree_init(&tree, sizeof(V4)); }

    void add(const std::string &addr, int32_t len, uint32_t payload) {
        V4 e{len, {frames::ip4(addr)}, payload};
        tree_add(&tree, &e);
    }
    void del(const std::string &addr, int32_t len) {
        V4 k{len, {frames::ip4(addr)}, 0};
        tree_del(&tree, &k);
    }
    const V4 *lpm(uint32_t addr) {
        V4 k{32, {addr}, 0};
        return static_cast<const V4 *>(tree_lpm(&tree, &k));
    }
    const V4 *lpm(const std::string &addr) { return lpm(frames::ip4(addr)); }
    // Payload of the match, or -1 for none.
    int64_t match(const std::string &addr) {
        const V4 *e = lpm(addr);
        return e == nullptr ? -1 : int64_t(e->payload);
    }
};

std::vector<uint32_t> visited;
void collect(void *e, int32_t arg) {
    visited.push_back(static_cast<V4 *>(e)->payload);
    visited.push_back(uint32_t(arg));
}

} // namespace

TEST(PrefixTree, LongestCoveringPrefixWins) {
    Tree4 t;
    EXPECT_EQ(t.match("10.1.2.3"), -1); // empty tree
    t.add("10.0.0.0", 8, 8);
    t.add("10.1.0.0", 16, 16);
    struct Case {
        const char *addr;
        int64_t before, withDefault;
    };
    const Case cases[] =
        {
            {"10.1.2.3", 16, 16}, {"10.1.255.255", 16, 16}, {"10.2.3.4", 8, 8},
            {"10.0.0.0", 8, 8},   {"11.0.0.1", -1, 0},      {"9.255.255.255", -1, 0},
            {"138.1.2.3", -1, 0}, // 10.1/16 with the top bit set
        };
    for (const Case &c : cases)
        EXPECT_EQ(t.match(c.addr), c.before) << c.addr;
    t.add("0.0.0.0", 0, 0);
    for (const Case &c : cases)
        EXPECT_EQ(t.match(c.addr), c.withDefault) << c.addr;
}

TEST(PrefixTree, LoneDefaultRouteIsFoundUntilRemoved) {
    Tree4 t;
    t.add("0.0.0.0", 0, 7);
    for (const char *a : {"0.0.0.0", "10.1.2.3", "255.255.255.255"})
        EXPECT_EQ(t.match(a), 7) << a;
    t.del("0.0.0.0", 0);
    for (const char *a : {"0.0.0.0", "10.1.2.3", "255.255.255.255"})
        EXPECT_EQ(t.match(a), -1) << a;
}

// Removing a prefix whose length is a multiple of 8 must also rebuild the
// cache below it: a /16 with a /24 under it, under a /8.
TEST(PrefixTree, RemovedPrefixIsNeverReturnedAgain) {
    Tree4 t;
    t.add("10.0.0.0", 8, 8);
    t.add("10.1.0.0", 16, 16);
    t.add("10.1.2.0", 24, 24);
    const V4 *sixteen = t.lpm("10.1.3.4");
    ASSERT_NE(sixteen, nullptr);
    t.del("10.1.0.0", 16);
    for (uint32_t x = 0; x < 65536; x++) {
        uint32_t addr = 0x0a010000 | x;
        const V4 *e = t.lpm(addr);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e, sixteen) << std::hex << addr;
        ASSERT_EQ(e->payload, (addr >> 8) == 0x0a0102 ? 24u : 8u) << std::hex << addr;
    }
    t.del("10.0.0.0", 8);
    EXPECT_EQ(t.match("10.2.3.4"), -1);
    EXPECT_EQ(t.match("10.1.3.4"), -1);
    EXPECT_EQ(t.match("10.1.2.3"), 24);
    t.del("10.0.0.0", 8); // absent now: nothing changes
    t.del("12.0.0.0", 8); // path never built
    EXPECT_EQ(t.match("10.1.2.3"), 24);

    Tree4 u;
    u.add("10.0.0.0", 8, 8);
    u.add("10.1.0.0", 16, 16);
    u.del("10.0.0.0", 8);
    EXPECT_EQ(u.match("10.2.3.4"), -1);
    EXPECT_EQ(u.match("10.1.2.3"), 16);
}

TEST(PrefixTree, HostPrefixesMatchOnlyTheirOwnAddress) {
    Tree4 t;
    t.add("192.0.2.1", 32, 32);
    EXPECT_EQ(t.match("192.0.2.1"), 32);
    for (int bit = 0; bit < 32; bit++)
        EXPECT_EQ(t.lpm(0xc0000201u ^ (1u << bit)), nullptr) << "bit " << bit;

    prefix_tree six;
    tree_init(&six, sizeof(V6));
    auto a = frames::ip6("2001:db8::1:2");
    V6 e{128, {}, 128};
    for (int w = 0; w < 4; w++)
        e.addr[w] = frames::get32(frames::Bytes(a.begin(), a.end()), 4 * w);
    tree_add(&six, &e);
    V6 probe = e;
    EXPECT_EQ(tree_lpm(&six, &probe), tree_lpm(&six, &e));
    ASSERT_NE(tree_lpm(&six, &probe), nullptr);
    for (int bit = 0; bit < 128; bit++) {
        probe = e;
        probe.addr[bit / 32] ^= 1u << (31 - bit % 32);
        EXPECT_EQ(tree_lpm(&six, &probe), nullptr) << "bit " << bit;
    }
}

TEST(PrefixTree, ReaddingAPrefixReplacesContentsInTheSameBlock) {
    Tree4 t;
    t.add("10.0.0.0", 8, 1);
    t.add("10.1.0.0", 16, 2);
    const V4 *before = t.lpm("10.2.0.0");
    t.add("10.0.0.0", 8, 3);
    EXPECT_EQ(t.lpm("10.2.0.0"), before);
    EXPECT_EQ(before->payload, 3u);
    EXPECT_EQ(t.match("10.1.0.0"), 2);
}

TEST(PrefixTree, WalkIsPostOrderZeroSideFirst) {
    Tree4 t;
    t.add("0.0.0.0", 0, 0);
    t.add("10.0.0.0", 8, 8);
    t.add("10.1.0.0", 16, 16);
    t.add("128.0.0.0", 1, 1);
    visited.clear();
    tree_walk(&t.tree, collect, 5);
    EXPECT_EQ(visited, (std::vector<uint32_t>{16, 5, 8, 5, 1, 5, 0, 5}));
}

// Which forwarding word the slots carry: none, every payload, or the
// payloads of /24 prefixes only (a kind test on the length word).
enum class Hops { none, payload, only24 };

// Random adds, removals and lookups on nesting prefixes, compared with a
// linear scan: every lookup after every step, and the walk order at the end.
// A forwarding word a lookup returns must be that of the element it found,
// as it stands after every overwrite and removal.
template <int Words> void differential(uint32_t seed, int steps, Hops hops = Hops::none) {
    using P = reference::Prefix<Words>;
    constexpr int32_t bits = 32 * Words;
    std::mt19937 rng(seed);
    prefix_tree tree;
    tree_init(&tree, sizeof(P));
    if (hops == Hops::payload) tree_forwardWord(&tree, offsetof(P, payload), -1, 0);
    if (hops == Hops::only24) tree_forwardWord(&tree, offsetof(P, payload), offsetof(P, len), 24);
    int hopsSeen = 0;
    reference::Tree<Words> model;
    // Few distinct addresses and lengths near the byte boundaries, so prefixes nest.
    std::vector<P> bases;
    for (int i = 0; i < 6; i++) {
        P p{bits, {}, 0};
        for (int w = 0; w < Words; w++)
            p.addr[w] = rng();
        bases.push_back(p);
    }
    const int32_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, bits - 1, bits};
    auto pick = [&](uint32_t payload) {
        P p = bases[rng() % bases.size()];
        p.len = lengths[rng() % std::size(lengths)];
        if (p.len > 0 && rng() % 3 == 0) p.addr[(p.len - 1) / 32] ^= 1u << (31 - (p.len - 1) % 32);
        p.payload = payload;
        return p;
    };
    for (int step = 0; step < steps; step++) {
        // Now and then a payload no slot can carry.
        P p = pick(step % 9 == 4 ? 0xfffffff0u + uint32_t(step % 16) : uint32_t(step));
        if (rng() % 3 != 0) {
            tree_add(&tree, &p);
            model.add(p);
        } else {
            tree_del(&tree, &p);
            model.del(p);
        }
        for (int probe = 0; probe < 8; probe++) {
            P q = pick(0);
            for (int32_t i = q.len; i < bits; i += 5)
                q.addr[i / 32] ^= rng() & (1u << (31 - i % 32));
            q.len = bits;
            auto *got = static_cast<const P *>(tree_lpm(&tree, &q));
            const P *want = model.lpm(q.addr);
            // The packet path's IPv4 lookup, unrolled over the address bytes, finds the same.
            if constexpr (Words == 1) {
                ASSERT_EQ(vantl::lpm4<const P>(tree, q.addr[0]), got) << "step " << step;
            }
            auto [found, hop] = vantl::lpmWithHop<const P, Words>(tree, q.addr);
            ASSERT_EQ(found, got) << "step " << step;
            if (hops == Hops::none) {
                ASSERT_EQ(hop, 0u) << "step " << step;
            }
            if (hop != 0) {
                hopsSeen++;
                ASSERT_EQ(hop, got->payload + 1) << "step " << step;
                if (hops == Hops::only24) {
                    ASSERT_EQ(got->len, 24) << "step " << step;
                }
            }
            ASSERT_EQ(got == nullptr, want == nullptr) << "step " << step;
            if (want != nullptr) {
                ASSERT_TRUE(reference::samePrefix(*got, *want)) << "step " << step;
            }
        }
    }
    static std::vector<P> walkedPrefixes;
    walkedPrefixes.clear();
    tree_walk(
        &tree, [](void *e, int32_t) { walkedPrefixes.push_back(*static_cast<P *>(e)); }, 0);
    auto expected = model.walkOrder();
    if (hops != Hops::none) {
        EXPECT_GT(hopsSeen, 0) << "no lookup ended at a forwarding word";
    }
    ASSERT_EQ(walkedPrefixes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_TRUE(reference::samePrefix(walkedPrefixes[i], expected[i])) << i;
}

TEST(PrefixTree, AgreesWithALinearScanOverRandomOperations) {
    differential<1>(1, 600);
    differential<4>(2, 400);
}

TEST(PrefixTree, ForwardingWordsFollowEveryChange) {
    for (uint32_t seed = 3; seed < 6; seed++) {
        differential<1>(seed, 600, Hops::payload);
        differential<1>(seed, 600, Hops::only24);
        differential<4>(seed, 400, Hops::payload);
    }
}
