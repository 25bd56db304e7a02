// Access-list rules: the inline first-match walk of the packet path, the
// port lists' commands and their steps in the IPv4/IPv6 paths.
#pragma once

#include "control/command.h"
#include "forward/frame.h"
#include "forward/port.h"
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

// First rule in sequence order that matches `key`, counted with `length`
// bytes; null when none matches or the list is empty.
template <class Key>
inline typename RuleOf<Key>::type *firstMatch(const sorted_table &list, const Key &key,
                                              int64_t length) {
    using Rule = typename RuleOf<Key>::type;
    TableView v = tableView(list);
    int32_t n = v.count;
    auto *rules = reinterpret_cast<Rule *>(v.elems);
    if (rules == nullptr) return nullptr;
    for (int32_t i = 0; i < n; i++) {
        if (!aclMatch(key, rules[i])) continue;
        count(rules[i].pack, rules[i].byte, length);
        return &rules[i];
    }
    return nullptr;
}

// Bytes of the IP packet: the IP paths cut `end` to the header's length.
inline int32_t ipLength(const Frame &f) { return f.limit() - f.l3; }

// Adds the rule of `cmd` (read from token `base` on) with its `nexthop` slot
// set to `nexthop`, or on "del" removes its sequence number; the list is
// created first if it has no storage.
void editList4(sorted_table &list, Command &cmd, int base, int32_t nexthop);
void editList6(sorted_table &list, Command &cmd, int base, int32_t nexthop);

// A port access list in the IP path: fragments and refusals go to the
// limited punt, a punt rule to the unconditional punt. True when permitted.
bool portAcl4(Frame &f, const sorted_table &list, Drop puntSite);
bool portAcl6(Frame &f, const sorted_table &list, Drop puntSite);

int inacl4Cmd(packet_context *ctx, Command &cmd);
int inacl6Cmd(packet_context *ctx, Command &cmd);
int outacl4Cmd(packet_context *ctx, Command &cmd);
int outacl6Cmd(packet_context *ctx, Command &cmd);

} // namespace vantl
