// IP multicast: the multicast table of each VRF (one entry per group and
// source), the arrival port check, replication through the flood list and
// the optional copy to the control plane; the commands that make the flows
// and their copies (ports, neighbours, labels, BIER), and the report lines.
#include "switching/multicast.h"

#include <cstdio>
#include <cstring>

#include "path/records.h"
#include "path/text.h"
#include "switching/bier.h"
#include "switching/flood.h"
#include "switching/mpls.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

constexpr uint32_t kIpv4 = 0x0800, kIpv6 = 0x86DD;

// What differs between the families: the TTL's place in the header and the
// port option OR-ed into pushed labels.
struct Family4 {
    using Entry = mroute4_entry;
    static constexpr uint32_t ethertype = kIpv4;
    static constexpr int32_t ttlAt = 8;
    static constexpr int32_t port2vrf_entry::*labelTtl = &port2vrf_entry::mplsttl4;
    static vrf2rib_entry *vrf(int32_t number) { return vrf4(number); }
    static void readKey(const Command &cmd, Entry &e) {
        cmd.addr4(4, e.group);
        cmd.addr4(5, e.source);
    }
};

struct Family6 {
    using Entry = mroute6_entry;
    static constexpr uint32_t ethertype = kIpv6;
    static constexpr int32_t ttlAt = 7;
    static constexpr int32_t port2vrf_entry::*labelTtl = &port2vrf_entry::mplsttl6;
    static vrf2rib_entry *vrf(int32_t number) { return vrf6(number); }
    static void readKey(const Command &cmd, Entry &e) {
        cmd.addr6(4, e.group);
        cmd.addr6(5, e.source);
    }
};

template <class F> Next replicate(Frame &f, typename F::Entry &flow) {
    if (f.port != loadRelaxed(flow.ingress)) return drop(f, Drop::mcast_wrong_port);
    count(flow.pack, flow.byte, f.end);
    // Labels pushed on the copies carry the new TTL, or 255 with the port's option.
    uint32_t ttl = pushedTtl(f, f.buf[f.l3 + F::ttlAt], F::labelTtl);
    flood(f.ctx, flow.flood, f.l3, f.end, F::ethertype, kBottomOfStack | ttl);
    if (loadRelaxed(flow.local) == 0) return Next::done;
    return punt(f, Drop::mcast_local);
}

// Multicast tokens 2 VRF (its record created if absent), 4 group, 5 source,
// 6 ingress port: the flow, created with an empty flood list if absent, takes
// the ingress port of every command that names it, whatever the verb. `set`
// changes its other fields; the entry as stored now is returned. A known
// flow changes in place, as packet threads count in it meanwhile.
template <class F, class Set> typename F::Entry *changeFlow(const Command &cmd, Set set) {
    using E = typename F::Entry;
    E key{};
    F::readKey(cmd, key);
    vrf2rib_entry *vrf = F::vrf(cmd.num(2));
    E *flow = find<E>(vrf->mcst, &key);
    if (flow == nullptr) {
        key.ingress = cmd.num(6);
        set(key);
        initFloodList(key.flood);
        return static_cast<E *>(table_add(&vrf->mcst, &key));
    }
    storeRelaxed(flow->ingress, cmd.num(6));
    set(*flow);
    return flow;
}

template <class F> int localCommand(const Command &cmd) {
    changeFlow<F>(
        cmd, [&](typename F::Entry &flow) { storeRelaxed(flow.local, uint32_t(cmd.del ? 0 : 1)); });
    return 0;
}

// A copy of the flow: the flood entry `copy` added, or removed by its key on "del".
template <class F> int copyCommand(const Command &cmd, const flood_entry &copy) {
    typename F::Entry *flow = changeFlow<F>(cmd, [](typename F::Entry &) {});
    changeFlood(cmd, flow->flood, copy);
    return 0;
}

// Token 8 the output port, 9 source MAC, 10 destination MAC.
template <class F> int portCopy(const Command &cmd) {
    flood_entry copy{};
    copy.kind = FLOOD_PORT;
    copy.target = cmd.num(8);
    cmd.mac(9, copy.smac);
    cmd.mac(10, copy.dmac);
    return copyCommand<F>(cmd, copy);
}

