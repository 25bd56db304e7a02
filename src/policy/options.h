// Per-port IP options: MSS clamping, TTL override, source verification, PMTU
// limits, flowspec opt-out, the VRF sampler, port monitoring and security
// group tags.
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// Clamps the MSS of a TCP SYN at f.l4 when `mss` is positive (not for the
// later fragments of a packet, which carry no TCP header).
void clampMss4(Frame &f, int32_t mss);
void clampMss6(Frame &f, int32_t mss);
// Source-address check in the VRF's routes: loose (mode 1) or strict.
bool verifySource4(Frame &f, vrf2rib_entry &vrf, int32_t mode);
bool verifySource6(Frame &f, vrf2rib_entry &vrf, int32_t mode);
// Writes a TTL (IPv4, checksum updated) or hop limit (IPv6).
void setTtl4(Frame &f, int32_t ttl);
void setHopLimit6(Frame &f, int32_t hops);
// Copy of the current IP packet to the CPU port, marked as a sample.
bool samplePacket(Frame &f, vrf2rib_entry &vrf, int32_t ethertype);

int tcpmss4inCmd(packet_context *ctx, Command &cmd);
int tcpmss6inCmd(packet_context *ctx, Command &cmd);
int ttlset4inCmd(packet_context *ctx, Command &cmd);
int ttlset6inCmd(packet_context *ctx, Command &cmd);
int tcpmss4outCmd(packet_context *ctx, Command &cmd);
int tcpmss6outCmd(packet_context *ctx, Command &cmd);
int ttlset4outCmd(packet_context *ctx, Command &cmd);
int ttlset6outCmd(packet_context *ctx, Command &cmd);
int verify4Cmd(packet_context *ctx, Command &cmd);
int verify6Cmd(packet_context *ctx, Command &cmd);
int pmtud4inCmd(packet_context *ctx, Command &cmd);
int pmtud6inCmd(packet_context *ctx, Command &cmd);
int pmtud4outCmd(packet_context *ctx, Command &cmd);
int pmtud6outCmd(packet_context *ctx, Command &cmd);
int flowdis4Cmd(packet_context *ctx, Command &cmd);
int flowdis6Cmd(packet_context *ctx, Command &cmd);
int sgttagCmd(packet_context *ctx, Command &cmd);
int sgtsetCmd(packet_context *ctx, Command &cmd);
int monitorCmd(packet_context *ctx, Command &cmd);
int sampler4Cmd(packet_context *ctx, Command &cmd);
int sampler6Cmd(packet_context *ctx, Command &cmd);

} // namespace vantl
