// IPv4 and IPv6 routing in the order of its steps: header checks, the
// ingress options and lists, the TTL, the sampler, the longest-prefix lookup
// and the route's action (the route-kind table); for packets to a neighbour
// the egress steps of the next hop's port; for packets to the router the
// local-delivery table. The steps themselves live with their features.
#include "forward/route.h"

#include <cstdio>
#include <cstring>

#include "forward/neigh.h"
#include "path/checksum.h"
#include "path/records.h"
#include "path/text.h"
#include "path/transmit.h"
#include "policy/acl.h"
#include "policy/copp.h"
#include "policy/flowrules.h"
#include "policy/mss.h"
#include "policy/nat.h"
#include "policy/pbr.h"
#include "policy/pmtu.h"
#include "policy/policer.h"
#include "policy/sampler.h"
#include "policy/sessions.h"
#include "policy/ttl.h"
#include "policy/verify.h"
#include "switching/bridge.h"
#include "switching/mpls.h"
#include "switching/multicast.h"
#include "switching/polka.h"
#include "tunnels/amt.h"
#include "tunnels/bridgetun.h"
#include "tunnels/esp.h"
#include "tunnels/gre.h"
#include "tunnels/gtp.h"
#include "tunnels/ipip.h"
#include "tunnels/l2tp.h"
#include "tunnels/l3tp.h"
#include "tunnels/openvpn.h"
#include "tunnels/srv6.h"
#include "tunnels/tmux.h"
#include "tunnels/tunnel.h"
#include "tunnels/wireguard.h"

