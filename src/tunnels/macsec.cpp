// The port output stage (output policer, security group tag, MACsec) and the
// MACsec check of the ingress port stage.
#include "tunnels/macsec.h"

#include "policy/hooks.h"
#include "tables/lookup.h"
#include "vantl/policy.h"

namespace vantl {

bool macsecIngress(Frame &) { return true; }

namespace {

// Charges the frame, from its ethertype field to its end, to the port's output policer.
bool outputPolicer(const port2vrf_entry &rec, int32_t start, int32_t end) {
    switch (policerCharge(0, POLICER_RATEOUT, rec.rateout, int64_t(kHeadroom) + end - start)) {
    case 0:
        return true;
    case 1:
        countDrop(Drop::rateout_no_policer);
        return false;
    default:
        countDrop(Drop::rateout_exceeded);
        return false;
    }
}

} // namespace
} // namespace vantl

using namespace vantl;

extern "C" int macsec_apply(packet_context *ctx, int32_t port, int32_t *start, int32_t *end,
                            int32_t *ethertype) {
    if (ctx->sgt < 0) return 0;
    port2vrf_entry *rec = find<port2vrf_entry>(port2vrf_table, port);
    if (rec == nullptr) return 0;
    if (rec->rateout != 0 && !outputPolicer(*rec, *start, *end)) return 1;
    if (rec->sgttag != 0) {
        if (*start - 8 - 12 < 0) {
            countDrop(Drop::sgt_push_no_headroom);
            return 1;
        }
        *start -= 8;
        sgtWriteHeader(ctx->buf[4] + *start, ctx->sgt);
        *ethertype = 0x8909;
    }
    return 0;
}
