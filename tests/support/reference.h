// Plain reference models of the lookup structures, for differential tests and
// fuzzing: a std::map for the sorted table and a linear scan of stored prefixes
// for the prefix tree. Slow and obviously right.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace reference {

// Sorted table of elements `keyWords` key words long (0 counts as 1) followed
// by one payload word, as a vector of (key, payload) kept in key order.
// std::vector<int32_t> compares like the table: signed, word by word.
struct Table {
    using Entry = std::pair<std::vector<int32_t>, int32_t>;
    int32_t keyWords;
    std::vector<Entry> elems;

    explicit Table(int32_t words) : keyWords(words < 1 ? 1 : words) {}

    std::vector<int32_t> keyOf(const int32_t *element) const {
        return {element, element + keyWords};
    }
    std::vector<Entry>::iterator lowerBound(const std::vector<int32_t> &key) {
        return std::lower_bound(
            elems.begin(), elems.end(), key,
            [](const Entry &e, const std::vector<int32_t> &k) { return e.first < k; });
    }
    void add(const int32_t *element) {
        auto key = keyOf(element);
        auto it = lowerBound(key);
        if (it != elems.end() && it->first == key)
            it->second = element[keyWords];
        else
            elems.insert(it, {key, element[keyWords]});
    }
    void del(const int32_t *key) {
        auto k = keyOf(key);
        auto it = lowerBound(k);
        if (it != elems.end() && it->first == k) elems.erase(it);
    }
    // What table_find answers: the index, or the complement of the insertion index.
    int32_t find(const int32_t *key) const {
        if (elems.empty()) return -1;
        auto k = keyOf(key);
        auto it = const_cast<Table *>(this)->lowerBound(k);
        auto index = int32_t(it - elems.begin());
        return it != elems.end() && it->first == k ? index : ~index;
    }
};

// A prefix: length, then `Words` address words in host order, then a payload
// word; the same layout as the tree's test elements.
template <int Words> struct Prefix {
    int32_t len;
    uint32_t addr[Words];
    uint32_t payload;
};

template <int Words> bool bitOf(const uint32_t *addr, int32_t i) {
    return (addr[i / 32] >> (31 - i % 32)) & 1;
}

template <int Words> bool covers(const Prefix<Words> &p, const uint32_t *addr) {
    for (int32_t i = 0; i < p.len; i++)
        if (bitOf<Words>(p.addr, i) != bitOf<Words>(addr, i)) return false;
    return true;
}

// The address with every bit past `len` cleared, so that equal prefixes compare equal.
template <int Words> std::array<uint32_t, Words> masked(const uint32_t *addr, int32_t len) {
    std::array<uint32_t, Words> out{};
    for (int32_t i = 0; i < len; i++)
        if (bitOf<Words>(addr, i)) out[i / 32] |= 1u << (31 - i % 32);
    return out;
}

template <int Words> struct Tree {
    static constexpr int32_t kBits = 32 * Words;
    std::vector<Prefix<Words>> stored;

    // The stored prefix equal to `p` (same length, same significant bits), or end.
    auto at(const Prefix<Words> &p) {
        return std::find_if(stored.begin(), stored.end(), [&](const Prefix<Words> &s) {
            return s.len == p.len && masked<Words>(s.addr, s.len) == masked<Words>(p.addr, p.len);
        });
    }
    // A re-added prefix keeps the element first stored, with the new contents.
    void add(const Prefix<Words> &p) {
        auto it = at(p);
        if (it != stored.end())
            *it = p;
        else
            stored.push_back(p);
    }
    void del(const Prefix<Words> &p) {
        auto it = at(p);
        if (it != stored.end()) stored.erase(it);
    }
    const Prefix<Words> *lpm(const uint32_t *addr) const {
        const Prefix<Words> *best = nullptr;
        for (const auto &p : stored)
            if (covers(p, addr) && (best == nullptr || p.len > best->len)) best = &p;
        return best;
    }
    // The tree's walk order: at the first differing bit the 0 side first; a
    // prefix after the longer prefixes below it.
    static bool walksBefore(const Prefix<Words> &a, const Prefix<Words> &b) {
        int32_t n = std::min(a.len, b.len);
        for (int32_t i = 0; i < n; i++) {
            bool x = bitOf<Words>(a.addr, i), y = bitOf<Words>(b.addr, i);
            if (x != y) return !x;
        }
        return a.len > b.len;
    }
    std::vector<Prefix<Words>> walkOrder() const {
        auto out = stored;
        std::sort(out.begin(), out.end(), walksBefore);
        return out;
    }
};

template <int Words> bool samePrefix(const Prefix<Words> &a, const Prefix<Words> &b) {
    return a.len == b.len && a.payload == b.payload &&
           std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

} // namespace reference
