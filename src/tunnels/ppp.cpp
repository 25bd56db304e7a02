// The PPP payload table.
#include "tunnels/ppp.h"

namespace vantl {
namespace {

struct PppRow {
    int32_t ethertype;
    uint32_t proto;
};

constexpr uint32_t kBridged = 0x0031;
// Flags 0 (no LAN FCS, no padding), MAC type 1 (Ethernet) in front of a bridged frame.
constexpr uint32_t kBridgedEthernet = 0x0001;
constexpr int32_t kEthernet = 0x6558;
constexpr uint32_t kControlProtocols = 0x80; // first byte of LCP, the NCPs, authentication

constexpr PppRow kPppPayloads[] = {{0x0800, 0x0021},      {0x86DD, 0x0057}, {0x8847, 0x0281},
                                   {kEthernet, kBridged}, {0x8842, 0x004D}, {0x8909, 0x004A},
                                   {0x894F, 0x004B},      {0x88E5, 0x0053}};

int32_t ethertypeOfPpp(uint32_t proto) {
    for (const PppRow &r : kPppPayloads)
        if (r.proto == proto) return r.ethertype;
    return -1;
}

} // namespace

PppPayload pppPayloadOf(int32_t ethertype) {
    for (const PppRow &r : kPppPayloads)
        if (r.ethertype == ethertype) return {r.proto, r.ethertype == kEthernet ? 2 : 0};
    return {0, 0};
}

void pushPpp(Frame &f, const PppPayload &p) {
    if (p.front == 0) {
        put16(f.buf + f.start, p.proto);
        return;
    }
    put16(f.buf + f.start, kBridgedEthernet);
    f.start -= p.front;
    put16(f.buf + f.start, p.proto);
}

Next pppInput(Frame &f, int32_t at, int32_t port, const PppSites &sites) {
    if (!f.has(at, 2)) return drop(f, sites.truncated);
    if (f.buf[at] >= kControlProtocols) return punt(f, sites.control);
    uint32_t proto = get16(f.buf + at);
    int32_t ethertype = ethertypeOfPpp(proto);
    if (ethertype < 0) return drop(f, sites.unknown);
    if (proto == kBridged) {
        at += 2; // the flags and MAC type, whatever they hold
        if (!f.has(at, 2)) return drop(f, sites.truncated);
    }
    put16(f.buf + at, uint32_t(ethertype));
    return reenterLayer(f, port, at);
}

} // namespace vantl
