// Policers: byte budgets per 100 ms in policer_table, the port rate
// policers and the QoS lists that name meters.
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// Inbound QoS on the ingress port's list: fragments to the limited punt; the
// first matching permit rule meters the IP length on its inbound meter.
bool qosIngress4(Frame &f, const sorted_table &list);
bool qosIngress6(Frame &f, const sorted_table &list);
// Outbound QoS, with the ethertype counted (the frame starts at it).
bool qosEgress4(Frame &f, const sorted_table &list);
bool qosEgress6(Frame &f, const sorted_table &list);

int rateinCmd(packet_context *ctx, Command &cmd);
int rateoutCmd(packet_context *ctx, Command &cmd);
int inqos4Cmd(packet_context *ctx, Command &cmd);
int inqos6Cmd(packet_context *ctx, Command &cmd);
int outqos4Cmd(packet_context *ctx, Command &cmd);
int outqos6Cmd(packet_context *ctx, Command &cmd);
int inqosCmd(packet_context *ctx, Command &cmd);
int outqosCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
