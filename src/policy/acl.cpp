// Access-list rules: parsing, matching, first-match evaluation, port lists.
#include "policy/acl.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "path/records.h"
#include "path/text.h"
#include "runtime/fatal.h"
#include "tables/table.h"

namespace vantl {
namespace {

// The generic walk and the report count and read rules of either family
// through the common leading fields.
static_assert(offsetof(acl4_entry, seq) == offsetof(acl6_entry, seq));
static_assert(offsetof(acl4_entry, act) == offsetof(acl6_entry, act));
static_assert(offsetof(acl4_entry, pack) == offsetof(acl6_entry, pack));
static_assert(offsetof(acl4_entry, byte) == offsetof(acl6_entry, byte));

// Token positions a rule spans, counted from the same origin as the indexes in readCommon, whose
// last field (sgtMsk) is token 19.
constexpr int kRuleTokens = 20;

// A Command view over the rule tokens, so the rule reuses the lenient parsers.
Command ruleView(char **tokens) {
    // The view is returned by value but keeps pointers to this string, so it has to be static to
    // outlive the call.
    static char empty[] = "";
    Command view{};
    // Only the first kRuleTokens pointers of the caller's array are read, so the array must hold
    // at least that many; every later position reads as an empty word.
    for (int i = 0; i < kMaxTokens; i++)
        view.tok[i] = i < kRuleTokens ? tokens[i] : empty;
    view.started = kRuleTokens;
    return view;
}

// Fills the fields both families share. Tokens 6 to 9 are the addresses and their masks, whose
// format differs by family, so readAcl4 and readAcl6 add them afterwards.
template <class Rule> void readCommon(Rule &r, const Command &t) {
    r.seq = t.num(2);
    r.act = readAclMod(t.str(3));
    r.proto = uint32_t(t.num(4));
    r.protoMsk = uint32_t(t.num(5));
    r.sport = uint32_t(t.num(10));
    r.sportMsk = uint32_t(t.num(11));
    r.dport = uint32_t(t.num(12));
    r.dportMsk = uint32_t(t.num(13));
    r.tos = uint32_t(t.num(14));
    r.tosMsk = uint32_t(t.num(15));
    r.flow = uint32_t(t.num(16));
    r.flowMsk = uint32_t(t.num(17));
    r.sgt = uint32_t(t.num(18));
    r.sgtMsk = uint32_t(t.num(19));
}

void initList(sorted_table &list, acl4_entry *) { acl4init(&list); }
void initList(sorted_table &list, acl6_entry *) { acl6init(&list); }
void readRule(acl4_entry &r, char **tokens) { readAcl4(&r, tokens); }
void readRule(acl6_entry &r, char **tokens) { readAcl6(&r, tokens); }

// `base` shifts the rule's token numbering: with base 1, as the port lists use it, the sequence
// number (rule token 2) is command token 3. The whole rule is parsed for a delete too, but
// table_del gets only its sequence number.
template <class Rule> void editList(sorted_table &list, Command &cmd, int base, int32_t nexthop) {
    initList(list, static_cast<Rule *>(nullptr));
    // Zeroed because the parsers leave nexthop, pack and byte alone; a rule is handed to table_add
    // with counters of 0.
    Rule rule{};
    readRule(rule, cmd.tok + base);
    rule.nexthop = nexthop;
    if (cmd.del)
        table_del(&list, &rule.seq);
    else
        table_add(&list, &rule);
}

// Applies the first matching rule, which firstMatch has counted by the time its action is looked
// at. A deny rule and no match at all (so also an empty list) end the same way, in the limited
// punt. `puntSite` also selects the denied site: acl_out_punt gives acl_out_denied, any other
// value acl_in_denied.
template <class Key>
bool portAcl(Frame &f, const sorted_table &list, const Key &key, Drop puntSite) {
    auto *rule = firstMatch(list, key, ipLength(f));
    if (rule != nullptr && rule->act == ACL_PERMIT) return true;
    if (rule != nullptr && rule->act == ACL_PUNT)
        punt(f, puntSite);
    else
        puntLimited(f, puntSite == Drop::acl_out_punt ? Drop::acl_out_denied : Drop::acl_in_denied);
    return false;
}

// ---- the decision structure ---------------------------------------------------

// A rule's values and masks in the order of the key's words.
template <int Words> struct RuleWords { std::array<uint32_t, Words> value, mask; };
// Word k here has to be the same field as word k of acl_key4, because classify reads the key as a
// plain array of words and picks them by the numbers stored from this order.
RuleWords<kKeyWords4> wordsOf(const acl4_entry &r) {
    RuleWords<kKeyWords4> w;
    const uint32_t *pairs = &r.src; // src, srcMsk, dst, dstMsk, proto, protoMsk, ...
    for (int i = 0; i < kKeyWords4; i++) {
        w.value[size_t(i)] = pairs[2 * i];
        w.mask[size_t(i)] = pairs[2 * i + 1];
    }
    return w;
}
// The IPv6 addresses are four-word arrays, each followed by its mask array instead of alternating
// word by word. Source goes to words 0-3, destination to 4-7, and the six scalar fields to 8-13.
RuleWords<kKeyWords6> wordsOf(const acl6_entry &r) {
    RuleWords<kKeyWords6> w;
    for (int i = 0; i < 4; i++) {
        w.value[size_t(i)] = r.src[i];
        w.mask[size_t(i)] = r.srcMsk[i];
        w.value[size_t(4 + i)] = r.dst[i];
        w.mask[size_t(4 + i)] = r.dstMsk[i];
    }
    const uint32_t *pairs = &r.proto; // proto, protoMsk, sport, sportMsk, ...
    for (int i = 0; i < 6; i++) {
        w.value[size_t(8 + i)] = pairs[2 * i];
        w.mask[size_t(8 + i)] = pairs[2 * i + 1];
    }
    return w;
}
// The pointer walk in wordsOf needs the pairs to lie without gaps: 8 pairs are 16 words, so the
// last starts 60 bytes after the first. Only the distance is checked; the order of the fields in
// between must be kept by hand.
static_assert(offsetof(acl4_entry, sgtMsk) - offsetof(acl4_entry, src) == 4 * (2 * kKeyWords4 - 1));
static_assert(offsetof(acl6_entry, sgtMsk) - offsetof(acl6_entry, proto) == 4 * 11);

// Builds the structure classify searches, for exactly the elements under `root`. An empty list
// still yields a block, with zero groups, so that firstMatch finds a classifier and gets null from
// it.
template <class Rule> void *buildClassifier(const sorted_table &list, const unsigned char *root) {
    constexpr int Words = sizeof(wordsOf(Rule{}).value) / 4;
    struct Member {
        uint32_t position;
        const unsigned char *rule;
        RuleWords<Words> w;
    };
    // Count and elements both come from the root passed in, not from the list's own view, so the
    // positions and pointers stored below belong to the root this structure accompanies.
    TableView v{const_cast<unsigned char *>(root), arrayHeader(root)->count};
    std::vector<Member> all;
    for (int32_t i = 0; i < v.count; i++) {
        const unsigned char *e = elementAt(v, i, list.elemSize);
        RuleWords<Words> w = wordsOf(*reinterpret_cast<const Rule *>(e));
        // For example, value 5 under mask 4 can't match, as the masked key is 0 or 4. Such rules
        // are left out, yet the others keep their list index as position.
        bool possible = true; // a value bit outside its mask never matches
        for (int k = 0; k < Words; k++)
            possible &= (w.value[size_t(k)] & ~w.mask[size_t(k)]) == 0;
        if (possible) all.push_back({uint32_t(i), e, w});
    }
    // Groups: runs of equal masks, members in list order; taken by first rule.
    auto sameMasks = [&](const Member &x, const Member &y) {
        // Any consistent order will do, since the sort only has to bring equal masks together. It
        // must be stable: list order inside a group gives firstRule and decides which duplicate
        // wins.
        return std::memcmp(x.w.mask.data(), y.w.mask.data(), sizeof(x.w.mask));
    };
    std::vector<const Member *> byMasks;
    for (const Member &m : all)
        byMasks.push_back(&m);
    // (On pointers, not vector iterators: a Debug build would export libstdc++'s
    // unique three-way comparison object with the iterators' operator<=>.)
    std::stable_sort(byMasks.data(), byMasks.data() + byMasks.size(),
                     [&](const Member *x, const Member *y) { return sameMasks(*x, *y) < 0; });
    struct Span {
        size_t from, n;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < byMasks.size(); i++) {
        // Masks A, A, B in sorted order give the spans {0, 2} and {2, 1}.
        if (i == 0 || sameMasks(*byMasks[i - 1], *byMasks[i]) != 0) spans.push_back({i, 0});
        spans.back().n++;
    }
    // classify stops at the first group whose firstRule isn't below its best match, which is
    // correct only with the groups in ascending order of first rule.
    std::sort(spans.data(), spans.data() + spans.size(), [&](const Span &x, const Span &y) {
        return byMasks[x.from]->position < byMasks[y.from]->position;
    });
    // One block: the classifier, its groups, their slots.
    size_t slots = 0;
    std::vector<uint32_t> buckets;
    for (const Span &sp : spans) {
        // The smallest power of two that is at least twice the group's size: 3 rules get 8 slots,
        // 1 rule gets 2. At least half the slots stay empty, which is what ends the probe loops
        // here and in classify.
        uint32_t b = 2;
        while (b < 2 * sp.n)
            b *= 2;
        buckets.push_back(b);
        slots += b;
    }
    size_t bytes =
        sizeof(RuleClassifier) + sizeof(RuleGroup) * spans.size() + sizeof(RuleSlot) * slots;
    // Zeroed memory matters: a null `rule` marks an empty slot. Keeping everything in one block
    // lets releaseClassifier drop it with a single free.
    auto *block = static_cast<unsigned char *>(callocOrDie(1, bytes));
    auto *c = reinterpret_cast<RuleClassifier *>(block);
    auto *groups = reinterpret_cast<RuleGroup *>(block + sizeof(RuleClassifier));
    auto *slot = reinterpret_cast<RuleSlot *>(groups + spans.size());
    c->groups = int32_t(spans.size());
    c->group = groups;
    for (size_t g = 0; g < spans.size(); g++) {
        RuleGroup &grp = groups[g];
        const Member *const *members = byMasks.data() + spans[g].from;
        size_t n = spans[g].n;
        const auto &masks = members[0]->w.mask;
        grp.firstRule = members[0]->position;
        grp.buckets = buckets[g] - 1;
        grp.fields = 0;
        for (int k = 0; k < Words; k++) {
            // A word with mask 0 accepts any key value, so it is neither stored nor hashed. A rule
            // with all masks 0 leaves no fields, and its hash 0 is then found by every key.
            if (masks[size_t(k)] == 0) continue;
            grp.word[grp.fields] = uint8_t(k);
            grp.mask[grp.fields] = masks[size_t(k)];
            grp.fields++;
        }
        grp.slots = slot;
        auto *table = slot;
        slot += buckets[g];
        std::vector<const Member *> in(buckets[g], nullptr); // the member of each slot
        for (size_t k = 0; k < n; k++) {
            const Member &m = *members[k];
            // The values are hashed without masking, since they have no bits outside their masks;
            // a matching key, masked by classify, therefore gives the same hash.
            uint32_t h = 0;
            for (int32_t f = 0; f < grp.fields; f++)
                h = ruleHashStep(h, m.w.value[grp.word[f]]);
            uint32_t i = h & grp.buckets;
            bool shadowed = false; // a rule with the same values comes first: this one never wins
            // Equal values hash alike and start at the same slot, and no slot is ever emptied, so
            // an earlier duplicate is met before the first free slot.
            for (; in[i] != nullptr; i = (i + 1) & grp.buckets)
                shadowed |=
                    std::memcmp(in[i]->w.value.data(), m.w.value.data(), sizeof(m.w.value)) == 0;
            if (shadowed) continue;
            in[i] = &m;
            // The slot points at the list element itself, not a copy, because firstMatch counts
            // hits through that pointer. The structure must not be used after its root is gone.
            table[i] = {h, m.position, m.rule};
        }
    }
    return c;
}

void releaseClassifier(void *c) { std::free(c); }

const TableDerived kRuleList4{buildClassifier<acl4_entry>, releaseClassifier};
const TableDerived kRuleList6{buildClassifier<acl6_entry>, releaseClassifier};

// The member pointer selects which of the port record's lists to edit. The record is fetched
// before and handed to portRecordDone after the edit, for an add and a delete alike.
template <class Rule> int portListCmd(Command &cmd, sorted_table port2vrf_entry::*list) {
    port2vrf_entry *rec = portRecord(cmd.num(2));
    editList<Rule>(rec->*list, cmd, 1, 0);
    portRecordDone(cmd.num(2));
    return 0;
}

} // namespace

void editList4(sorted_table &list, Command &cmd, int base, int32_t nexthop) {
    editList<acl4_entry>(list, cmd, base, nexthop);
}
void editList6(sorted_table &list, Command &cmd, int base, int32_t nexthop) {
    editList<acl6_entry>(list, cmd, base, nexthop);
}

// Works for both families: the acl4_entry offsets hold for acl6_entry by the assertions at the
// top, and the step between rules is the list's own elemSize. Only the upper end is checked, so
// `i` must not be negative.
bool ruleAt(const sorted_table &list, int32_t i, RuleCounters &out) {
    TableView v = tableView(list);
    if (i >= v.count || v.elems == nullptr) return false;
    unsigned char *rule = elementAt(v, i, list.elemSize);
    std::memcpy(&out.seq, rule + offsetof(acl4_entry, seq), sizeof(out.seq));
    out.pack = counter(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, pack)));
    out.byte = counter(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, byte)));
    return true;
}

