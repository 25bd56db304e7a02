// Placeholders until the policy features land: every step passes.
#include "policy/hooks.h"

namespace vantl {

// Satisfies the policy interface with steps that touch neither frame nor counters; true tells the
// path to go on. A step defined elsewhere must leave here, since a program allows one definition.
bool portInputPolicer(Frame &) { return true; }
bool sgtIngress(Frame &) { return true; }
bool portMonitor(Frame &) { return true; }
bool ipv4Ingress(Frame &, vrf2rib_entry &) { return true; }
bool ipv6Ingress(Frame &, vrf2rib_entry &) { return true; }
bool ipv4Sample(Frame &, vrf2rib_entry &) { return true; }
bool ipv6Sample(Frame &, vrf2rib_entry &) { return true; }
bool ipv4Egress(Frame &, port2vrf_entry &) { return true; }
bool ipv6Egress(Frame &, port2vrf_entry &) { return true; }
bool ipv4EgressQos(Frame &, port2vrf_entry &) { return true; }
bool ipv6EgressQos(Frame &, port2vrf_entry &) { return true; }
// 0 means passed, so no charge exceeds a budget.
int policerCharge(int32_t, int32_t, int32_t, int64_t) { return 0; }
void sgtWriteHeader(unsigned char *, int32_t) {}

} // namespace vantl
