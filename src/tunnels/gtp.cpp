// GTP-U: the encapsulation of neighbour kind 10, the decapsulation of entry
// kind 11 and the "gtp4", "gtp6" commands.
//
// Sent: flags 0x30 (version 1, protocol type GTP, no optional fields),
// message type 0xFF (G-PDU), the length of what follows the 8 bytes, the
// TEID. Received G-PDUs may carry the optional sequence number, N-PDU number
// and next extension header type (any of the S, PN, E flags), and with E a
// chain of extension headers (each a multiple of 4 bytes, its length in
// 4-byte units first and the next type last), as a 5G user plane sends its
// PDU session container; the carried packet begins behind them.
#include "tunnels/gtp.h"

#include "tunnels/kinds.h"

namespace vantl {
namespace {

constexpr int32_t kHeader = 8, kEthertypeField = 2, kOptional = 4;
constexpr uint32_t kSentFlagsType = 0x30FF;
constexpr uint8_t kGtpVersion1 = 0x3; // version 1 and protocol type 1, the top four bits
constexpr uint8_t kGpdu = 0xFF;
constexpr uint8_t kExtension = 0x04, kOptionalFields = 0x07; // E; E, S, PN
constexpr int32_t kExtensionUnit = 4;
// Where the layer loop stops parsing: no extension header beyond it is read.
constexpr int32_t kDeepestExtension = 1024;

constexpr TunnelKind kGtp{NEIGH_GTP, TUN_GTP, kUdpProtocol, true, 12};

} // namespace

bool gtpPush(Frame &f, neigh_entry &n) {
    if (!carriesIp(f.ethertype)) {
        countDrop(Drop::gtp_payload_not_ip);
        return false;
    }
    Outer o = outerOf(n);
    if (!outerFits(f, o, kHeader - kEthertypeField + kUdpHeader, Drop::gtp_no_headroom))
        return false;
    int32_t payload = f.limit() - (f.start + kEthertypeField);
    f.start -= kHeader - kEthertypeField;
    unsigned char *h = f.buf + f.start;
    put16(h, kSentFlagsType);
    put16(h + 2, uint32_t(payload));
    put32(h + 4, uint32_t(loadRelaxed(n.session)));
    pushOuterUdp(f, o);
    pushOuterIp(f, o, kUdpProtocol);
    return true;
}

Next gtpInput(Frame &f, const TunnelHit &t) {
    int32_t h = f.l4 + kUdpHeader;
    if (!f.has(h, kHeader)) return drop(f, Drop::gtp_truncated);
    const unsigned char *buf = f.buf;
    uint8_t flags = buf[h];
    if (flags >> 4 != kGtpVersion1) return drop(f, Drop::gtp_version);
    if (buf[h + 1] != kGpdu) return punt(f, Drop::gtp_control);
    int32_t at = h + kHeader;
    int32_t length = get16(buf + h + 2);
    if (length > f.limit() - at) return drop(f, Drop::gtp_length_beyond_packet);
    int32_t end = at + length; // of the message
    if ((flags & kOptionalFields) != 0) {
        at += kOptional;
        if (at > end) return drop(f, Drop::gtp_truncated);
        uint8_t next = (flags & kExtension) != 0 ? buf[at - 1] : 0;
        while (next != 0) {
            if (at > kDeepestExtension) return drop(f, Drop::gtp_extensions_too_deep);
            if (at >= end) return drop(f, Drop::gtp_truncated);
            int32_t size = kExtensionUnit * buf[at];
            if (size == 0) return drop(f, Drop::gtp_extension_length_zero);
            if (size > end - at) return drop(f, Drop::gtp_truncated);
            at += size;
            next = buf[at - 1];
        }
    }
    if (at >= end) return drop(f, Drop::gtp_truncated);
    int32_t ethertype = ethertypeOfIpVersion(buf[at]);
    if (ethertype < 0) return drop(f, Drop::gtp_inner_not_ip);
    int32_t start = at - kEthertypeField;
    put16(f.buf + start, uint32_t(ethertype));
    return reenterLayer(f, t.port, start);
}

int gtp4Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel4, kGtp); }
int gtp6Cmd(packet_context *, Command &cmd) { return tunnelKindCommand(cmd, readTunnel6, kGtp); }

} // namespace vantl
