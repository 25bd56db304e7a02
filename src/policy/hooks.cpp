// The policy steps of the forwarding path, in the order the path runs them.
#include "policy/hooks.h"

#include "policy/acl.h"
#include "policy/options.h"
#include "policy/policer.h"

namespace vantl {
namespace {

using Field = int32_t port2vrf_entry::*;
using List = sorted_table port2vrf_entry::*;

// What differs between the families: the port record's fields and the steps.
struct Family {
    Field mssIn, verify, pmtuOut, mssOut, ttlOut;
    List aclIn, qosIn, aclOut, qosOut;
    void (*clampMss)(Frame &, int32_t);
    bool (*verifySource)(Frame &, vrf2rib_entry &, int32_t);
    bool (*acl)(Frame &, const sorted_table &, Drop);
    bool (*qosStepIn)(Frame &, const sorted_table &);
    bool (*qosStepOut)(Frame &, const sorted_table &);
    void (*setTtl)(Frame &, int32_t);
};

constexpr Family kIpv4{
    .mssIn = &port2vrf_entry::tcpmss4in,
    .verify = &port2vrf_entry::verify4,
    .pmtuOut = &port2vrf_entry::pmtud4out,
    .mssOut = &port2vrf_entry::tcpmss4out,
    .ttlOut = &port2vrf_entry::ttlset4out,
    .aclIn = &port2vrf_entry::inacl4,
    .qosIn = &port2vrf_entry::inqos4,
    .aclOut = &port2vrf_entry::outacl4,
    .qosOut = &port2vrf_entry::outqos4,
    .clampMss = clampMss4,
    .verifySource = verifySource4,
    .acl = portAcl4,
    .qosStepIn = qosIngress4,
    .qosStepOut = qosEgress4,
    .setTtl = setTtl4,
};

constexpr Family kIpv6{
    .mssIn = &port2vrf_entry::tcpmss6in,
    .verify = &port2vrf_entry::verify6,
    .pmtuOut = &port2vrf_entry::pmtud6out,
    .mssOut = &port2vrf_entry::tcpmss6out,
    .ttlOut = &port2vrf_entry::ttlset6out,
    .aclIn = &port2vrf_entry::inacl6,
    .qosIn = &port2vrf_entry::inqos6,
    .aclOut = &port2vrf_entry::outacl6,
    .qosOut = &port2vrf_entry::outqos6,
    .clampMss = clampMss6,
    .verifySource = verifySource6,
    .acl = portAcl6,
    .qosStepIn = qosIngress6,
    .qosStepOut = qosEgress6,
    .setTtl = setHopLimit6,
};

// The clamp only matters with a limit set, which most ports have not.
void clampMssIfSet(const Family &fam, Frame &f, int32_t mss) {
    if (mss > 0) fam.clampMss(f, mss);
}

bool refuse(Frame &f) {
    puntLimited(f);
    return false;
}

// MSS clamp, source verification, inbound list, inbound QoS.
bool ingress(const Family &fam, Frame &f, vrf2rib_entry &vrf) {
    if (f.rec == nullptr) return true;
    port2vrf_entry &rec = *f.rec;
    clampMssIfSet(fam, f, loadRelaxed(rec.*fam.mssIn));
    int32_t verify = loadRelaxed(rec.*fam.verify);
    if (verify > 0 && !fam.verifySource(f, vrf, verify)) return false;
    const sorted_table &acl = rec.*fam.aclIn;
    if (tableExists(acl)) {
        if (f.frag) return refuse(f);
        // A session of the port's inspection table skips the list (stateful inspection).
        if (!fam.acl(f, acl, Drop::acl_in_punt)) return false;
    }
    const sorted_table &qos = rec.*fam.qosIn;
    return !tableExists(qos) || fam.qosStepIn(f, qos);
}

// PMTU limit, outbound list, MSS clamp, TTL override.
bool egress(const Family &fam, Frame &f, port2vrf_entry &out) {
    int32_t pmtu = loadRelaxed(out.*fam.pmtuOut);
    if (pmtu > 0 && ipLength(f) > pmtu) return refuse(f);
    const sorted_table &acl = out.*fam.aclOut;
    if (tableExists(acl)) {
        if (f.frag) return refuse(f);
        // A session of the port's inspection table in the reverse direction skips the list.
        if (!fam.acl(f, acl, Drop::acl_out_punt)) return false;
    }
    clampMssIfSet(fam, f, loadRelaxed(out.*fam.mssOut));
    int32_t ttl = loadRelaxed(out.*fam.ttlOut);
    if (ttl > 0) fam.setTtl(f, ttl);
    return true;
}

bool egressQos(const Family &fam, Frame &f, port2vrf_entry &out) {
    const sorted_table &qos = out.*fam.qosOut;
    return !tableExists(qos) || fam.qosStepOut(f, qos);
}

} // namespace

bool ipv4Ingress(Frame &f, vrf2rib_entry &vrf) { return ingress(kIpv4, f, vrf); }
bool ipv6Ingress(Frame &f, vrf2rib_entry &vrf) { return ingress(kIpv6, f, vrf); }
// A VRF without a sampler (most) needs no call into the sampler.
bool ipv4Sample(Frame &f, vrf2rib_entry &vrf) {
    return loadRelaxed(vrf.sampler) <= 0 || samplePacket(f, vrf, 0x0800);
}
bool ipv6Sample(Frame &f, vrf2rib_entry &vrf) {
    return loadRelaxed(vrf.sampler) <= 0 || samplePacket(f, vrf, 0x86DD);
}
bool ipv4Egress(Frame &f, port2vrf_entry &out) { return egress(kIpv4, f, out); }
bool ipv6Egress(Frame &f, port2vrf_entry &out) { return egress(kIpv6, f, out); }
bool ipv4EgressQos(Frame &f, port2vrf_entry &out) { return egressQos(kIpv4, f, out); }
bool ipv6EgressQos(Frame &f, port2vrf_entry &out) { return egressQos(kIpv6, f, out); }

} // namespace vantl
