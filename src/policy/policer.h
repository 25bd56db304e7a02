// Policers: byte budgets per 100 ms in policer_table, the port rate
// policers and the QoS lists that name meters.
#pragma once

#include "path/command.h"
#include "path/frame.h"

namespace vantl {

// Inbound QoS on the ingress port's list: fragments to the limited punt; the
// first matching permit rule meters the IP length on its inbound meter.
bool qosIngress4(Frame &f, const sorted_table &list);
bool qosIngress6(Frame &f, const sorted_table &list);
// Outbound QoS, with the ethertype counted (the frame starts at it).
bool qosEgress4(Frame &f, const sorted_table &list);
bool qosEgress6(Frame &f, const sorted_table &list);

// Adds policer (vrf, dir, meter) with the rate of tokens bytesToken (bytes)
// and bytesToken + 1 (interval in ms), its budget empty until the next
// refill, or removes it on "del". False when the command was refused.
bool changePolicer(const Command &cmd, int32_t vrf, int32_t dir, int32_t meter, int bytesToken);

// Charges `bytes` to policer (vrf, dir, meter): 0 passed, 1 no such
// policer, 2 budget spent.
int policerCharge(int32_t vrf, int32_t dir, int32_t meter, int64_t bytes);

// Port stage: the input rate policer of the port (`ratein`). False when dropped.
bool portInputPolicer(Frame &f);
// Output stage: charges the frame, from its ethertype field to its end, to
// the port's output policer `meter`; false (counted) when refused.
bool outputPolicer(int32_t meter, int32_t start, int32_t end);

} // namespace vantl