void ruleLine(const char *name, int32_t number, const RuleCounters &r) {
    std::fprintf(commandTx, "%s %i %i %li %li\r\n", name, number, r.seq, r.pack, r.byte);
}

bool portAcl4(Frame &f, const sorted_table &list, Drop puntSite) {
    return portAcl(f, list, f.key4, puntSite);
}
bool portAcl6(Frame &f, const sorted_table &list, Drop puntSite) {
    return portAcl(f, list, f.key6, puntSite);
}

int inacl4Cmd(packet_context *, Command &cmd) {
    return portListCmd<acl4_entry>(cmd, &port2vrf_entry::inacl4);
}
int inacl6Cmd(packet_context *, Command &cmd) {
    return portListCmd<acl6_entry>(cmd, &port2vrf_entry::inacl6);
}
int outacl4Cmd(packet_context *, Command &cmd) {
    return portListCmd<acl4_entry>(cmd, &port2vrf_entry::outacl4);
}
int outacl6Cmd(packet_context *, Command &cmd) {
    return portListCmd<acl6_entry>(cmd, &port2vrf_entry::outacl6);
}

} // namespace vantl

using namespace vantl;

extern "C" {

// The finder returns the same pointer for every line, so the caller has to keep the list in place
// until the report ends.
void doStatRound_acl(const char *name, int32_t number, sorted_table *list) {
    ruleLines(name, number, [list] { return list; });
}

// Sets only the fields that come from tokens; nexthop, pack and byte keep what the caller put
// there.
void readAcl4(acl4_entry *rule, char **tokens) {
    Command t = ruleView(tokens);
    readCommon(*rule, t);
    t.addr4(6, rule->src);
    t.addr4(7, rule->srcMsk);
    t.addr4(8, rule->dst);
    t.addr4(9, rule->dstMsk);
}

void readAcl6(acl6_entry *rule, char **tokens) {
    Command t = ruleView(tokens);
    readCommon(*rule, t);
    t.addr6(6, rule->src);
    t.addr6(7, rule->srcMsk);
    t.addr6(8, rule->dst);
    t.addr6(9, rule->dstMsk);
}

// The comparison is exact, so any other word, an empty or misspelled one included, becomes a deny.
int readAclMod(const char *word) {
    if (std::strcmp(word, "permit") == 0) return ACL_PERMIT;
    if (std::strcmp(word, "punt") == 0) return ACL_PUNT;
    return ACL_DENY;
}

// Returns 0 for a match, the sense search_ace tests for.
int acl4_matcher(const void *key, const void *rule) {
    return aclMatch(*static_cast<const acl_key4 *>(key), *static_cast<const acl4_entry *>(rule))
               ? 0
               : 1;
}

int acl6_matcher(const void *key, const void *rule) {
    return aclMatch(*static_cast<const acl_key6 *>(key), *static_cast<const acl6_entry *>(rule))
               ? 0
               : 1;
}

// Walks the rules one by one through `matcher`, without the classifier. Matcher, key and list must
// be of the same family, as nothing here checks it. A hit is counted before it is returned.
void *search_ace(sorted_table *list, const void *key, acl_matcher_fn matcher, int32_t length) {
    unsigned char *rule = firstWhere(tableView(*list), list->elemSize,
                                     [&](const unsigned char *e) { return matcher(key, e) == 0; });
    if (rule == nullptr) return nullptr;
    count(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, pack)),
          *reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, byte)), length);
    return rule;
}

// No match means deny, as in portAcl, but the caller gets the action and does any punting itself.
int apply_acl(sorted_table *list, const void *key, acl_matcher_fn matcher, int32_t length) {
    auto *rule = static_cast<unsigned char *>(search_ace(list, key, matcher, length));
    if (rule == nullptr) return ACL_DENY;
    return *reinterpret_cast<int32_t *>(rule + offsetof(acl4_entry, act));
}

// A list carries its decision structure from its creation on.
void acl4init(sorted_table *list) {
    // Storage marks a list as set up, which lets editList call this before every edit without
    // resetting the rules.
    if (list->elems != nullptr) return;
    table_init(list, sizeof(acl4_entry), 1);
    deriveTable(list, &kRuleList4);
}

void acl6init(sorted_table *list) {
    if (list->elems != nullptr) return;
    table_init(list, sizeof(acl6_entry), 1);
    deriveTable(list, &kRuleList6);
}

} // extern "C"
