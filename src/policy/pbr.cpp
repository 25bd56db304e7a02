// Policy-based routing: the step of the IP paths, after the sampler and
// before the destination lookup, and the rule commands.
#include "policy/pbr.h"

#include "path/output.h"
#include "path/records.h"
#include "policy/acl.h"
#include "policy/tuple.h"

namespace vantl {
namespace {

// Matches a packet against its VRF's policy list and carries out the first matching permit rule:
// carry on, switch VRF, or send to a neighbour with or without a label. V4 and V6 offer the same
// static names, so one set of templates serves both families. The packet side runs from
// policyRoute to act, which returns true to keep routing, or false with `left` set. The command
// side runs through pbrCommand, which edits the same list that policyRoute searches.
struct V4 {
    using Rule = acl4_entry;
    static vrf2rib_entry *find(int32_t vrf) { return findVrf4(vrf); }
    static vrf2rib_entry *record(int32_t vrf) { return vrf4(vrf); }
    static Next sendRouted(Frame &f, int32_t id) { return sendRouted4(f, id); }
    static Next sendLabelled(Frame &f, int32_t id, int32_t label) {
        return sendLabelled4(f, id, label);
    }
    static void readRule(Rule &r, char **tokens) { readAcl4(&r, tokens); }
    static void initList(sorted_table &list) { acl4init(&list); }
};

// Must keep the same member names and signatures as V4, since the templates reach family-specific
// code through them. find may return null and its caller tests for that, while the result of
// record is used without a test.
struct V6 {
    using Rule = acl6_entry;
    static vrf2rib_entry *find(int32_t vrf) { return findVrf6(vrf); }
    static vrf2rib_entry *record(int32_t vrf) { return vrf6(vrf); }
    static Next sendRouted(Frame &f, int32_t id) { return sendRouted6(f, id); }
    static Next sendLabelled(Frame &f, int32_t id, int32_t label) {
        return sendLabelled6(f, id, label);
    }
    static void readRule(Rule &r, char **tokens) { readAcl6(&r, tokens); }
    static void initList(sorted_table &list) { acl6init(&list); }
};

// A permit rule's action; false after an exit, with `left` set.
template <class F>
bool act(Frame &f, const typename F::Rule &rule, vrf2rib_entry *&vrf, Next &left) {
    switch (rule.cmd) {
    case PBR_NORMAL:
        return true;
    case PBR_VRF:
        if (vrf2rib_entry *to = F::find(rule.vrf)) {
            // Changes the caller's pointer, so the destination lookup happens in the new VRF. That
            // VRF's own policy list is not searched in this call.
            vrf = to;
            return true;
        }
        left = drop(f, Drop::pbr_no_vrf);
        return false;
    case PBR_HOP:
        // The neighbour is looked up first, so a rule whose next hop is gone drops the packet
        // under its own reason.
        left = findNeigh(rule.nexthop) == nullptr ? drop(f, Drop::pbr_no_neighbour)
                                                  : F::sendRouted(f, rule.nexthop);
        return false;
    case PBR_LABEL:
        left = F::sendLabelled(f, rule.nexthop, rule.label);
        return false;
    default:
        left = drop(f, Drop::pbr_bad_action);
        return false;
    }
}

template <class F, class Key>
bool policyRoute(Frame &f, vrf2rib_entry *&vrf, Next &left, const Key &key) {
    // Fragments leave before the search, even if no rule names a port, because a later fragment
    // has no TCP or UDP header to match. VRFs without a list never get here through the pbrStep
    // functions.
    if (f.frag) {
        left = puntLimited(f, Drop::pbr_fragment);
        return false;
    }
    auto *rule = firstMatch(vrf->pbracl, key, ipLength(f));
    // No rule, or a matching rule that does not permit: routed normally.
    if (rule == nullptr || rule->act != ACL_PERMIT) return true;
    return act<F>(f, *rule, vrf, left);
}

// Token 2 the list's VRF; the target VRF (3), neighbour (4) and label (5)
// as far as the action has them; the rule from its base on (seq at base + 2).
template <class F> int pbrCommand(Command &cmd, int32_t action, int extras) {
    typename F::Rule r{};
    uint32_t label = 0;
    // 1048575 is the largest 20-bit MPLS label. A delete skips the check, as the rule is removed
    // by its sequence number and the label stays 0.
    if (extras >= 3 && !cmd.del && !readBounded(cmd, 5, 1048575, "a label", label)) return 0;
    // The base is 3, which puts the sequence number in token 5. The label form has its label
    // there, so its base is 4 and the sequence number is token 6.
    F::readRule(r, cmd.tok + (extras >= 3 ? 4 : 3));
    // The action fields are set after readRule, which is handed the whole record, so these values
    // are the ones that stay.
    r.cmd = action;
    r.vrf = extras >= 1 ? cmd.num(3) : 0;
    r.nexthop = extras >= 2 ? cmd.num(4) : 0;
    r.label = int32_t(label);
    sorted_table &list = F::record(cmd.num(2))->pbracl;
    // Runs before each edit, deletes included, so it has to leave the rules of an existing list
    // alone.
    F::initList(list);
    if (cmd.del)
        table_del(&list, &r.seq);
    else
        table_add(&list, &r);
    return 0;
}

} // namespace

bool policyRoute4(Frame &f, vrf2rib_entry *&vrf, Next &left) {
    return policyRoute<V4>(f, vrf, left, f.key4);
}
bool policyRoute6(Frame &f, vrf2rib_entry *&vrf, Next &left) {
    return policyRoute<V6>(f, vrf, left, f.key6);
}

// The last argument says how many target tokens are read: 0 none, 1 the VRF, 2 also the neighbour,
// 3 also the label. The hop and label forms store the VRF too, though act does not use it for
// them.
int pbr4normCmd(packet_context *, Command &cmd) { return pbrCommand<V4>(cmd, PBR_NORMAL, 0); }
int pbr6normCmd(packet_context *, Command &cmd) { return pbrCommand<V6>(cmd, PBR_NORMAL, 0); }
int pbr4vrfCmd(packet_context *, Command &cmd) { return pbrCommand<V4>(cmd, PBR_VRF, 1); }
int pbr6vrfCmd(packet_context *, Command &cmd) { return pbrCommand<V6>(cmd, PBR_VRF, 1); }
int pbr4hopCmd(packet_context *, Command &cmd) { return pbrCommand<V4>(cmd, PBR_HOP, 2); }
int pbr6hopCmd(packet_context *, Command &cmd) { return pbrCommand<V6>(cmd, PBR_HOP, 2); }
int pbr4labCmd(packet_context *, Command &cmd) { return pbrCommand<V4>(cmd, PBR_LABEL, 3); }
int pbr6labCmd(packet_context *, Command &cmd) { return pbrCommand<V6>(cmd, PBR_LABEL, 3); }

} // namespace vantl