namespace vantl {
namespace {

constexpr uint32_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58, kRsvp = 46, kHopByHop = 0;
constexpr uint32_t kFragmentHeader = 44;
// Kinds 6 and 7 strip one header per pass; the bound keeps a frame of
// nested headers from taking hundreds of passes.
constexpr int32_t kMaxRoutePasses = 8;

using Field = int32_t port2vrf_entry::*;
using List = sorted_table port2vrf_entry::*;

// What differs between the two families after the header is parsed: the
// port record's fields, the steps, and the drop sites.
struct Family4 {
    using Route = rou4_entry;
    static constexpr int32_t ethertype = 0x0800;
    static constexpr bool v6 = false;
    static constexpr uint32_t ingress = kIngress4, egress = kEgress4, addressBits = 32;
    static vrf2rib_entry *findVrf(int32_t vrf) { return findVrf4(vrf); }
    static constexpr Drop noNeighbour = Drop::ipv4_no_neighbour;
    static constexpr Drop noEgressPort = Drop::ipv4_no_egress_port;
    static constexpr Drop dropRoute = Drop::ipv4_drop_route;
    static constexpr Drop routeKind = Drop::ipv4_route_kind;
    static constexpr Drop local = Drop::ipv4_local;
    static constexpr Drop noRoute = Drop::ipv4_no_route;
    static constexpr Field mssIn = &port2vrf_entry::tcpmss4in, verify = &port2vrf_entry::verify4,
                           pmtuOut = &port2vrf_entry::pmtud4out,
                           mssOut = &port2vrf_entry::tcpmss4out,
                           ttlOut = &port2vrf_entry::ttlset4out;
    static constexpr List aclIn = &port2vrf_entry::inacl4, qosIn = &port2vrf_entry::inqos4,
                          aclOut = &port2vrf_entry::outacl4, qosOut = &port2vrf_entry::outqos4;
    static void clampMss(Frame &f, int32_t mss) { clampMss4(f, mss); }
    static bool verifySource(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
        return verifySource4(f, vrf, mode);
    }
    static bool acl(Frame &f, const sorted_table &l, Drop site) { return portAcl4(f, l, site); }
    static bool sessionIn(Frame &f, port2vrf_entry &r) { return sessionIn4(f, r); }
    static bool sessionOut(Frame &f, port2vrf_entry &r) { return sessionOut4(f, r); }
    static bool qosInStep(Frame &f, const sorted_table &l) { return qosIngress4(f, l); }
    static bool qosOutStep(Frame &f, const sorted_table &l) { return qosEgress4(f, l); }
    static void setTtl(Frame &f, int32_t ttl) { setTtl4(f, ttl); }
    static Route *lookup(const prefix_tree &rou, const uint32_t *key) {
        return lpm4<Route>(rou, key[1]);
    }
    static HopFound<Route> lookupHop(const prefix_tree &rou, const uint32_t *key) {
        return lpmWithHop<Route, 1>(rou, key + 1);
    }
    static bool sameKey(const uint32_t *a, const uint32_t *b) {
        return a[0] == b[0] && a[1] == b[1];
    }
    static Next policeLocal(Frame &f, vrf2rib_entry &v) { return policeLocal4(f, v, local); }
    static const acl_key4 &key(const Frame &f) { return f.key4; }
};

struct Family6 {
    using Route = rou6_entry;
    static constexpr int32_t ethertype = 0x86DD;
    static constexpr bool v6 = true;
    static constexpr uint32_t ingress = kIngress6, egress = kEgress6, addressBits = 128;
    static vrf2rib_entry *findVrf(int32_t vrf) { return findVrf6(vrf); }
    static constexpr Drop noNeighbour = Drop::ipv6_no_neighbour;
    static constexpr Drop noEgressPort = Drop::ipv6_no_egress_port;
    static constexpr Drop dropRoute = Drop::ipv6_drop_route;
    static constexpr Drop routeKind = Drop::ipv6_route_kind;
    static constexpr Drop local = Drop::ipv6_local;
    static constexpr Drop noRoute = Drop::ipv6_no_route;
    static constexpr Field mssIn = &port2vrf_entry::tcpmss6in, verify = &port2vrf_entry::verify6,
                           pmtuOut = &port2vrf_entry::pmtud6out,
                           mssOut = &port2vrf_entry::tcpmss6out,
                           ttlOut = &port2vrf_entry::ttlset6out;
    static constexpr List aclIn = &port2vrf_entry::inacl6, qosIn = &port2vrf_entry::inqos6,
                          aclOut = &port2vrf_entry::outacl6, qosOut = &port2vrf_entry::outqos6;
    static void clampMss(Frame &f, int32_t mss) { clampMss6(f, mss); }
    static bool verifySource(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
        return verifySource6(f, vrf, mode);
    }
    static bool acl(Frame &f, const sorted_table &l, Drop site) { return portAcl6(f, l, site); }
    static bool sessionIn(Frame &f, port2vrf_entry &r) { return sessionIn6(f, r); }
    static bool sessionOut(Frame &f, port2vrf_entry &r) { return sessionOut6(f, r); }
    static bool qosInStep(Frame &f, const sorted_table &l) { return qosIngress6(f, l); }
    static bool qosOutStep(Frame &f, const sorted_table &l) { return qosEgress6(f, l); }
    static void setTtl(Frame &f, int32_t hops) { setHopLimit6(f, hops); }
    static Route *lookup(const prefix_tree &rou, const uint32_t *key) {
        return lpm6<Route>(rou, key + 1);
    }
    static HopFound<Route> lookupHop(const prefix_tree &rou, const uint32_t *key) {
        return lpmWithHop<Route, 4>(rou, key + 1);
    }
    static bool sameKey(const uint32_t *a, const uint32_t *b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] && a[4] == b[4];
    }
    static Next policeLocal(Frame &f, vrf2rib_entry &v) { return policeLocal6(f, v, local); }
    static const acl_key6 &key(const Frame &f) { return f.key6; }
};

// Transport ports of the key: TCP and UDP ports, the ICMP identifier as
// both. 0 when the protocol has none or its bytes lie outside the packet.
// Inlined: it runs on every packet and is a handful of loads.
[[gnu::always_inline]] inline void readPorts(const Frame &f, uint32_t proto, uint32_t &sport,
                                             uint32_t &dport) {
    sport = dport = 0;
    const unsigned char *l4 = f.buf + f.l4;
    if ((proto == kTcp || proto == kUdp) && f.has(f.l4, 4)) {
        sport = get16(l4);
        dport = get16(l4 + 2);
    } else if ((proto == kIcmp || proto == kIcmp6) && f.has(f.l4 + 4, 2)) {
        sport = dport = get16(l4 + 4);
    }
}

uint32_t portHash(uint32_t proto, uint32_t sport, uint32_t dport) {
    return proto == kTcp || proto == kUdp ? sport ^ dport : 0;
}

// `first` is the header's first word: version, IHL, type of service, total length.
void parseIpv4(Frame &f, const unsigned char *ip, uint32_t first) {
    int32_t ihl = int32_t(first >> 24) & 15;
    f.l3 = f.start + 2;
    f.l4 = f.l3 + 4 * ihl;
    uint32_t second = get32(ip + 4); // identification, flags, fragment offset
    f.frag = (second & 0x3fff) != 0; // MF bit or fragment offset
    acl_key4 &k = f.key4;
    k.src = get32(ip + 12);
    k.dst = get32(ip + 16);
    k.proto = ip[9];
    readPorts(f, k.proto, k.sport, k.dport);
    k.tos = (first >> 16) & 0xff;
    k.flow = second >> 16;
    k.sgt = uint32_t(f.ctx->sgt);
    f.ctx->hash ^= k.src ^ k.dst ^ k.proto ^ portHash(k.proto, k.sport, k.dport);
}

// False when a fragment header does not fit in the packet.
bool parseIpv6(Frame &f, const unsigned char *ip) {
    f.l3 = f.start + 2;
    f.l4 = f.l3 + 40;
    f.frag = false;
    acl_key6 &k = f.key6;
    k.proto = ip[6];
    if (k.proto == kFragmentHeader) {
        if (!f.has(f.l4, 8)) return false;
        k.proto = f.buf[f.l4];
        f.l4 += 8;
        f.frag = true;
    }
    uint32_t words = 0;
    for (int w = 0; w < 4; w++) {
        k.src[w] = get32(ip + 8 + 4 * w);
        k.dst[w] = get32(ip + 24 + 4 * w);
        words ^= k.src[w] ^ k.dst[w];
    }
    readPorts(f, k.proto, k.sport, k.dport);
    uint32_t first = get32(ip);
    k.tos = (first >> 20) & 0xff;
    k.flow = first & 0xfffff;
    k.sgt = uint32_t(f.ctx->sgt);
    f.ctx->hash ^= words ^ k.proto ^ portHash(k.proto, k.sport, k.dport);
    return true;
}

bool refuse(Frame &f, Drop site) { return left(puntLimited(f, site)); }

// Ingress steps after the header checks: TCP MSS clamp, source verification,
// inbound list (stateful inspection's sessions skip it), inbound QoS.
template <class F> bool ingressSteps(Frame &f, vrf2rib_entry &vrf) {
    if (f.rec == nullptr || (f.features & F::ingress) == 0) return true;
    port2vrf_entry &rec = *f.rec;
    // The clamp only matters with a limit set, which most ports have not.
    int32_t mss = loadRelaxed(rec.*F::mssIn);
    if (mss > 0) F::clampMss(f, mss);
    int32_t verify = loadRelaxed(rec.*F::verify);
    if (verify > 0 && !F::verifySource(f, vrf, verify)) return false;
    const sorted_table &acl = rec.*F::aclIn;
    if (tableExists(acl)) {
        if (f.frag) return refuse(f, Drop::acl_in_fragment);
        if (!F::sessionIn(f, rec) && !F::acl(f, acl, Drop::acl_in_punt)) return false;
    }
    const sorted_table &qos = rec.*F::qosIn;
    return !tableExists(qos) || F::qosInStep(f, qos);
}

// Egress steps on the next hop's port record before the ethertype is
// written: PMTU limit, outbound list (inspection's reverse sessions skip it),
// TCP MSS clamp, TTL override.
template <class F> bool egressSteps(Frame &f, port2vrf_entry &out) {
    if (!withinPmtu(ipLength(f), loadRelaxed(out.*F::pmtuOut)))
        return refuse(f, Drop::pmtud_out_exceeded);
    const sorted_table &acl = out.*F::aclOut;
    if (tableExists(acl)) {
        if (f.frag) return refuse(f, Drop::acl_out_fragment);
        if (!F::sessionOut(f, out) && !F::acl(f, acl, Drop::acl_out_punt)) return false;
    }
    int32_t mss = loadRelaxed(out.*F::mssOut);
    if (mss > 0) F::clampMss(f, mss);
    int32_t ttl = loadRelaxed(out.*F::ttlOut);
    if (ttl > 0) F::setTtl(f, ttl);
    return true;
}

// Outbound QoS, after the ethertype was written in front of the IP header.
template <class F> bool egressQos(Frame &f, port2vrf_entry &out) {
    const sorted_table &qos = out.*F::qosOut;
    return !tableExists(qos) || F::qosOutStep(f, qos);
}

// A VRF without a sampler (most) needs no call into the sampler.
template <class F> bool sample(Frame &f, vrf2rib_entry &vrf) {
    return loadRelaxed(vrf.sampler) <= 0 || samplePacket(f, vrf, F::ethertype);
}

// The tunnel-entry kinds: each strips its outer headers and re-enters the
// layer loop on the tunnel's interface, or ends the frame.
Next decapsulate(Frame &f, const TunnelHit &t) {
    switch (t.cmd) {
    case TUN_GRE:
        return greInput(f, t);
    case TUN_L2TP:
        return l2tpInput(f, t);
    case TUN_IPIP:
        return ipipInput(f, t);
    case TUN_ESP:
        return espInput(f, t);
    case TUN_OPENVPN:
        return openvpnInput(f, t);
    case TUN_WIREGUARD:
        return wireguardInput(f, t);
    case TUN_AMT:
        return amtInput(f, t);
    case TUN_GTP:
        return gtpInput(f, t);
    case TUN_L3TP:
        return l3tpInput(f, t);
    case TUN_TMUX:
        return tmuxInput(f, t);
    case TUN_VXLAN:
        return vxlanInput(f, t);
    case TUN_ETHERIP:
        return etheripInput(f, t);
    case TUN_PCKOUDP:
        return pckoudpInput(f, t);
    case TUN_EOIP:
        return eoipInput(f, t);
    case TUN_SRETH:
        return srethInput(f, t);
    default:
        return drop(f, Drop::tunnel_unknown_kind);
    }
}

// The local-delivery table, for packets to the router, in order: tunnel
// endpoints in the VRF's `tun` (fragments are never reassembled: they go to
// the limited punt), its multicast routes `mcst`, control-plane policing
// with `coppacl`; without any of them the packet is punted.
template <class F> Next deliverLocally(Frame &f, vrf2rib_entry &vrf) {
    if (auto *tunnel = findTunnel(vrf, F::key(f))) {
        if (f.frag) return puntLimited(f, Drop::tunnel_fragment);
        return decapsulate(f, enterTunnel(f, *tunnel));
    }
    if (auto *flow = findFlow(vrf, F::key(f))) return replicateFlow(f, *flow);
    return F::policeLocal(f, vrf);
}

// Route kind 1 and policy routing: the egress steps of the neighbour's
// output-stage port, the ethertype in front of the IP header, outbound QoS.
template <class F> Next toNeighbour(Frame &f, int32_t id) {
    neigh_entry *n = findNeigh(id);
    if (n == nullptr) return drop(f, F::noNeighbour);
    // Read once: a neighbour added again is overwritten in place, and the
    // record and the summary must be those of one port.
    int32_t aclport = loadRelaxed(n->aclport);
    port2vrf_entry *out = findPort(aclport);
    if (out == nullptr) return drop(f, F::noEgressPort);
    // A port without egress options and lists (most) skips their steps.
    bool steps = (portFeatures(aclport) & F::egress) != 0;
    if (steps && !egressSteps<F>(f, *out)) return Next::done;
    f.start = f.l3 - 2;
    f.ethertype = F::ethertype;
    put16(f.buf + f.start, uint32_t(F::ethertype));
    if (steps && !egressQos<F>(f, *out)) return Next::done;
    return sendToNeighbour(f, *n, out);
}

// Kinds 6 and 7: the payload behind the header is routed in VRF `vrf` on the
// loop's next pass. The ethertype written in front of it keeps a later punt well-formed.
Next reroute(Frame &f, bool v6, int32_t vrf) {
    if (++f.reroutes >= kMaxRoutePasses) return drop(f, Drop::route_pass_limit);
    int32_t start = f.l4 - 2;
    f.ethertype = v6 ? Family6::ethertype : Family4::ethertype;
    put16(f.buf + start, uint32_t(f.ethertype));
    return reenterRoute(f, v6, vrf, start);
}

// The destination lookup with the neighbour its slot names (0: none, read
// the route), or the one the burst entry made ahead for this frame when it
// is the same (the tree and the key).
template <class F>
HopFound<typename F::Route> lookupRoute(Frame &f, vrf2rib_entry &vrf, const uint32_t *key) {
    const RouteHint *ahead = f.hint;
    if (ahead != nullptr) {
        f.hint = nullptr; // the first lookup only
        if (ahead->tree == &vrf.rou && F::sameKey(ahead->key, key))
            return {static_cast<typename F::Route *>(ahead->route), 0};
    }
    return F::lookupHop(vrf.rou, key);
}

// The VRF record, or the one the burst entry found ahead for this frame.
template <class F> vrf2rib_entry *vrfRecord(const Frame &f, int32_t vrf) {
    if (f.hint != nullptr && f.hint->vrf != nullptr && f.hint->key[0] == F::addressBits &&
        f.hint->vrf->vrf == vrf)
        return f.hint->vrf;
    return F::findVrf(vrf);
}

// The route-kind table: VRF counters, destination lookup, route counters, the route's action.
template <class F> Next routeLookup(Frame &f, vrf2rib_entry &vrf, const uint32_t *key) {
    count(vrf.pack, vrf.byte, f.end);
    auto [route, hop] = lookupRoute<F>(f, vrf, key);
    f.route = lookupResult(route, F::v6); // for a trace
    if (route == nullptr) return puntLimited(f, F::noRoute);
    if (hop != 0) {
        // A route to neighbour hop - 1, known from the slot: the route's line
        // (its counters) comes in while the packet goes on, and is counted last.
        fetchToWrite(&route->packTx);
        int32_t bytes = f.end;
        Next next = toNeighbour<F>(f, int32_t(hop - 1));
        count(route->packTx, route->byteTx, bytes);
        return next;
    }
    count(route->packTx, route->byteTx, f.end);
    switch (route->cmd) {
    case ROUTE_NEIGHBOUR:
        return toNeighbour<F>(f, route->nexthop);
    case ROUTE_LOCAL:
        return deliverLocally<F>(f, vrf);
    case ROUTE_LABEL:
    case ROUTE_VPN:
        return labelRoute(f, *route);
    case ROUTE_SRV6:
        return srv6Route(f, *route);
    case ROUTE_MYSRV4:
        return reroute(f, false, route->target);
    case ROUTE_MYSRV6:
        return reroute(f, true, route->target);
    case ROUTE_BRIDGESRV:
        return bridgeCarried(f, route->target, f.l4);
    case ROUTE_POLKA:
    case ROUTE_MPOLKA:
        return polkaRoute(f, *route);
    case ROUTE_DROP:
        return drop(f, F::dropRoute);
    default:
        return drop(f, F::routeKind);
    }
}

Next ipv4Pass(Frame &f, int32_t vrfNumber) {
    vrf2rib_entry *vrf = vrfRecord<Family4>(f, vrfNumber);
    if (vrf == nullptr) return drop(f, Drop::ipv4_no_vrf);
    int32_t h = f.start + 2;
    if (!f.has(h, 20)) return drop(f, Drop::ipv4_truncated);
    unsigned char *ip = f.buf + h;
    uint32_t first = get32(ip);
    if (first >> 28 != 4) return drop(f, Drop::ipv4_bad_version);
    int32_t ihl = int32_t(first >> 24) & 15;
    if (ihl < 5) return drop(f, Drop::ipv4_bad_ihl);
    int32_t total = int32_t(first & 0xffff);
    if (total < 4 * ihl) return drop(f, Drop::ipv4_header_beyond_length);
    int32_t end = h - kHeadroom + total;
    if (end > f.end) return drop(f, Drop::ipv4_length_beyond_frame);
    f.end = end; // Ethernet padding behind the packet goes
    // The port's ingress options: none on most ports.
    bool options = (f.features & kIngress4) != 0;
    if (options && !withinPmtu(total, portOption(f, &port2vrf_entry::pmtud4in)))
        return puntLimited(f, Drop::pmtud_in_exceeded);
    parseIpv4(f, ip, first);
    if (!ingressSteps<Family4>(f, *vrf)) return Next::done;
    if (!flowspecStep4(f, *vrf)) return Next::done;
    if (!natStep4(f, *vrf)) return Next::done;
    if (ip[8] <= 2) return puntLimited(f, Drop::ipv4_ttl_expired);
    ipv4SetTtl(ip, nextTtl(ip[8], options ? portOption(f, &port2vrf_entry::ttlset4in) : 0));
    if (!sample<Family4>(f, *vrf)) return Next::done;
    Next sent;
    if (!pbrStep4(f, vrf, sent)) return sent; // may also route on in another VRF
    if (ip[9] == kRsvp) return punt(f, Drop::ipv4_rsvp);
    const uint32_t key[2] = {32, get32(ip + 16)};
    return routeLookup<Family4>(f, *vrf, key);
}

Next ipv6Pass(Frame &f, int32_t vrfNumber) {
    vrf2rib_entry *vrf = vrfRecord<Family6>(f, vrfNumber);
    if (vrf == nullptr) return drop(f, Drop::ipv6_no_vrf);
    int32_t h = f.start + 2;
    if (!f.has(h, 40)) return drop(f, Drop::ipv6_truncated);
    unsigned char *ip = f.buf + h;
    if (ip[0] >> 4 != 6) return drop(f, Drop::ipv6_bad_version);
    int32_t total = 40 + get16(ip + 4);
    int32_t end = h - kHeadroom + total;
    if (end > f.end) return drop(f, Drop::ipv6_length_beyond_frame);
    f.end = end;
    bool options = (f.features & kIngress6) != 0;
    if (options && !withinPmtu(total, portOption(f, &port2vrf_entry::pmtud6in)))
        return puntLimited(f, Drop::pmtud_in_exceeded);
    if (!parseIpv6(f, ip)) return drop(f, Drop::ipv6_fragment_truncated);
    if (!ingressSteps<Family6>(f, *vrf)) return Next::done;
    if (!flowspecStep6(f, *vrf)) return Next::done;
    if (!natStep6(f, *vrf)) return Next::done;
    if (ip[7] <= 2) return puntLimited(f, Drop::ipv6_hop_limit_expired);
    ip[7] = uint8_t(nextTtl(ip[7], options ? portOption(f, &port2vrf_entry::ttlset6in) : 0));
    if (!sample<Family6>(f, *vrf)) return Next::done;
    Next sent;
    if (!pbrStep6(f, vrf, sent)) return sent; // may also route on in another VRF
    if (f.key6.proto == kHopByHop) return punt(f, Drop::ipv6_hop_by_hop);
    uint32_t key[5] = {128};
    for (int w = 0; w < 4; w++)
        key[1 + w] = get32(ip + 24 + 4 * w);
    return routeLookup<Family6>(f, *vrf, key);
}

// Route commands: tokens 2 (address) and 3 (prefix length), the VRF and the
// next hop at their tokens (next hop token 0: none).
template <class R>
int routeCommand(const Command &cmd, int32_t kind, int vrfToken, int nexthopToken) {
    R r{};
    r.msk = cmd.num(3);
    readAddress(cmd, 2, r);
    r.cmd = kind;
    if (nexthopToken > 0) r.nexthop = cmd.num(nexthopToken);
    changeRoute(cmd, cmd.num(vrfToken), r);
    return 0;
}

// A labelled route of one label to neighbour `id`, for the policy routing
// rules that push a label.
template <class Route> Route labelledHop(int32_t id, int32_t label) {
    Route r{};
    r.cmd = ROUTE_LABEL;
    r.nexthop = id;
    r.label1 = label;
    return r;
}

template <class Route> void routeLine(const char *name, Route *r, int32_t vrf) {
    std::fprintf(commandTx, "%s %i %s %i %li %li %li %li\r\n", name, vrf, addrText(r->addr).text,
                 r->msk, counter(r->packTx), counter(r->byteTx), counter(r->packRx),
                 counter(r->byteRx));
}

template <class Route> void routeRow(int width, Route *r, int32_t vrf) {
    std::printf("%*s %3i %10i %3i %10i %10i %10i\n", width, addrText(r->addr).text, r->msk, vrf,
                r->cmd, r->nexthop, r->label1, r->label2);
}

} // namespace

