// The policy steps as the forwarding path calls them. Each returns true when
// the frame goes on, false when it has left (dropped or punted, counted at
// its own site).
#pragma once

#include "forward/frame.h"

namespace vantl {

// ---- port stage of the ingress pipeline (f.rec is the port's record) ----
// Input rate policer of the port (`ratein`).
bool portInputPolicer(Frame &f);
// Security group tag: reads and pops the header on a port with `sgttag`,
// then applies `sgtset`; sets ctx->sgt.
bool sgtIngress(Frame &f);
// Port monitoring: a copy of the frame to the `monitor` port. False when the
// frame itself was dropped for want of a spare buffer.
bool portMonitor(Frame &f);

// ---- IPv4 / IPv6 forwarding (f.l3, f.l4, f.frag and the key are parsed) ----
// Ingress options and lists after the header checks: TCP MSS clamp, source
// verification in `vrf`, inbound access list, inbound QoS.
bool ipv4Ingress(Frame &f, vrf2rib_entry &vrf);
bool ipv6Ingress(Frame &f, vrf2rib_entry &vrf);
// The VRF sampler, after the TTL step. False when the packet itself was
// dropped for want of a spare buffer.
bool ipv4Sample(Frame &f, vrf2rib_entry &vrf);
bool ipv6Sample(Frame &f, vrf2rib_entry &vrf);
// Egress steps on the next hop's port record before the ethertype is
// written: PMTU limit, outbound list, TCP MSS clamp, TTL override.
bool ipv4Egress(Frame &f, port2vrf_entry &out);
bool ipv6Egress(Frame &f, port2vrf_entry &out);
// Outbound QoS, after the ethertype was written in front of the IP header.
bool ipv4EgressQos(Frame &f, port2vrf_entry &out);
bool ipv6EgressQos(Frame &f, port2vrf_entry &out);

// ---- port output stage ----
// Charges `bytes` to policer (vrf, dir, meter): 0 passed, 1 no such
// policer, 2 budget spent.
int policerCharge(int32_t vrf, int32_t dir, int32_t meter, int64_t bytes);
// The security group tag header: ethertype 0x8909, version, length, option type, tag.
constexpr int32_t kSgtEthertype = 0x8909;
constexpr int32_t kSgtHeaderLength = 8;
// Writes the 8-byte security group tag header carrying the low 16 bits of `sgt` at `at`.
void sgtWriteHeader(unsigned char *at, int32_t sgt);

} // namespace vantl
