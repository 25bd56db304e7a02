// AMT: the encapsulation of neighbour kind 9, the decapsulation of entry
// kind 10 and the "amt4", "amt6" commands. Discovery, requests, queries and
// membership messages are the control plane's.
#include "tunnels/amt.h"

#include "tunnels/kinds.h"

namespace vantl {
namespace {

constexpr uint8_t kMulticastData = 0x06; // version 0, type 6
constexpr uint32_t kDataHeader = 0x0600; // the type, then the reserved byte

constexpr TunnelKind kAmt{NEIGH_AMT, TUN_AMT, kUdpProtocol, true, 0};

} // namespace

bool amtPush(Frame &f, neigh_entry &n) {
    if (!carriesIp(f.ethertype)) {
        countDrop(Drop::amt_payload_not_ip);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, kUdpHeader, Drop::amt_no_headroom)) return false;
    put16(f.buf + f.start, kDataHeader);
    pushOuterUdp(f, o);
    pushOuterIp(f, o, kUdpProtocol);
    return true;
}

Next amtInput(Frame &f, const TunnelHit &t) {
    int32_t h = f.l4 + kUdpHeader;
    if (!f.has(h, 1)) return drop(f, Drop::amt_truncated);
    if (f.buf[h] != kMulticastData) return punt(f, Drop::amt_not_data);
    if (!f.has(h + 2, 1)) return drop(f, Drop::amt_truncated);
    int32_t ethertype = ethertypeOfIpVersion(f.buf[h + 2]);
    if (ethertype < 0) return drop(f, Drop::amt_inner_not_ip);
    put16(f.buf + h, uint32_t(ethertype));
    return reenterLayer(f, t.port, h);
}

int amt4Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel4, kAmt); }
int amt6Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel6, kAmt); }

} // namespace vantl