Next sendRouted4(Frame &f, int32_t id) { return toNeighbour<Family4>(f, id); }
Next sendRouted6(Frame &f, int32_t id) { return toNeighbour<Family6>(f, id); }
Next sendLabelled4(Frame &f, int32_t id, int32_t label) {
    return labelRoute(f, labelledHop<rou4_entry>(id, label));
}
Next sendLabelled6(Frame &f, int32_t id, int32_t label) {
    return labelRoute(f, labelledHop<rou6_entry>(id, label));
}

Next forwardIpv4(Frame &f, int32_t vrf) { return ipv4Pass(f, vrf); }
Next forwardIpv6(Frame &f, int32_t vrf) { return ipv6Pass(f, vrf); }
Next routeIpv4(Frame &f) { return ipv4Pass(f, f.vrf); }
Next routeIpv6(Frame &f) { return ipv6Pass(f, f.vrf); }
void parseIpv4Header(Frame &f) {
    const unsigned char *ip = f.buf + f.start + 2;
    parseIpv4(f, ip, get32(ip));
}
bool parseIpv6Header(Frame &f) { return parseIpv6(f, f.buf + f.start + 2); }

namespace {

// The plain lane of one family (forward/route.h).
template <class F>
bool plainRoute(packet_context *ctx, int32_t port, int32_t len, const RouteHint &hint,
                LaneCounts &counts) {
    constexpr int32_t kEthernet = 14, kHeader = F::v6 ? 40 : 20, kWords = F::v6 ? 4 : 1;
    unsigned char *frame = ctx->buf[4] + kHeadroom;
    if (port == cpuPort || hint.port != port || len < kEthernet + kHeader ||
        get16(frame + 12) != uint32_t(F::ethertype))
        return false;
    // The ingress port: routed, no port stage, no ingress options of the family.
    port2vrf_entry *rec = hint.rec;
    if (rec == nullptr || (hint.features & (kPortStage | F::ingress)) != 0 ||
        loadRelaxed(rec->cmd) != PORT_MODE_ROUTED)
        return false;
    int32_t vrfNumber = loadRelaxed(rec->vrf);
    vrf2rib_entry *vrf =
        hint.vrf != nullptr && hint.key[0] == F::addressBits && hint.vrf->vrf == vrfNumber
            ? hint.vrf
            : F::findVrf(vrfNumber);
    if (vrf == nullptr) return false;
    // The header: IPv4 of 20 bytes or IPv6 without a fragment or hop-by-hop
    // header (they have steps of their own), its length inside the frame, a
    // TTL or hop limit that may be decremented, no RSVP (punted).
    unsigned char *ip = frame + kEthernet;
    uint32_t first = get32(ip), proto;
    int32_t total;
    uint8_t *ttl;
    if constexpr (F::v6) {
        total = kHeader + int32_t(get16(ip + 4));
        proto = ip[6];
        ttl = ip + 7;
        if (first >> 28 != 6 || proto == kHopByHop || proto == kFragmentHeader) return false;
    } else {
        total = int32_t(first & 0xffff);
        proto = ip[9];
        ttl = ip + 8;
        if (first >> 24 != 0x45 || total < kHeader || proto == kRsvp) return false;
    }
    if (kEthernet + total > len || *ttl <= 2) return false;
    // The VRF's steps before the lookup: none of them there.
    if (tableCount(vrf->flowspec) != 0 || tableExists(vrf->natacl) ||
        loadRelaxed(vrf->sampler) > 0 || tableExists(vrf->pbracl))
        return false;
    uint32_t key[1 + kWords] = {F::addressBits};
    for (int w = 0; w < kWords; w++)
        key[1 + w] = get32(ip + kHeader - 4 * kWords + 4 * w);
    auto *route = hint.tree == &vrf->rou && F::sameKey(hint.key, key)
                      ? static_cast<typename F::Route *>(hint.route)
                      : F::lookup(vrf->rou, key);
    if (route == nullptr || route->cmd != ROUTE_NEIGHBOUR) return false;
    // A plain neighbour whose port has a record and no egress step of any level.
    auto &last = counts.plainNeighbour;
    int32_t id = route->nexthop;
    neigh_entry *n;
    int32_t out;
    if (last.family == F::addressBits && last.id == id) {
        n = last.n;
        out = last.port;
    } else {
        n = findNeigh(id);
        if (n == nullptr || n->cmd != NEIGH_PLAIN) return false;
        out = loadRelaxed(n->port);
        if (loadRelaxed(n->aclport) != out || out < 0 || out >= dataPorts ||
            ifaceStat[out] == nullptr)
            return false;
        if ((portFeatures(out) & (F::egress | kOutputStage | kVlanOut | kBundle)) != 0 ||
            findPort(out) == nullptr)
            return false;
        last.n = n;
        last.id = id;
        last.port = out;
        last.family = F::addressBits;
    }
    // The loop's counts and writes for such a frame. The flow hash is the
    // parse's: addresses, protocol, TCP and UDP ports when they lie inside the packet.
    int32_t end = kEthernet + total; // Ethernet padding behind the packet goes
    uint32_t hash = proto;
    for (int w = 0; w < 2 * kWords; w++)
        hash ^= get32(ip + kHeader - 8 * kWords + 4 * w);
    if ((proto == kTcp || proto == kUdp) && end >= kEthernet + kHeader + 4)
        hash ^= get16(ip + kHeader) ^ get16(ip + kHeader + 2);
    iface_stat &in = *ctx->stat;
    counts.rx.add(in.packRx, in.byteRx, len);
    if constexpr (F::v6)
        counts.ip.add(in.packIpv6, in.byteIpv6, len);
    else
        counts.ip.add(in.packIpv4, in.byteIpv4, len);
    ctx->hash = hash;
    ctx->sgt = 0;
    if constexpr (F::v6)
        *ttl = uint8_t(*ttl - 1);
    else
        ipv4SetTtl(ip, *ttl - 1);
    counts.vrf.add(vrf->pack, vrf->byte, end);
    counts.route.add(route->packTx, route->byteTx, end);
    counts.neigh.add(n->pack, n->byte, end);
    counts.tx.add(ifaceStat[out]->packTx, ifaceStat[out]->byteTx, end);
    // The MAC pair in front of the ethertype, which stays the family's.
    std::memcpy(ctx->macs, n->dmac, 6);
    std::memcpy(ctx->macs + 6, n->smac, 6);
    std::memcpy(frame, ctx->macs, 12);
    handOver(ctx, out, kHeadroom, end);
    return true;
}

} // namespace

