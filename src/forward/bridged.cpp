// A bridged port (mode 2): IPv4 and IPv6 frames pass the port's checks in
// this order before they enter the bridge: a well-formed header, the PMTU
// limit, the MSS clamp of TCP SYNs, the inbound access list. The IP header is
// otherwise left as it is (no TTL change); other frames enter directly.
#include "forward/bridged.h"

#include "forward/route.h"
#include "path/records.h"
#include "policy/acl.h"
#include "policy/mss.h"
#include "policy/pmtu.h"
#include "switching/bridge.h"

namespace vantl {
namespace {

constexpr int32_t kIpv4 = 0x0800, kIpv6 = 0x86DD;

using Field = int32_t port2vrf_entry::*;
using List = sorted_table port2vrf_entry::*;

struct Checks4 {
    static constexpr Field pmtuIn = &port2vrf_entry::pmtud4in, mssIn = &port2vrf_entry::tcpmss4in;
    static constexpr List aclIn = &port2vrf_entry::inacl4;
    static bool parse(Frame &f) {
        parseIpv4Header(f);
        return true;
    }
    static void clamp(Frame &f, int32_t mss) { clampMss4(f, mss); }
    static bool acl(Frame &f, const sorted_table &l) {
        return portAcl4(f, l, Drop::bridge_acl_punt);
    }
};

struct Checks6 {
    static constexpr Field pmtuIn = &port2vrf_entry::pmtud6in, mssIn = &port2vrf_entry::tcpmss6in;
    static constexpr List aclIn = &port2vrf_entry::inacl6;
    static bool parse(Frame &f) { return parseIpv6Header(f); }
    static void clamp(Frame &f, int32_t mss) { clampMss6(f, mss); }
    static bool acl(Frame &f, const sorted_table &l) {
        return portAcl6(f, l, Drop::bridge_acl_punt);
    }
};

// After the header check: `total` the IP packet's length. False after an exit.
template <class C> bool portChecks(Frame &f, int32_t total) {
    port2vrf_entry &rec = *f.rec;
    if (!withinPmtu(total, loadRelaxed(rec.*C::pmtuIn)))
        return left(puntLimited(f, Drop::pmtud_in_exceeded));
    int32_t mss = loadRelaxed(rec.*C::mssIn);
    const sorted_table &acl = rec.*C::aclIn;
    bool listed = tableExists(acl);
    if (mss <= 0 && !listed) return true;
    // The bridge's flow hash is its MACs': the parse must not add the IP fields.
    uint32_t hash = f.ctx->hash;
    bool whole = C::parse(f); // false: an IPv6 fragment header cut short
    f.ctx->hash = hash;
    if (mss > 0) C::clamp(f, mss);
    if (!listed) return true;
    // Fragments, refusals and packets no rule matches go to the limited punt.
    if (f.frag || !whole) return left(puntLimited(f, Drop::acl_in_fragment));
    return C::acl(f, acl);
}

// IPv4: the fixed header in the frame, a header length of 5 words or more
// inside the total length, the total length inside the frame.
bool checkIpv4(Frame &f) {
    int32_t h = f.start + 2;
    if (!f.has(h, 20)) return left(drop(f, Drop::bridge_ipv4_malformed));
    const unsigned char *ip = f.buf + h;
    int32_t header = 4 * (ip[0] & 15), total = get16(ip + 2);
    if (header < 20 || total < header || !f.has(h, total))
        return left(drop(f, Drop::bridge_ipv4_malformed));
    return portChecks<Checks4>(f, total);
}

// IPv6: the fixed header in the frame, the payload length plus 40 inside it.
bool checkIpv6(Frame &f) {
    int32_t h = f.start + 2;
    if (!f.has(h, 40)) return left(drop(f, Drop::bridge_ipv6_malformed));
    int32_t total = 40 + get16(f.buf + h + 4);
    if (!f.has(h, total)) return left(drop(f, Drop::bridge_ipv6_malformed));
    return portChecks<Checks6>(f, total);
}

} // namespace

Next bridgedPort(Frame &f) {
    if (f.ethertype == kIpv4 && !checkIpv4(f)) return Next::done;
    if (f.ethertype == kIpv6 && !checkIpv6(f)) return Next::done;
    return bridgeReceived(f);
}

} // namespace vantl