// Token 8 the neighbour, then the kind's labels (token 9 the label).
flood_entry neighbourCopy(const Command &cmd, int32_t kind) {
    flood_entry copy{};
    copy.kind = kind;
    copy.target = cmd.num(8);
    if (kind != FLOOD_NEIGH) copy.label = cmd.num(9);
    return copy;
}

// BIER imposition: the BFIR id, the subkey and the eight mask words from
// token `bfirToken` on; with a VPN label (token 10) for kind 6.
template <class F> int bierCopy(const Command &cmd, int32_t kind, int bfirToken) {
    flood_entry copy = neighbourCopy(cmd, kind);
    if (kind == FLOOD_BIER_VPN) copy.label2 = cmd.num(10);
    copy.bfir = uint32_t(cmd.num(bfirToken));
    copy.subkey = cmd.num(bfirToken + 1);
    for (int w = 0; w < kBierBitStringWords; w++)
        copy.mask[w] = uint32_t(cmd.num(bfirToken + 2 + w));
    return copyCommand<F>(cmd, copy);
}

template <class E> void flowLine(const char *name, E *flow, int32_t vrf) {
    std::fprintf(commandTx, "%s %i %s %s %li %li\r\n", name, vrf, addrText(flow->source).text,
                 addrText(flow->group).text, counter(flow->pack), counter(flow->byte));
}

} // namespace

mroute4_entry *findFlow(vrf2rib_entry &vrf, const acl_key4 &k) {
    const uint32_t key[2] = {k.dst, k.src};
    return find<mroute4_entry>(vrf.mcst, key);
}

mroute6_entry *findFlow(vrf2rib_entry &vrf, const acl_key6 &k) {
    uint32_t key[8];
    std::memcpy(key, k.dst, 16);
    std::memcpy(key + 4, k.src, 16);
    return find<mroute6_entry>(vrf.mcst, key);
}

Next replicateFlow(Frame &f, mroute4_entry &flow) { return replicate<Family4>(f, flow); }
Next replicateFlow(Frame &f, mroute6_entry &flow) { return replicate<Family6>(f, flow); }

int mlocal4Cmd(packet_context *, Command &cmd) { return localCommand<Family4>(cmd); }
int mlocal6Cmd(packet_context *, Command &cmd) { return localCommand<Family6>(cmd); }
int mroute4Cmd(packet_context *, Command &cmd) { return portCopy<Family4>(cmd); }
int mroute6Cmd(packet_context *, Command &cmd) { return portCopy<Family6>(cmd); }
int mneiroute4Cmd(packet_context *, Command &cmd) {
    return copyCommand<Family4>(cmd, neighbourCopy(cmd, FLOOD_NEIGH));
}
int mneiroute6Cmd(packet_context *, Command &cmd) {
    return copyCommand<Family6>(cmd, neighbourCopy(cmd, FLOOD_NEIGH));
}
int mlabroute4Cmd(packet_context *, Command &cmd) {
    return copyCommand<Family4>(cmd, neighbourCopy(cmd, FLOOD_LABEL));
}
int mlabroute6Cmd(packet_context *, Command &cmd) {
    return copyCommand<Family6>(cmd, neighbourCopy(cmd, FLOOD_LABEL));
}
int mbierroute4Cmd(packet_context *, Command &cmd) {
    return bierCopy<Family4>(cmd, FLOOD_BIER_IMPOSE, 11);
}
int mbierroute6Cmd(packet_context *, Command &cmd) {
    return bierCopy<Family6>(cmd, FLOOD_BIER_IMPOSE, 11);
}
int mbiervpnrou4Cmd(packet_context *, Command &cmd) {
    return bierCopy<Family4>(cmd, FLOOD_BIER_VPN, 12);
}
int mbiervpnrou6Cmd(packet_context *, Command &cmd) {
    return bierCopy<Family6>(cmd, FLOOD_BIER_VPN, 12);
}

} // namespace vantl

using namespace vantl;

extern "C" {

void doStatRound_mcst4(void *entry, int32_t vrf) {
    flowLine("mroute4_cnt", static_cast<mroute4_entry *>(entry), vrf);
}

void doStatRound_mcst6(void *entry, int32_t vrf) {
    flowLine("mroute6_cnt", static_cast<mroute6_entry *>(entry), vrf);
}

} // extern "C"
