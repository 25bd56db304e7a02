// Access-list rules: parsing, matching, first-match evaluation, port lists.
#include "policy/acl.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "path/records.h"
#include "path/text.h"

namespace vantl {
namespace {

// The generic walk and the report count and read rules of either family
// through the common leading fields.
static_assert(offsetof(acl4_entry, seq) == offsetof(acl6_entry, seq));
static_assert(offsetof(acl4_entry, act) == offsetof(acl6_entry, act));
static_assert(offsetof(acl4_entry, pack) == offsetof(acl6_entry, pack));
static_assert(offsetof(acl4_entry, byte) == offsetof(acl6_entry, byte));

constexpr int kRuleTokens = 20;

// A Command view over the rule tokens, so the rule reuses the lenient parsers.
Command ruleView(char **tokens) {
    static char empty[] = "";
    Command view{};
    for (int i = 0; i < kMaxTokens; i++)
        view.tok[i] = i < kRuleTokens ? tokens[i] : empty;
    view.started = kRuleTokens;
    return view;
}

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

template <class Rule> void editList(sorted_table &list, Command &cmd, int base, int32_t nexthop) {
    initList(list, static_cast<Rule *>(nullptr));
    Rule rule{};
    readRule(rule, cmd.tok + base);
    rule.nexthop = nexthop;
    if (cmd.del)
        table_del(&list, &rule.seq);
    else
        table_add(&list, &rule);
}

template <class Key>
bool portAcl(Frame &f, const sorted_table &list, const Key &key, Drop puntSite) {
    auto *rule = firstMatch(list, key, ipLength(f));
    if (rule != nullptr && rule->act == ACL_PERMIT) return true;
    if (rule != nullptr && rule->act == ACL_PUNT)
        punt(f, puntSite);
    else
        puntLimited(f);
    return false;
}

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

void doStatRound_acl(const char *name, int32_t number, sorted_table *list) {
    ruleLines(name, number, [list] { return list; });
}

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

int readAclMod(const char *word) {
    if (std::strcmp(word, "permit") == 0) return ACL_PERMIT;
    if (std::strcmp(word, "punt") == 0) return ACL_PUNT;
    return ACL_DENY;
}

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

void *search_ace(sorted_table *list, const void *key, acl_matcher_fn matcher, int32_t length) {
    unsigned char *rule = firstWhere(tableView(*list), list->elemSize,
                                     [&](const unsigned char *e) { return matcher(key, e) == 0; });
    if (rule == nullptr) return nullptr;
    count(*reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, pack)),
          *reinterpret_cast<uint64_t *>(rule + offsetof(acl4_entry, byte)), length);
    return rule;
}

int apply_acl(sorted_table *list, const void *key, acl_matcher_fn matcher, int32_t length) {
    auto *rule = static_cast<unsigned char *>(search_ace(list, key, matcher, length));
    if (rule == nullptr) return ACL_DENY;
    return *reinterpret_cast<int32_t *>(rule + offsetof(acl4_entry, act));
}

void acl4init(sorted_table *list) {
    if (list->elems == nullptr) table_init(list, sizeof(acl4_entry), 1);
}

void acl6init(sorted_table *list) {
    if (list->elems == nullptr) table_init(list, sizeof(acl6_entry), 1);
}

} // extern "C"