bool plainRoute(packet_context *ctx, int32_t port, int32_t len, const RouteHint &hint,
                LaneCounts &counts) {
    if (hint.key[0] == Family4::addressBits)
        return plainRoute<Family4>(ctx, port, len, hint, counts);
    return plainRoute<Family6>(ctx, port, len, hint, counts);
}

int myaddr4Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou4_entry>(cmd, ROUTE_LOCAL, 5, 0);
}
int route4Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou4_entry>(cmd, ROUTE_NEIGHBOUR, 6, 4);
}
int droproute4Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou4_entry>(cmd, ROUTE_DROP, 4, 0);
}
int myaddr6Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou6_entry>(cmd, ROUTE_LOCAL, 5, 0);
}
int route6Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou6_entry>(cmd, ROUTE_NEIGHBOUR, 6, 4);
}
int droproute6Cmd(packet_context *, Command &cmd) {
    return routeCommand<rou6_entry>(cmd, ROUTE_DROP, 4, 0);
}

} // namespace vantl

using namespace vantl;

extern "C" {

void doStatRound_rou4(void *entry, int32_t vrf) {
    routeLine("route4_cnt", static_cast<rou4_entry *>(entry), vrf);
}

void doStatRound_rou6(void *entry, int32_t vrf) {
    routeLine("route6_cnt", static_cast<rou6_entry *>(entry), vrf);
}

void doConsoleCommand_ipv4(void *entry, int32_t vrf) {
    routeRow(16, static_cast<rou4_entry *>(entry), vrf);
}

void doConsoleCommand_ipv6(void *entry, int32_t vrf) {
    routeRow(40, static_cast<rou6_entry *>(entry), vrf);
}

} // extern "C"
