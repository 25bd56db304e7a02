// IPv4 and IPv6 routing: header checks, the ingress steps in their fixed
// order, the TTL, the longest-prefix lookup and the route's action.
#include "forward/route.h"

#include <cstring>

#include "forward/neigh.h"
#include "policy/hooks.h"
#include "tables/lookup.h"

using namespace vantl;

extern "C" vrf2rib_entry *vrf2rib_init(sorted_table *table, vrf2rib_entry *tmpl, int32_t rouSize,
                                       int32_t natSize, int32_t tunSize, int32_t mcstSize,
                                       int32_t natKeys, int32_t tunKeys, int32_t mcstKeys) {
    auto found = static_cast<vrf2rib_entry *>(hasht_find(table, tmpl));
    if (found != nullptr) return found;
    tree_init(&tmpl->rou, rouSize);
    table_init(&tmpl->nat, natSize, natKeys);
    table_init(&tmpl->tun, tunSize, tunKeys);
    table_init(&tmpl->mcst, mcstSize, mcstKeys);
    table_init(&tmpl->polka, 24, 1);
    return static_cast<vrf2rib_entry *>(table_add(table, tmpl));
}

extern "C" int calcIPsum(const unsigned char *buffer, int32_t offset, int32_t length, int32_t sum) {
    const unsigned char *p = buffer + offset;
    uint64_t acc = uint32_t(sum);
    int32_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, p + i, 2);
        acc += word;
    }
    if (i < length) acc += p[i];
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return int(acc);
}

