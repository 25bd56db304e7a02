// Flowspec: the rate rules of a VRF with their policers, the step of the IP
// paths, and the ports' opt-out.
#include "policy/flowrules.h"

#include "policy/acl.h"
#include "policy/policer.h"

namespace vantl {
namespace {

// Fragments are matched like any packet.
template <class Key> bool meterFlows(Frame &f, vrf2rib_entry &vrf, const Key &key, int32_t dir) {
    auto *rule = firstMatch(vrf.flowspec, key, ipLength(f));
    if (rule == nullptr || rule->act != ACL_PERMIT) return true;
    switch (policerCharge(vrf.vrf, dir, rule->seq, ipLength(f))) {
    case 0:
        return true;
    case 1:
        return left(drop(f, Drop::flowspec_no_policer));
    default:
        return left(drop(f, Drop::flowspec_exceeded));
    }
}

using EditList = void (*)(sorted_table &, Command &, int, int32_t);

// Token 2 the VRF, 4 and 5 the rate, the rule from token 4 (seq at 6). The
// policer comes before its rule and goes after it, so that no packet meets
// the rule without it.
int flowspecCommand(Command &cmd, vrf2rib_entry *(*vrfOf)(int32_t), EditList edit, int32_t dir) {
    int32_t vrf = cmd.num(2), seq = cmd.num(6);
    if (cmd.del) {
        edit(vrfOf(vrf)->flowspec, cmd, 4, 0);
        changePolicer(cmd, vrf, dir, seq, 4);
        return 0;
    }
    if (!changePolicer(cmd, vrf, dir, seq, 4)) return 0;
    edit(vrfOf(vrf)->flowspec, cmd, 4, 0);
    return 0;
}

} // namespace

bool meterFlows4(Frame &f, vrf2rib_entry &vrf) {
    return meterFlows(f, vrf, f.key4, POLICER_FLOWSPEC4);
}
bool meterFlows6(Frame &f, vrf2rib_entry &vrf) {
    return meterFlows(f, vrf, f.key6, POLICER_FLOWSPEC6);
}

int flowspec4Cmd(packet_context *, Command &cmd) {
    return flowspecCommand(cmd, vrf4, editList4, POLICER_FLOWSPEC4);
}
int flowspec6Cmd(packet_context *, Command &cmd) {
    return flowspecCommand(cmd, vrf6, editList6, POLICER_FLOWSPEC6);
}

int flowdis4Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::flowdis4);
}
int flowdis6Cmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::flowdis6);
}

} // namespace vantl
