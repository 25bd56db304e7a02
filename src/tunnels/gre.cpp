// GRE: the encapsulation of neighbour kind 3, the decapsulation of entry
// kind 1 and the "gre4", "gre6", "mgre4", "mgre6" commands.
//
// The base header (RFC 2784): a flags and version word of 0, then the
// protocol type, which is the payload's own ethertype field. A base-header
// receiver discards packets that carry optional fields (checksum, key,
// sequence number, source routes) or another version, instead of reading
// those fields as the start of the inner packet.
#include "tunnels/gre.h"

#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr uint32_t kGre = 47;
constexpr uint32_t kGreEntries[] = {kGre};
constexpr int32_t kFlagsWord = 2, kBaseHeader = 4;
// Checksum present, routing, key, sequence, strict source route, recursion
// control (bits 0 to 5); bits 6 to 12 are reserved and ignored on receipt.
constexpr uint32_t kOptionalFields = 0xFC00;
constexpr uint32_t kVersion = 0x0007;

// "mgre": 6 is both the neighbour's destination and the address the
// entry accepts packets at, from 7; then 8 next-hop MAC, 9 VRF, 10 own MAC.
constexpr TunnelTokens kMultipoint{5, 6, 7, 6, 8, 9, 10};

template <class Read> int greCommand(const Command &cmd, const TunnelTokens &t, Read read) {
    changeTunnel(cmd, read(cmd, t, NEIGH_GRE, TUN_GRE), kGreEntries);
    return 0;
}

} // namespace

bool grePush(Frame &f, neigh_entry &n) {
    Outer o = outerOf(n);
    if (!outerFits(f, o, kFlagsWord, Drop::gre_no_headroom)) return false;
    f.start -= kFlagsWord;
    put16(f.buf + f.start, 0);
    pushOuterIp(f, o, kGre);
    return true;
}

Next greInput(Frame &f, const TunnelHit &t) {
    if (!f.has(f.l4, kBaseHeader)) return drop(f, Drop::gre_truncated);
    uint32_t word = get16(f.buf + f.l4);
    if ((word & kOptionalFields) != 0) return drop(f, Drop::gre_optional_fields);
    if ((word & kVersion) != 0) return drop(f, Drop::gre_version);
    return reenterLayer(f, t.port, f.l4 + kFlagsWord);
}

int gre4Cmd(packet_context *, Command &cmd) { return greCommand(cmd, kPointToPoint, readTunnel4); }
int gre6Cmd(packet_context *, Command &cmd) { return greCommand(cmd, kPointToPoint, readTunnel6); }
int mgre4Cmd(packet_context *, Command &cmd) { return greCommand(cmd, kMultipoint, readTunnel4); }
int mgre6Cmd(packet_context *, Command &cmd) { return greCommand(cmd, kMultipoint, readTunnel6); }

} // namespace vantl
