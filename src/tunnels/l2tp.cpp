// L2TP: the encapsulation of neighbour kind 4, the decapsulation of entry
// kind 2 and the "l2tp4", "l2tp6" commands.
//
// Data messages as sent: flags and version 0x0202 (offset size present,
// version 2), tunnel id, session id, offset size 0, then PPP with its
// address and control bytes FF 03. A received message is read by its own
// flags (RFC 2661): an optional length, the ids, optional sequence numbers,
// an optional offset size with its padding, then PPP with or without FF 03.
// A message read as if it had the sent form would hand the inner path a
// header field as its first byte.
#include "tunnels/l2tp.h"

#include "tunnels/kinds.h"
#include "tunnels/ppp.h"

namespace vantl {
namespace {

constexpr int32_t kHeader = 10; // flags, tunnel and session id, offset size, address and control
constexpr uint32_t kSentFlags = 0x0202;
constexpr uint32_t kAddressControl = 0xFF03;
constexpr uint32_t kControlMessage = 0x8000, kLengthPresent = 0x4000, kSequencePresent = 0x0800,
                   kOffsetPresent = 0x0200, kVersionBits = 0x000F, kVersion2 = 2;
constexpr int32_t kField = 2, kIds = 4, kSequence = 4;

constexpr TunnelKind kL2tp{NEIGH_L2TP, TUN_L2TP, kUdpProtocol, true, 12};
constexpr PppSites kSites{Drop::l2tp_truncated, Drop::l2tp_ppp_control, Drop::l2tp_ppp_unknown};

} // namespace

bool l2tpPush(Frame &f, neigh_entry &n) {
    PppPayload ppp = pppPayloadOf(f.ethertype);
    if (ppp.proto == 0) {
        countDrop(Drop::l2tp_payload_unknown);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, ppp.front + kHeader + kUdpHeader, Drop::l2tp_no_headroom)) return false;
    pushPpp(f, ppp);
    f.start -= kHeader;
    unsigned char *h = f.buf + f.start;
    put16(h, kSentFlags);
    put32(h + 2, uint32_t(loadRelaxed(n.session))); // tunnel id, session id
    put16(h + 6, 0);                                // offset size
    put16(h + 8, kAddressControl);
    pushOuterUdp(f, o);
    pushOuterIp(f, o, kUdpProtocol);
    return true;
}

Next l2tpInput(Frame &f, const TunnelHit &t) {
    int32_t h = f.l4 + kUdpHeader;
    if (!f.has(h, kField)) return drop(f, Drop::l2tp_truncated);
    uint32_t flags = get16(f.buf + h);
    if ((flags & kControlMessage) != 0) return punt(f, Drop::l2tp_control);
    if ((flags & kVersionBits) != kVersion2) return drop(f, Drop::l2tp_version);
    const unsigned char *buf = f.buf;
    int32_t end = f.limit(); // of the message
    int32_t at = h + kField;
    if ((flags & kLengthPresent) != 0) {
        if (at + kField > end) return drop(f, Drop::l2tp_truncated);
        int32_t length = get16(buf + at);
        if (length > end - h) return drop(f, Drop::l2tp_length_beyond_packet);
        end = h + length;
        at += kField;
    }
    at += kIds;
    if ((flags & kSequencePresent) != 0) at += kSequence;
    if ((flags & kOffsetPresent) != 0) {
        if (at + kField > end) return drop(f, Drop::l2tp_truncated);
        int32_t offset = get16(buf + at);
        at += kField;
        if (offset > end - at) return drop(f, Drop::l2tp_offset_beyond_message);
        at += offset; // the padding
    }
    if (at + kField <= end && get16(buf + at) == kAddressControl) at += kField;
    // The message must hold the PPP protocol; what lies behind it is the payload's.
    if (at + kField > end) return drop(f, Drop::l2tp_truncated);
    return pppInput(f, at, t.port, kSites);
}

int l2tp4Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel4, kL2tp); }
int l2tp6Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel6, kL2tp); }

} // namespace vantl