namespace vantl {
namespace {

constexpr uint32_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58, kRsvp = 46, kHopByHop = 0;
constexpr uint32_t kFragmentHeader = 44;
// Kinds 6 and 7 strip one header per pass; the bound keeps a frame of
// nested headers from taking hundreds of passes.
constexpr int kMaxRoutePasses = 8;

// Key-only element sizes of the VRF sub-tables until their features give
// them records: (ports, addresses, protocol) for nat and tun, (source, group) for mcst.
constexpr int32_t kNat4Keys = 5, kTun4Keys = 5, kMcst4Keys = 2;
constexpr int32_t kNat6Keys = 11, kTun6Keys = 11, kMcst6Keys = 8;

// The routing pass to run next: the family, the VRF, and whether the payload is routed again.
struct Target {
    bool v6;
    int32_t vrf;
    bool again;
};

// What differs between the two families after the header is parsed.
struct Family4 {
    using Route = rou4_entry;
    static constexpr int32_t ethertype = 0x0800;
    static constexpr Drop noNeighbour = Drop::ipv4_no_neighbour;
    static constexpr Drop noEgressPort = Drop::ipv4_no_egress_port;
    static constexpr Drop dropRoute = Drop::ipv4_drop_route;
    static constexpr Drop routeKind = Drop::ipv4_route_kind;
    static constexpr Drop local = Drop::ipv4_local;
    static bool egress(Frame &f, port2vrf_entry &out) { return ipv4Egress(f, out); }
    static bool egressQos(Frame &f, port2vrf_entry &out) { return ipv4EgressQos(f, out); }
};

struct Family6 {
    using Route = rou6_entry;
    static constexpr int32_t ethertype = 0x86DD;
    static constexpr Drop noNeighbour = Drop::ipv6_no_neighbour;
    static constexpr Drop noEgressPort = Drop::ipv6_no_egress_port;
    static constexpr Drop dropRoute = Drop::ipv6_drop_route;
    static constexpr Drop routeKind = Drop::ipv6_route_kind;
    static constexpr Drop local = Drop::ipv6_local;
    static bool egress(Frame &f, port2vrf_entry &out) { return ipv6Egress(f, out); }
    static bool egressQos(Frame &f, port2vrf_entry &out) { return ipv6EgressQos(f, out); }
};

// An option of the ingress port's record; 0 (off) when the frame has none.
int32_t option(const Frame &f, int32_t port2vrf_entry::*field) {
    return f.rec != nullptr ? loadRelaxed(f.rec->*field) : 0;
}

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

void parseIpv4(Frame &f, const unsigned char *ip) {
    int32_t ihl = ip[0] & 15;
    f.l3 = f.start + 2;
    f.l4 = f.l3 + 4 * ihl;
    f.frag = (get16(ip + 6) & 0x3fff) != 0; // MF bit or fragment offset
    acl_key4 &k = f.key4;
    k.src = get32(ip + 12);
    k.dst = get32(ip + 16);
    k.proto = ip[9];
    readPorts(f, k.proto, k.sport, k.dport);
    k.tos = ip[1];
    k.flow = get16(ip + 4);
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

// The new TTL or hop limit: the port's override when set, else one less.
int32_t nextTtl(int32_t ttl, int32_t override) { return override > 0 ? override : ttl - 1; }

// Packets for the router: tunnel endpoints in the VRF's `tun`, then its
// multicast routes `mcst`, then control-plane policing with `coppacl`.
template <class F> Next deliverLocally(Frame &f) {
    // Tunnel endpoints (source port, destination port, addresses, protocol) come here.
    // Multicast routes come here.
    // Control-plane policing with coppacl comes here; without a list the packet is punted.
    return punt(f, F::local);
}

template <class F> Next toNeighbour(Frame &f, int32_t id) {
    neigh_entry *n = findNeigh(id);
    if (n == nullptr) return drop(f, F::noNeighbour);
    auto *out = find<port2vrf_entry>(port2vrf_table, n->aclport);
    if (out == nullptr) return drop(f, F::noEgressPort);
    if (!F::egress(f, *out)) return Next::done;
    f.start = f.l3 - 2;
    f.ethertype = F::ethertype;
    put16(f.buf + f.start, uint32_t(F::ethertype));
    if (!F::egressQos(f, *out)) return Next::done;
    sendToNeigh(f.ctx, n, out, f.start, f.end, f.ethertype);
    return Next::done;
}

// Kinds 6 and 7: the payload behind the header is routed in VRF `vrf`. The
// ethertype written in front of it keeps a later punt well-formed.
Next reroute(Frame &f, Target &t, bool v6, int32_t vrf) {
    f.start = f.l4 - 2;
    f.ethertype = v6 ? Family6::ethertype : Family4::ethertype;
    put16(f.buf + f.start, uint32_t(f.ethertype));
    t = Target{v6, vrf, true};
    return Next::again;
}

// Steps 16 to 19: VRF counters, destination lookup, route counters, the route's action.
template <class F> Next routeLookup(Frame &f, vrf2rib_entry &vrf, Target &t, const uint32_t *key) {
    count(vrf.pack, vrf.byte, f.end);
    auto *route = lpm<typename F::Route>(vrf.rou, key);
    if (route == nullptr) return puntLimited(f);
    count(route->packTx, route->byteTx, f.end);
    switch (route->cmd) {
    case ROUTE_NEIGHBOUR:
        return toNeighbour<F>(f, route->nexthop);
    case ROUTE_LOCAL:
        return deliverLocally<F>(f);
    case ROUTE_MYSRV4:
        return reroute(f, t, false, route->target);
    case ROUTE_MYSRV6:
        return reroute(f, t, true, route->target);
    case ROUTE_DROP:
        return drop(f, F::dropRoute);
    default:
        return drop(f, F::routeKind);
    }
}

Next ipv4Pass(Frame &f, Target &t) {
    auto *vrf = find<vrf2rib_entry>(vrf2rib4_table, t.vrf);
    if (vrf == nullptr) return drop(f, Drop::ipv4_no_vrf);
    int32_t h = f.start + 2;
    if (!f.has(h, 20)) return drop(f, Drop::ipv4_truncated);
    unsigned char *ip = f.buf + h;
    if (ip[0] >> 4 != 4) return drop(f, Drop::ipv4_bad_version);
    int32_t ihl = ip[0] & 15;
    if (ihl < 5) return drop(f, Drop::ipv4_bad_ihl);
    int32_t total = get16(ip + 2);
    if (total < 4 * ihl) return drop(f, Drop::ipv4_header_beyond_length);
    int32_t end = h - kHeadroom + total;
    if (end > f.end) return drop(f, Drop::ipv4_length_beyond_frame);
    f.end = end; // Ethernet padding behind the packet goes
    int32_t pmtu = option(f, &port2vrf_entry::pmtud4in);
    if (pmtu > 0 && total > pmtu) return puntLimited(f);
    parseIpv4(f, ip);
    if (!ipv4Ingress(f, *vrf)) return Next::done;
    // Flowspec of the VRF (unless flowdis4) comes here.
    // NAT with the VRF's nat and natacl (not for fragments) comes here.
    if (ip[8] <= 2) return puntLimited(f);
    ipv4SetTtl(ip, nextTtl(ip[8], option(f, &port2vrf_entry::ttlset4in)));
    if (!ipv4Sample(f, *vrf)) return Next::done;
    // Policy routing with the VRF's pbracl comes here.
    if (ip[9] == kRsvp) return punt(f, Drop::ipv4_rsvp);
    const uint32_t key[2] = {32, get32(ip + 16)};
    return routeLookup<Family4>(f, *vrf, t, key);
}

Next ipv6Pass(Frame &f, Target &t) {
    auto *vrf = find<vrf2rib_entry>(vrf2rib6_table, t.vrf);
    if (vrf == nullptr) return drop(f, Drop::ipv6_no_vrf);
    int32_t h = f.start + 2;
    if (!f.has(h, 40)) return drop(f, Drop::ipv6_truncated);
    unsigned char *ip = f.buf + h;
    if (ip[0] >> 4 != 6) return drop(f, Drop::ipv6_bad_version);
    int32_t total = 40 + get16(ip + 4);
    int32_t end = h - kHeadroom + total;
    if (end > f.end) return drop(f, Drop::ipv6_length_beyond_frame);
    f.end = end;
    int32_t pmtu = option(f, &port2vrf_entry::pmtud6in);
    if (pmtu > 0 && total > pmtu) return puntLimited(f);
    if (!parseIpv6(f, ip)) return drop(f, Drop::ipv6_fragment_truncated);
    if (!ipv6Ingress(f, *vrf)) return Next::done;
    // Flowspec of the VRF (unless flowdis6) comes here.
    // NAT with the VRF's nat and natacl (not for fragments) comes here.
    if (ip[7] <= 2) return puntLimited(f);
    ip[7] = uint8_t(nextTtl(ip[7], option(f, &port2vrf_entry::ttlset6in)));
    if (!ipv6Sample(f, *vrf)) return Next::done;
    // Policy routing with the VRF's pbracl comes here.
    if (f.key6.proto == kHopByHop) return punt(f, Drop::ipv6_hop_by_hop);
    uint32_t key[5] = {128};
    for (int w = 0; w < 4; w++)
        key[1 + w] = get32(ip + 24 + 4 * w);
    return routeLookup<Family6>(f, *vrf, t, key);
}

// One pass per IP header; kinds 6 and 7 ask for another on the payload.
Next route(Frame &f, bool v6, int32_t vrf) {
    Target t{v6, vrf, false};
    for (int pass = 0; pass < kMaxRoutePasses; pass++) {
        t.again = false;
        Next next = t.v6 ? ipv6Pass(f, t) : ipv4Pass(f, t);
        if (!t.again) return next;
    }
    return drop(f, Drop::route_pass_limit);
}

vrf2rib_entry *vrfRecord(sorted_table &table, int32_t vrf, int32_t rouSize, int32_t keyWords[3]) {
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(&table, &tmpl, rouSize, 4 * keyWords[0], 4 * keyWords[1], 4 * keyWords[2],
                        keyWords[0], keyWords[1], keyWords[2]);
}

template <class R> void changeRouteIn(const Command &cmd, vrf2rib_entry *rec, const R &route) {
    if (cmd.del)
        tree_del(&rec->rou, &route);
    else
        tree_add(&rec->rou, &route);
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

} // namespace

Next forwardIpv4(Frame &f, int32_t vrf) { return route(f, false, vrf); }
Next forwardIpv6(Frame &f, int32_t vrf) { return route(f, true, vrf); }

Next ipv4ToNeighbour(Frame &f, int32_t id) { return toNeighbour<Family4>(f, id); }
Next ipv6ToNeighbour(Frame &f, int32_t id) { return toNeighbour<Family6>(f, id); }

void ipv4SetTtl(unsigned char *ip, int32_t ttl) {
    int32_t old = ip[8];
    ip[8] = uint8_t(ttl);
    // The TTL is the high byte of its header word: the checksum changes by
    // 256 x (old - new), added in ones' complement (a negative change as its complement).
    int32_t change = 256 * (old - ip[8]);
    uint32_t sum = uint32_t(get16(ip + 10)) + uint32_t(change >= 0 ? change : change + 0xffff);
    put16(ip + 10, (sum & 0xffff) + (sum >> 16));
}

vrf2rib_entry *vrf4(int32_t vrf) {
    int32_t keys[3] = {kNat4Keys, kTun4Keys, kMcst4Keys};
    return vrfRecord(vrf2rib4_table, vrf, sizeof(rou4_entry), keys);
}

vrf2rib_entry *vrf6(int32_t vrf) {
    int32_t keys[3] = {kNat6Keys, kTun6Keys, kMcst6Keys};
    return vrfRecord(vrf2rib6_table, vrf, sizeof(rou6_entry), keys);
}

void readAddress(const Command &cmd, int i, rou4_entry &route) { cmd.addr4(i, route.addr); }
void readAddress(const Command &cmd, int i, rou6_entry &route) { cmd.addr6(i, route.addr); }

void changeRoute(const Command &cmd, int32_t vrf, const rou4_entry &route) {
    if (route.msk < 0 || route.msk > 32) return refuseCommand(cmd, "prefix length out of range");
    changeRouteIn(cmd, vrf4(vrf), route);
}

void changeRoute(const Command &cmd, int32_t vrf, const rou6_entry &route) {
    if (route.msk < 0 || route.msk > 128) return refuseCommand(cmd, "prefix length out of range");
    changeRouteIn(cmd, vrf6(vrf), route);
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
