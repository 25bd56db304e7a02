// libFuzzer harness over the lookup structures: each input is a sequence of
// adds, deletes, lookups and walks on a sorted table (two key words), an IPv4
// and an IPv6 prefix tree, mirrored on the plain models of reference.h. Any
// disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reference.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

namespace {

using P4 = reference::Prefix<1>;
using P6 = reference::Prefix<4>;

// Reading past the end yields zeros instead of failing, so a step cut short by the end of the
// input still runs, with zero operands. The main loop stops on more(), not on next().
struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// The step is the index of the operation in the input; the walks after the last operation pass -1.
[[noreturn]] void disagree(const char *what, int step) {
    std::fprintf(stderr, "tables_fuzz: %s disagrees with the model at step %d\n", what, step);
    std::abort();
}

// Table keys from a byte: signed values that spread over the whole word range.
struct Elem {
    // Field order matters: the two key words come first and the payload follows, because the model
    // is handed a pointer to k0 and the chunk key check compares the first 8 bytes.
    int32_t k0, k1, payload;
};
Elem element(Input &in, int32_t payload) {
    // Repeating the byte reaches both signs: 0x01 gives 0x01010101, 0x80 gives the negative
    // 0x80808080. The second word is -2 to 1, so there are just 1024 distinct keys here and
    // repeated adds and real deletes come up often.
    return {int32_t(uint32_t(in.next()) * 0x01010101u), int32_t(in.next() % 4) - 2, payload};
}

P4 prefix4(Input &in, uint32_t payload) {
    // Lengths run from 0, the default route, to 32 inclusive. Address bits past the length are not
    // cleared here.
    P4 p{int32_t(in.next() % 33), {}, payload};
    for (int i = 0; i < 4; i++)
        p.addr[0] = p.addr[0] << 8 | in.next();
    return p;
}
// Two bytes per word keep IPv6 inputs short while prefixes still nest.
P6 prefix6(Input &in, uint32_t payload) {
    P6 p{int32_t(in.next() % 129), {}, payload};
    // Bytes 0xAB and 0xCD give the word 0xAB00CD00.
    for (uint32_t &w : p.addr)
        w = uint32_t(in.next()) << 24 | uint32_t(in.next()) << 8;
    return p;
}

template <int Words>
void checkLookup(prefix_tree &tree, const reference::Tree<Words> &model,
                 reference::Prefix<Words> probe, int step) {
    // Replaces the random length with the full width, so the lookup is for a single address: 32
    // bits for IPv4, 128 for IPv6.
    probe.len = 32 * Words;
    auto *got = static_cast<const reference::Prefix<Words> *>(tree_lpm(&tree, &probe));
    const auto *want = model.lpm(probe.addr);
    // Presence is compared first, so that both pointers are known to be set before the next line
    // dereferences them.
    if ((got == nullptr) != (want == nullptr)) disagree("tree_lpm", step);
    if (want != nullptr && !reference::samePrefix(*got, *want)) disagree("tree_lpm element", step);
}

template <int Words> std::vector<reference::Prefix<Words>> walked(prefix_tree &tree) {
    // Static so that the lambda can reach it without a capture, which it needs to convert to a
    // plain function pointer. It outlives the call, hence the clear.
    static std::vector<reference::Prefix<Words>> out;
    out.clear();
    tree_walk(
        &tree, [](void *e, int32_t) { out.push_back(*static_cast<reference::Prefix<Words> *>(e)); },
        0);
    return out;
}

template <int Words>
void checkWalk(prefix_tree &tree, const reference::Tree<Words> &model, int step) {
    auto got = walked<Words>(tree);
    auto want = model.walkOrder();
    // Must precede the loop, which indexes both vectors by the size of one.
    if (got.size() != want.size()) disagree("tree_walk count", step);
    for (size_t i = 0; i < got.size(); i++)
        if (!reference::samePrefix(got[i], want[i])) disagree("tree_walk order", step);
}

// The root's own count (which readers use), every element through the
// readers' accessor, a directory's chunks in order and of the right sizes.
void checkTable(sorted_table &table, const reference::Table &model, int step) {
    if (table.count != int32_t(model.elems.size())) disagree("table count", step);
    vantl::TableView v = vantl::tableView(table);
    if (v.count != table.count) disagree("root count", step);
    int32_t i = 0;
    for (const auto &[key, payload] : model.elems) {
        auto *e = reinterpret_cast<const Elem *>(vantl::elementAt(v, i, sizeof(Elem)));
        if (e->k0 != key[0] || e->k1 != key[1] || e->payload != payload)
            disagree("table contents", step);
        i++;
    }
    // A flat table has no chunks to check.
    if (!vantl::isDirectory(v.elems)) return;
    int32_t before = 0;
    for (int32_t c = 0; c < vantl::chunkCount(v.elems); c++) {
        const vantl::ChunkRef &r = vantl::chunkRefs(v.elems)[c];
        // Each chunk records how many elements precede it: chunks of 100 and 50 elements must
        // carry 0 and 100, and the sum after the loop must be 150. Empty chunks are not allowed.
        if (r.before != before || r.count <= 0 || vantl::arrayHeader(r.elems)->count != r.count)
            disagree("chunk counts", step);
        if (std::memcmp(vantl::chunkFirstKey(v.elems, c, 2), r.elems, 8) != 0)
            disagree("chunk first key", step);
        before += r.count;
    }
    if (before != v.count) disagree("chunk total", step);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    sorted_table table;
    // Two key words, so the payload takes no part in ordering or matching.
    table_init(&table, sizeof(Elem), 2);
    reference::Table tableModel(2);
    prefix_tree tree4, tree6;
    tree_init(&tree4, sizeof(P4));
    tree_init(&tree6, sizeof(P6));
    reference::Tree<1> model4;
    reference::Tree<4> model6;

    for (int step = 0; in.more(); step++) {
        // The step number as payload tells a later add of the same key from an earlier one.
        auto payload = int32_t(step);
        switch (in.next() % 12) {
        case 0: {
            Elem e = element(in, payload);
            auto *stored = static_cast<Elem *>(table_add(&table, &e));
            if (stored->k0 != e.k0 || stored->k1 != e.k1 || stored->payload != payload)
                disagree("table_add result", step);
            tableModel.add(&e.k0);
            break;
        }
        case 1: {
            Elem e = element(in, 0);
            table_del(&table, &e);
            tableModel.del(&e.k0);
            break;
        }
        case 2: {
            Elem e = element(in, 0);
            // The model's index is negative when the key is absent; table_find must return the
            // same value, while hasht_find is compared on presence alone.
            int32_t want = tableModel.find(&e.k0);
            if (table_find(&table, &e) != want) disagree("table_find", step);
            if ((hasht_find(&table, &e) != nullptr) != (want >= 0)) disagree("hasht_find", step);
            break;
        }
        case 3: { // a run of keys, to cross the resize steps and the chunked layout
            Elem e = element(in, payload);
            // The run is 1 to 256 keys, or 8 to 2048 when the multiplier applies. Only the second
            // key word advances, so the keys are consecutive.
            int run = (in.next() + 1) * (in.next() % 16 == 0 ? 8 : 1);
            for (int n = run; n > 0; n--, e.k1++) {
                table_add(&table, &e);
                tableModel.add(&e.k0);
            }
            break;
        }
        case 4: {
            Elem e = element(in, 0);
            // Deletes 1 to 256 consecutive keys, whether or not they are present.
            for (int n = in.next() + 1; n > 0; n--, e.k1++) {
                table_del(&table, &e);
                tableModel.del(&e.k0);
            }
            break;
        }
        case 5: {
            P4 p = prefix4(in, uint32_t(payload));
            tree_add(&tree4, &p);
            model4.add(p);
            break;
        }
        case 6: {
            P4 p = prefix4(in, 0);
            tree_del(&tree4, &p);
            model4.del(p);
            break;
        }
        case 7:
            checkLookup(tree4, model4, prefix4(in, 0), step);
            break;
        case 8: {
            P6 p = prefix6(in, uint32_t(payload));
            tree_add(&tree6, &p);
            model6.add(p);
            break;
        }
        case 9: {
            P6 p = prefix6(in, 0);
            tree_del(&tree6, &p);
            model6.del(p);
            break;
        }
        case 10:
            checkLookup(tree6, model6, prefix6(in, 0), step);
            break;
        // Only the value 11 gets here; walking both trees costs time in proportion to their size,
        // so it is one operation among twelve.
        default:
            checkWalk(tree4, model4, step);
            checkWalk(tree6, model6, step);
            break;
        }
        // Runs after tree operations too, whereas the trees are compared in full only by the walk
        // operation and once after the loop.
        checkTable(table, tableModel, step);
    }
    checkWalk(tree4, model4, -1);
    checkWalk(tree6, model6, -1);

    table_deinit(&table);
    // Gives every cache, list and element back (after the grace period).
    tree_deinit(&tree4);
    tree_deinit(&tree6);
    return 0;
}
