// Control-plane policing: the last entry of the local-delivery table, and
// the list commands.
#include "policy/copp.h"

#include "path/records.h"
#include "policy/acl.h"

namespace vantl {
namespace {

// Both address families share one decision, taken in order: no list, then fragment, then first
// matching rule; each outcome becomes the caller's next step.
template <class Key> Next police(Frame &f, const sorted_table &list, const Key &key, Drop local) {
    if (!tableExists(list)) return punt(f, local);
    // Precedes the match, so no rule decides a fragment.
    if (f.frag) return puntLimited(f, Drop::copp_fragment);
    auto *rule = firstMatch(list, key, ipLength(f));
    if (rule != nullptr && rule->act == ACL_PERMIT) return punt(f, local);
    // No match ends here too, as does any non-permit rule.
    return drop(f, Drop::copp_denied);
}

} // namespace

Next policeLocal4(Frame &f, vrf2rib_entry &vrf, Drop local) {
    return police(f, vrf.coppacl, f.key4, local);
}
Next policeLocal6(Frame &f, vrf2rib_entry &vrf, Drop local) {
    return police(f, vrf.coppacl, f.key6, local);
}

// Token 2 picks the VRF.
int copp4Cmd(packet_context *, Command &cmd) {
    editList4(vrf4(cmd.num(2))->coppacl, cmd, 1, 0);
    return 0;
}
int copp6Cmd(packet_context *, Command &cmd) {
    editList6(vrf6(cmd.num(2))->coppacl, cmd, 1, 0);
    return 0;
}

} // namespace vantl
