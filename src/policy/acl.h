// Access-list rules: the inline first-match walk of the packet path, the
// port lists' steps in the IPv4/IPv6 paths, the list editing every
// list-driven feature uses, and the list report.
#pragma once

#include "path/command.h"
#include "path/frame.h"
#include "runtime/bytes.h"
#include "tables/lookup.h"

namespace vantl {

// Every masked field of the key equals the rule's value; a value with bits
// outside its mask never matches. The differences are OR-ed instead of
// compared one by one: the outcome is the same and the walk has one branch
// per rule.
inline bool aclMatch(const acl_key4 &k, const acl4_entry &r) {
    uint32_t differ = ((k.proto & r.protoMsk) ^ r.proto) | ((k.sport & r.sportMsk) ^ r.sport) |
                      ((k.dport & r.dportMsk) ^ r.dport) | ((k.tos & r.tosMsk) ^ r.tos) |
                      ((k.flow & r.flowMsk) ^ r.flow) | ((k.sgt & r.sgtMsk) ^ r.sgt) |
                      ((k.src & r.srcMsk) ^ r.src) | ((k.dst & r.dstMsk) ^ r.dst);
    return differ == 0;
}

inline bool aclMatch(const acl_key6 &k, const acl6_entry &r) {
    uint32_t differ = ((k.proto & r.protoMsk) ^ r.proto) | ((k.sport & r.sportMsk) ^ r.sport) |
                      ((k.dport & r.dportMsk) ^ r.dport) | ((k.tos & r.tosMsk) ^ r.tos) |
                      ((k.flow & r.flowMsk) ^ r.flow) | ((k.sgt & r.sgtMsk) ^ r.sgt);
    for (int w = 0; w < 4; w++)
        differ |= ((k.src[w] & r.srcMsk[w]) ^ r.src[w]) | ((k.dst[w] & r.dstMsk[w]) ^ r.dst[w]);
    return differ == 0;
}

template <class Key> struct RuleOf;
template <> struct RuleOf<acl_key4> { using type = acl4_entry; };
template <> struct RuleOf<acl_key6> { using type = acl6_entry; };

// ---- the decision structure of a rule list -----------------------------------
//
// Built by the writer with every root a list publishes (tables/table.h,
// deriveTable) and kept beside it: tuple-space search. Rules that can match
// at all (no value bit outside its mask) are grouped by their masks; inside
// a group a packet matches a rule exactly when its key ANDed with the masks
// equals the rule's values, so a hash of the masked key finds the one
// candidate, which the full comparison then confirms. Groups are taken in
// the order of their first rule, and the search ends at a group whose first
// rule comes after the best match so far: the result is the first matching
// rule in sequence order, as the linear walk finds it.

// The key's words in the order of the rule's value and mask pairs.
constexpr int kKeyWords4 = 8, kKeyWords6 = 14;
static_assert(sizeof(acl_key4) == 4 * kKeyWords4 && sizeof(acl_key6) == 4 * kKeyWords6);

struct RuleSlot {
    uint32_t hash;
    uint32_t position;         // in the list (sequence order)
    const unsigned char *rule; // the list element, null for an empty slot
};

struct RuleGroup {
    uint32_t firstRule; // position of the group's first rule
    uint32_t buckets;   // slot count - 1 (a power of two minus one)
    int32_t fields;     // key words the masks constrain
    uint8_t word[kKeyWords6];
    uint32_t mask[kKeyWords6];
    const RuleSlot *slots;
};

struct RuleClassifier {
    int32_t groups;
    const RuleGroup *group; // by first rule
};

inline uint32_t ruleHashStep(uint32_t h, uint32_t w) {
    h = (h ^ w) * 0x9E3779B1u;
    return h ^ (h >> 15);
}

// The list position and element of the first rule of `c` that matches the
// key, or null.
template <class Key> inline const unsigned char *classify(const RuleClassifier &c, const Key &key) {
    using Rule = typename RuleOf<Key>::type;
    const auto *words = reinterpret_cast<const uint32_t *>(&key);
    uint32_t best = ~0u;
    const unsigned char *found = nullptr;
    for (int32_t g = 0; g < c.groups; g++) {
        const RuleGroup &grp = c.group[g];
        if (grp.firstRule >= best) break;
        uint32_t h = 0;
        for (int32_t f = 0; f < grp.fields; f++)
            h = ruleHashStep(h, words[grp.word[f]] & grp.mask[f]);
        for (uint32_t i = h & grp.buckets;; i = (i + 1) & grp.buckets) {
            const RuleSlot &s = grp.slots[i];
            if (s.rule == nullptr) break;
            if (s.hash != h || !aclMatch(key, *reinterpret_cast<const Rule *>(s.rule))) continue;
            if (s.position < best) {
                best = s.position;
                found = s.rule;
            }
            break;
        }
    }
    return found;
}

// First rule in sequence order that matches `key`, counted with `length`
// bytes; null when none matches or the list is empty.
template <class Key>
inline typename RuleOf<Key>::type *firstMatch(const sorted_table &list, const Key &key,
                                              int64_t length) {
    using Rule = typename RuleOf<Key>::type;
    TableView v = tableView(list);
    if (v.elems == nullptr) return nullptr;
    const unsigned char *e;
    if (auto *c = static_cast<const RuleClassifier *>(derivedOf(v.elems)))
        e = classify(*c, key);
    else
        e = firstWhere(v, int32_t(sizeof(Rule)), [&](const unsigned char *r) {
            return aclMatch(key, *reinterpret_cast<const Rule *>(r));
        });
    auto *rule = reinterpret_cast<Rule *>(const_cast<unsigned char *>(e));
    if (rule != nullptr) count(rule->pack, rule->byte, length);
    return rule;
}

// Adds the rule of `cmd` (read from token `base` on) with its `nexthop` slot
// set to `nexthop`, or on "del" removes its sequence number; the list is
// created first if it has no storage.
void editList4(sorted_table &list, Command &cmd, int base, int32_t nexthop);
void editList6(sorted_table &list, Command &cmd, int base, int32_t nexthop);

// A port access list in the IP path: fragments and refusals go to the
// limited punt, a punt rule to the unconditional punt. True when permitted.
bool portAcl4(Frame &f, const sorted_table &list, Drop puntSite);
bool portAcl6(Frame &f, const sorted_table &list, Drop puntSite);

// Counters of rule i of a list, read before its report line is written.
struct RuleCounters {
    int32_t seq;
    long pack, byte;
};
// False past the end of the list.
bool ruleAt(const sorted_table &list, int32_t i, RuleCounters &out);
void ruleLine(const char *name, int32_t number, const RuleCounters &r);

// The list report: one "<name> <number> <seq> <pack> <byte>" line per rule of
// the list that `list()` finds at the time of each line (null: gone). A line
// may wait on a full socket for longer than the grace period after which the
// record holding the list, moved by a resize of its table, is freed.
template <class FindList> void ruleLines(const char *name, int32_t number, FindList list) {
    RuleCounters r;
    for (int32_t i = 0;; i++) {
        const sorted_table *l = list();
        if (l == nullptr || !ruleAt(*l, i, r)) return;
        ruleLine(name, number, r);
    }
}

} // namespace vantl
