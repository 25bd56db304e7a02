// Drop and punt sites. Every place that drops a frame, or punts it for a
// protocol reason, has one enumerator here; its number is what the reporter
// sends in "dataplane-say debugging hit line N with M packets".
//
// Each module lists its sites in its own .def file as VANTL_DROP(name, number).
// Numbers are fixed there and must stay distinct and below 4096. Ranges:
//   1-19 punt and inject (CPU port), 20-59 ingress pipeline, 60-99 subinterfaces
//   and port output, 100-149 IPv4, 150-199 IPv6, 200-219 neighbours,
//   220-239 injection commands, 300-399 label switching and the pseudowire
//   headend, 400-499 access lists, policers and options, 500-599 bridging,
//   cross-connects and flooding, 600-799 multicast and source routing
//   (600-619 IP multicast, 620-659 label duplication and BIER, 660-699 PolKA,
//   700-739 NSH, 740-759 segment routing over IPv6), 1000-1099 cipher selection
//   and MACsec, 1100-1299 the IP tunnels (1100-1119 the machinery, 1120-1139 GRE,
//   1140-1159 IP in IP, 1160-1199 the bridge tunnels), 1300-1499 the UDP and PPP
//   tunnels and PPPoE (1300 L2TP, 1320 L3TP, 1340 TMUX, 1360 AMT, 1380 GTP-U,
//   1400 the PPPoE sessions), 1500-1799 the keyed tunnels (1500-1599 IPsec ESP,
//   1600-1699 OpenVPN, 1700-1799 WireGuard),
//   3000-3099 command refusals (not frames: each counts a refused command line).
#pragma once

#include <cstdint>

namespace vantl {

enum class Drop : int32_t {
#define VANTL_DROP(name, number) name = number,
#include "runtime/modules.inc"
#undef VANTL_DROP
};

// Name of a site ("ipv4_ttl_expired"), or null for an unused number.
const char *dropSiteName(int32_t number);

} // namespace vantl
