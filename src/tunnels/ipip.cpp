// IP in IP: the encapsulation of neighbour kind 5, the decapsulation of
// entry kind 4 and the "ipip4", "ipip6" commands, which install one tunnel
// entry per row of the IP payload table.
#include "tunnels/ipip.h"

#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr int32_t kEthertypeField = 2;

template <class Read> int ipipCommand(const Command &cmd, Read read) {
    changeTunnel(cmd, read(cmd, kPointToPoint, NEIGH_IPIP, TUN_IPIP), kIpPayloadProtocols);
    return 0;
}

} // namespace

bool ipipPush(Frame &f, neigh_entry &n) {
    int32_t proto = ipProtocolOf(f.ethertype);
    if (proto < 0) {
        countDrop(Drop::ipip_payload_unknown);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, -kEthertypeField, Drop::ipip_no_headroom)) return false;
    f.start += kEthertypeField;
    pushOuterIp(f, o, uint32_t(proto));
    return true;
}

Next ipipInput(Frame &f, const TunnelHit &t) {
    int32_t ethertype = ethertypeOfIpProtocol(t.proto);
    if (ethertype < 0) return drop(f, Drop::ipip_protocol_unknown);
    int32_t start = f.l4 - kEthertypeField;
    put16(f.buf + start, uint32_t(ethertype));
    return reenterLayer(f, t.port, start);
}

int ipip4Cmd(packet_context *, Command &cmd) { return ipipCommand(cmd, readTunnel4); }
int ipip6Cmd(packet_context *, Command &cmd) { return ipipCommand(cmd, readTunnel6); }

} // namespace vantl
