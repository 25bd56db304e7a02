// TMUX: the encapsulation of neighbour kind 12, the decapsulation of entry
// kind 13 and the "tmux4", "tmux6" commands (whose session id is kept in the
// neighbour and not used).
#include "tunnels/tmux.h"

#include "tunnels/kinds.h"

namespace vantl {
namespace {

constexpr uint32_t kTmux = 18;
constexpr int32_t kHeader = 4, kEthertypeField = 2;

constexpr TunnelKind kTmuxKind{NEIGH_TMUX, TUN_TMUX, kTmux, false, 10};

} // namespace

bool tmuxPush(Frame &f, neigh_entry &n) {
    int32_t proto = ipProtocolOf(f.ethertype);
    if (proto < 0) {
        countDrop(Drop::tmux_payload_unknown);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, kHeader - kEthertypeField, Drop::tmux_no_headroom)) return false;
    f.start -= kHeader - kEthertypeField;
    unsigned char *h = f.buf + f.start;
    // The outer length check bounds the sub-frame to 16 bits as well.
    put16(h, uint32_t(f.limit() - f.start));
    h[2] = uint8_t(proto);
    h[3] = uint8_t(h[0] ^ h[1] ^ h[2]);
    pushOuterIp(f, o, kTmux);
    return true;
}

Next tmuxInput(Frame &f, const TunnelHit &t) {
    int32_t h = f.l4;
    if (!f.has(h, kHeader)) return drop(f, Drop::tmux_truncated);
    int32_t length = get16(f.buf + h);
    if (length < kHeader) return drop(f, Drop::tmux_length_short);
    if (length > f.limit() - h) return drop(f, Drop::tmux_length_beyond_packet);
    int32_t ethertype = ethertypeOfIpProtocol(f.buf[h + 2]);
    if (ethertype < 0) return drop(f, Drop::tmux_protocol_unknown);
    f.end = h + length - kHeadroom; // the first sub-frame only
    put16(f.buf + h + 2, uint32_t(ethertype));
    return reenterLayer(f, t.port, h + 2);
}

int tmux4Cmd(packet_context *, Command &cmd) {
    return tunnelKindCommand(cmd, readTunnel4, kTmuxKind);
}
int tmux6Cmd(packet_context *, Command &cmd) {
    return tunnelKindCommand(cmd, readTunnel6, kTmuxKind);
}

} // namespace vantl
