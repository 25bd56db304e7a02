// The configuration the frame harnesses run on: routed ports (one of them
// plain), a VLAN
// subinterface, a bundle, a hairpin, neighbours and routes of every kind
// built, MACsec, access lists, QoS, policers, the per-port options, labels,
// tunnels of every kind, PPPoE sessions, bridges, the policy features,
// multicast and source routing.
#pragma once

#include <cstdint>

#include "testhost.h"

namespace fuzzcfg {

inline constexpr int32_t kPorts = 8, kCpu = 7;

// Configuration as command lines; features append their own. Lines whose
// keyword is not (yet) a command are ignored by the library.
inline const char *const kConfig[] = {
    "portvrf add 0 1",
    "portvrf add 1 1",
    "portvrf add 2 2",
    "portvrf add 3 1",
    "portvlan add 200 3 10",
    "portvrf add 200 1",
    "portbundle add 300 0 4",
    "portbundle add 300 1 5",
    "portvrf add 300 1",
    // Port 4 is plain, in VRF 3 of no feature, with routes to a plain
    // neighbour on port 6: the burst entry's plain lane and its near misses.
    "portvrf add 4 3",
    "neigh4 add 5010 10.0.10.2 02:00:00:00:0a:02 3 02:00:00:00:0a:01 6",
    "route4 add 0.0.0.0/0 5010 10.0.10.2 3",
    "route4 add 10.3.0.0/16 5010 10.0.10.2 3",
    "droproute4 add 10.9.0.0/16 3",
    "myaddr4 add 10.0.10.1/32 0 3",
    "portvrf add 5 1",
    "hairpin add 400 6",
    "portvrf add 6 1",
    "neigh4 add 5000 10.0.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1",
    "neigh4 add 5001 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 200",
    "neigh4 add 5002 10.0.2.2 02:00:00:00:02:02 1 02:00:00:00:02:01 300",
    "neigh4 add 5005 10.5.0.2 02:00:00:00:05:02 1 02:00:00:00:05:01 400",
    "neigh6 add 5003 2001:db8::2 02:00:00:00:03:02 1 02:00:00:00:03:01 1",
    "neigh6 add 5004 2001:db8:1::2 02:00:00:00:04:02 1 02:00:00:00:04:01 200",
    "route4 add 0.0.0.0/0 5000 10.0.0.2 1",
    "route4 add 10.1.0.0/16 5001 10.0.1.2 1",
    "route4 add 10.2.0.0/16 5002 10.0.2.2 1",
    "route4 add 10.4.0.0/16 6000 10.0.4.2 1",
    "route4 add 10.5.0.0/16 5005 10.5.0.2 1",
    "myaddr4 add 10.0.0.1/32 0 1",
    "droproute4 add 10.3.0.0/16 1",
    "route6 add ::/0 5003 2001:db8::2 1",
    "route6 add 2001:db8:1::/48 5004 2001:db8:1::2 1",
    "myaddr6 add 2001:db8::1/128 0 1",
    "droproute6 add 2001:db8:3::/48 1",
    // MACsec with the null cipher on a port that only receives (the output
    // stage writes behind the frame): every frame can pass the check.
    "macsec add 2 35045 4 0 0 0 none none 00 00 00 00 00 00",
    // Access lists, QoS, policers and per-port options.
    "tcpmss4in add 0 1300",
    "tcpmss6in add 0 1200",
    "verify4 add 0 1",
    "verify6 add 3 2",
    "inacl4 add 0 10 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl4 add 0 20 punt 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0",
    "inacl4 add 0 30 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 0 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inqos4 add 0 7 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inqos add 7 100000 1",
    "outacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "outqos6 add 1 8 10 deny 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "tcpmss4out add 1 1200",
    "tcpmss6out add 1 1200",
    "ttlset4out add 1 9",
    "ttlset6out add 1 9",
    "pmtud4out add 1 1000",
    "pmtud6out add 1 1280",
    "sampler4 add 1 3",
    "sampler6 add 1 2",
    "monitor add 3 1 0 0 1 64",
    "sgttag add 200",
    "sgtset add 5 77",
    "rateout add 300 1000 0",
    // Labels of every action the commands make, labelled and pseudowire
    // neighbours, labelled routes. Ports 0, 1, the hairpin's peer 6 and the
    // pseudowire port 500 accept MPLS; label 29 names a logical port without
    // a record, 32 and 33 a missing neighbour; label 37 swaps into the
    // hairpin (a frame that grew by pushed labels would move into the
    // poisoned bytes behind it there, legitimately).
    "mplspack add 0 1",
    "mplspack add 1 1",
    "mplspack add 6 1",
    "mplsttl4 add 0 0",
    "mplsttl6 add 1 0",
    "labsnei add 6100 02:00:00:00:61:02 1 02:00:00:00:61:01 1 1 10 1 2 3 4 5 6 7 8 9 10",
    "labsnei add 6101 02:00:00:00:61:12 1 02:00:00:00:61:11 300 300 0",
    "labsnei add 6104 02:00:00:00:61:42 1 02:00:00:00:61:41 5 5 2 44 45",
    "pwhenei4 add 6102 10.6.0.2 02:00:00:00:62:02 1 02:00:00:00:62:01 1 1 02:00:00:00:62:12 "
    "02:00:00:00:62:11 800 900",
    "pwhenei6 add 6103 2001:db8:6::2 02:00:00:00:63:02 1 02:00:00:00:63:01 200 200 "
    "02:00:00:00:63:12 02:00:00:00:63:11 801 901",
    "mylabel4 add 16 1",
    "mylabel6 add 17 1",
    "unlabel4 add 18 5000",
    "unlabel6 add 19 5003",
    "label4 add 20 5000 x 21",
    "label6 add 22 6100 x 23",
    "vpnlabel4 add 24 6101 x 25 26",
    "vpnlabel6 add 34 6104 x 35 36",
    "cpulabel add 27",
    "portvrf add 500 1",
    "mplspack add 500 1",
    "pwhelab add 28 500",
    "pwhelab add 29 501",
    "label4 add 30 6102 x 31",
    "label4 add 32 7777 x 33",
    "label4 add 37 5005 x 38",
    "unlabel4 add 33 7777",
    "mylabel4 add 0 1",
    "label4 add 3 6103 x 4",
    "labroute4 add 10.7.0.0/16 6100 x 1 40",
    "vpnroute4 add 10.8.0.0/16 6101 x 1 41 42",
    "labroute6 add 2001:db8:a::/48 6102 x 1 43",
    "vpnroute6 add 2001:db8:b::/48 5003 x 1 44 45",
    // Tunnels of every kind, their interfaces in the underlay VRF 1 (a
    // decapsulated packet may be another tunnel's) and in VRF 2, and routes
    // into each: 10.1x.0.0/16 and 2001:db8:1x::/48 for interface 1x.
    "myaddr4 add 192.0.2.1/32 0 1",
    "myaddr4 add 203.0.113.1/32 0 1",
    "myaddr6 add 2001:db8:f::1/128 0 1",
    "myaddr6 add 2001:db8:f::2/128 0 1",
    "gre4 add 6010 10 1 192.0.2.1 198.51.100.10 02:00:00:00:00:02 1 02:00:00:00:00:01",
    "gre6 add 6011 11 1 2001:db8:f::1 2001:db8:e::11 02:00:00:00:00:02 1 02:00:00:00:00:01",
    "mgre4 add 6012 12 1 192.0.2.1 203.0.113.1 198.51.100.12 02:00:00:00:00:02 1 "
    "02:00:00:00:00:01",
    "mgre6 add 6013 13 1 2001:db8:f::1 2001:db8:f::2 2001:db8:e::13 02:00:00:00:00:02 1 "
    "02:00:00:00:00:01",
    "ipip4 add 6014 14 1 192.0.2.1 198.51.100.14 02:00:00:00:00:02 1 02:00:00:00:00:01",
    "ipip6 add 6015 15 200 2001:db8:f::1 2001:db8:e::15 02:00:00:00:00:02 1 02:00:00:00:00:01",
    "portvrf add 10 1",
    "portvrf add 11 2",
    "portvrf add 12 1",
    "portvrf add 13 2",
    "portvrf add 14 1",
    "portvrf add 15 1",
    "sgttag add 15",
    "route4 add 10.10.0.0/16 6010 198.51.100.10 1",
    "route4 add 10.11.0.0/16 6011 2001:db8:e::11 1",
    "route4 add 10.12.0.0/16 6012 203.0.113.1 1",
    "route6 add 2001:db8:13::/48 6013 2001:db8:f::2 1",
    "route6 add 2001:db8:14::/48 6014 198.51.100.14 1",
    "route6 add 2001:db8:15::/48 6015 2001:db8:e::15 1",
    // The UDP and PPP tunnels, one of each kind over each family, their
    // interfaces in VRF 1 with 10.N.0.0/16 and 2001:db8:N::/48 routed into
    // interface N; PPPoE sessions on port 0 (session 5, interface 30) and
    // over the pseudowire of label 39 (session 7, interface 31, arriving on 502).
    "l2tp4 add 6020 20 1 192.0.2.1 198.51.100.20 02:00:00:00:00:02 1 02:00:00:00:00:01 1701 "
    "1701 327687",
    "l2tp6 add 6021 21 1 2001:db8:f::1 2001:db8:e::21 02:00:00:00:00:02 1 02:00:00:00:00:01 "
    "1701 1701 327687",
    "l3tp4 add 6022 22 1 192.0.2.1 198.51.100.22 02:00:00:00:00:02 1 02:00:00:00:00:01 7",
    "l3tp6 add 6023 23 1 2001:db8:f::1 2001:db8:e::23 02:00:00:00:00:02 1 02:00:00:00:00:01 7",
    "tmux4 add 6024 24 1 192.0.2.1 198.51.100.24 02:00:00:00:00:02 1 02:00:00:00:00:01 0",
    "tmux6 add 6025 25 1 2001:db8:f::1 2001:db8:e::25 02:00:00:00:00:02 1 02:00:00:00:00:01 0",
    "amt4 add 6026 26 1 192.0.2.1 198.51.100.26 02:00:00:00:00:02 1 02:00:00:00:00:01 2268 2268",
    "amt6 add 6027 27 1 2001:db8:f::1 2001:db8:e::27 02:00:00:00:00:02 1 02:00:00:00:00:01 2268 "
    "2268",
    "gtp4 add 6028 28 1 192.0.2.1 198.51.100.28 02:00:00:00:00:02 1 02:00:00:00:00:01 2152 2152 "
    "1",
    "gtp6 add 6029 29 1 2001:db8:f::1 2001:db8:e::29 02:00:00:00:00:02 1 02:00:00:00:00:01 2152 "
    "2152 1",
    "pppoe add 30 0 6030 1 5 02:00:00:00:30:02 02:00:00:00:30:01",
    "pppwhe add 31 1 502 6031 1 7 02:00:00:00:31:02 02:00:00:00:31:01 02:00:00:00:00:02 "
    "02:00:00:00:00:01 810 910",
    "pwhelab add 39 502",
    // Keyed tunnels of every kind with their keys, interfaces 40 to 45 in VRF
    // 1 and routes into each (10.4x.0.0/16, 2001:db8:4x::/48). The null
    // cipher without an HMAC lets a fuzzed ESP packet and OpenVPN datagram
    // reach the trailer, padding and packet-id checks behind the cipher.
    "ipsec4 add 6040 40 1 192.0.2.1 198.51.100.20 02:00:00:00:00:02 1 02:00:00:00:00:01 16 0 12 "
    "aes128cbc sha1 x 000102030405060708090a0b0c0d0e0f 2021222324252627282930313233343536373839 "
    "4096 101112131415161718191a1b1c1d1e1f 4041424344454647484950515253545556575859",
    "ipsec4 add 6041 41 1 192.0.2.1 198.51.100.21 02:00:00:00:00:02 1 02:00:00:00:00:01 4 0 0 "
    "none none x 00 00 4097 00 00",
    "ipsec6 add 6042 42 1 2001:db8:f::1 2001:db8:e::22 02:00:00:00:00:02 1 02:00:00:00:00:01 4 16 "
    "0 aes128gcm none x 606162636465666768696a6b6c6d6e6f a0a1a2a3 4098 "
    "707172737475767778797a7b7c7d7e7f b0b1b2b3",
    "openvpn4 add 6043 43 1 192.0.2.1 198.51.100.23 02:00:00:00:00:02 1 02:00:00:00:00:01 1194 "
    "1194 7 16 20 aes128cbc sha1 000102030405060708090a0b0c0d0e0f "
    "4041424344454647484950515253545556575859",
    "openvpn6 add 6044 44 1 2001:db8:f::1 2001:db8:e::24 02:00:00:00:00:02 1 02:00:00:00:00:01 "
    "1194 1194 7 16 0 none none 00 00",
    "wireguard4 add 6045 45 1 192.0.2.1 198.51.100.25 02:00:00:00:00:02 1 02:00:00:00:00:01 51820 "
    "51820 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
    "portvrf add 20 1",
    "portvrf add 21 1",
    "portvrf add 22 1",
    "portvrf add 23 1",
    "portvrf add 24 1",
    "portvrf add 25 1",
    "portvrf add 26 1",
    "portvrf add 27 1",
    "portvrf add 28 1",
    "portvrf add 29 1",
    "portvrf add 30 1",
    "portvrf add 31 1",
    "route4 add 10.20.0.0/16 6020 198.51.100.20 1",
    "route4 add 10.23.0.0/16 6023 2001:db8:e::23 1",
    "route4 add 10.24.0.0/16 6024 198.51.100.24 1",
    "route4 add 10.27.0.0/16 6027 2001:db8:e::27 1",
    "route4 add 10.28.0.0/16 6028 198.51.100.28 1",
    "route4 add 10.30.0.0/16 6030 x 1",
    "route4 add 10.31.0.0/16 6031 x 1",
    "route6 add 2001:db8:21::/48 6021 2001:db8:e::21 1",
    "route6 add 2001:db8:22::/48 6022 198.51.100.22 1",
    "route6 add 2001:db8:25::/48 6025 2001:db8:e::25 1",
    "route6 add 2001:db8:26::/48 6026 198.51.100.26 1",
    "route6 add 2001:db8:29::/48 6029 2001:db8:e::29 1",
    "route6 add 2001:db8:30::/48 6030 x 1",
    "route6 add 2001:db8:31::/48 6031 x 1",
    // Bridge 9 on subinterfaces of port 3 (VLANs 21 and 22): MACs behind
    // them, behind a VPLS pseudowire (with and without its neighbour),
    // routed to a neighbour, behind the hairpin; a cross-connect (VLAN 23)
    // and local connects to a port (24) and to a neighbour (25).
    "portvlan add 210 3 21",
    "portbridge add 210 9",
    "portvlan add 211 3 22",
    "portbridge add 211 9",
    "tcpmss4in add 211 1200",
    "inacl6 add 211 10 permit 17 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "bridgemac add 9 02:00:00:00:09:01 210",
    "bridgemac add 9 02:00:00:00:09:02 211",
    "bridgemac add 9 ff:ff:ff:ff:ff:ff 211",
    "bridgevpls add 9 02:00:00:00:09:03 0 5000 100 200",
    "bridgevpls add 9 02:00:00:00:09:04 0 6000 100 200",
    "routedmac add 9 02:00:00:00:09:05 5001",
    "bridgemac add 9 02:00:00:00:09:06 400",
    "portvlan add 212 3 23",
    "xconnect add 212 0 5000 300 400 500",
    "portvlan add 213 3 24",
    "loconnifc add 213 211",
    "portvlan add 214 3 25",
    "loconnnei add 214 5002",
    // Label 46 into bridge 9; label 400 (the cross-connect's way back) out of 212.
    "bridgelabel add 9 46",
    // Multicast, label duplication and BIER, PolKA, NSH and SRv6. VRF 1 takes
    // 232/8 and ff3e::/16 to the router; the flows of source 10.0.0.9
    // (2001:db8::9) are accepted on port 0 and copied out of ports (one out of
    // range), to neighbours (one missing, one behind the hairpin), under labels
    // and BIER headers; 232.1.1.1 is also punted.
    "myaddr4 add 232.0.0.0/8 0 1",
    "myaddr6 add ff3e::/16 0 1",
    "mlocal4 add 1 x 232.1.1.1 10.0.0.9 0",
    "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 1 02:00:00:00:0a:01 01:00:5e:01:01:01",
    "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 99 02:00:00:00:0a:01 01:00:5e:01:01:01",
    "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 5001",
    "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 7777",
    "mlabroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 6100 50",
    "mbierroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 5000 51 x 3 0 255 0 0 0 0 0 0 1",
    "mbiervpnrou4 add 1 x 232.1.1.2 10.0.0.9 0 x 5005 52 53 x 4 1 1 0 0 0 0 0 0 0",
    "mroute6 add 1 x ff3e::1 2001:db8::9 0 x 1 02:00:00:00:0a:01 33:33:00:00:00:01",
    "mbierroute6 add 1 x ff3e::1 2001:db8::9 0 x 5003 54 x 5 0 1 0 0 0 0 0 0 0",
    // Label 60 duplicates and also routes, 62 only duplicates; label 61 is a
    // BIER label with a neighbour missing, one behind the hairpin and local bits.
    "duplabel4 add 1 x 60 x x 5000 70",
    "duplabel4 add 1 x 60 x x 6100 71",
    "duplabloc4 add 1 x 60",
    "duplabel6 add 1 x 62 x x 5003 72",
    "bierlabel4 add 1 x 61 x x 5000 73 15 0 0 0 0 0 0 0",
    "bierlabel4 add 1 x 61 x x 7777 74 240 0 0 0 0 0 0 0",
    "bierlabel4 add 1 x 61 x x 5005 75 0 0 0 0 0 0 0 1",
    "bierlabloc4 add 1 x 61 2147483648 0 0 0 0 0 0 0",
    // PolKA on ports 0 and 1, both kinds; indexes to neighbours (one missing,
    // one behind the hairpin); routes that impose both kinds.
    "polkapoly add 0 4129",
    "mpolkapoly add 0 4129",
    "polkapoly add 1 45",
    "mpolkapoly add 1 45",
    "polkaidx add 1 1 5000",
    "polkaidx add 2 1 5005",
    "polkaidx add 3 1 7777",
    "mpolkaidx add 1 1 5000",
    "mpolkaidx add 2 1 6100",
    "mpolkaidx add 3 1 5005",
    "polroute4 add 10.30.0.0/16 5005 x 1 000102030405060708090a0b0c0d0e0f",
    "mpolroute6 add 2001:db8:30::/48 5003 x 1 ff",
    // NSH on ports 0 and 1: a chain of hops (a port, a neighbour, the hairpin,
    // a missing neighbour) ending in VRF 1; classifier subinterfaces of port
    // 3, VLAN 26 ending here in Ethernet (the loop guard), VLAN 27 out of port 0.
    "nshpack add 0 1",
    "nshpack add 1 1",
    "nshifc add 100 255 1 02:00:00:00:0b:01 02:00:00:00:0b:02 100 254",
    "nshnei add 100 254 5000 100 253",
    "nshnei add 100 253 5005 100 252",
    "nshloc add 100 252 1",
    "nshnei add 100 251 7777 1 1",
    "portvlan add 215 3 26",
    "nshconn add 215 200 1",
    "nshloc add 200 1 1",
    "portvlan add 216 3 27",
    "nshconn add 216 201 1",
    "nshifc add 201 1 0 02:00:00:00:0b:03 02:00:00:00:0b:04 201 0",
    // SRv6 head ends (one to a missing neighbour) and local SIDs into VRF 1
    // and bridge 9.
    "srvroute4 add 10.31.0.0/16 5003 x 1 2001:db8:31::1",
    "srvroute6 add 2001:db8:32::/48 5003 x 1 2001:db8:32::1",
    "srvroute4 add 10.33.0.0/16 7777 x 1 2001:db8:33::1",
    "mysrv4 add 1 2001:db8:34::4 1",
    "mysrv6 add 1 2001:db8:34::6 1",
    "bridgesrv add 9 1 2001:db8:34::8",
    // Bridge 9's MACs behind a tunnel of every kind and family (ports 221 to
    // 230; 229 routed, 230 without a record), the send-only segment entries,
    // and a VXLAN tunnel from the router to itself through the hairpin.
    "bridgevxlan4 add 9 02:00:00:00:09:11 192.0.2.1 198.51.100.21 5000 5000 1 221 4789 4789",
    "bridgevxlan6 add 9 02:00:00:00:09:12 2001:db8:f::1 2001:db8:e::22 5003 5000 1 222 4789 4790",
    "bridgepckoudp4 add 9 02:00:00:00:09:13 192.0.2.1 198.51.100.23 6000 6001 5000 1 223",
    "bridgepckoudp6 add 9 02:00:00:00:09:14 2001:db8:f::1 2001:db8:e::24 6000 6001 5003 1 224",
    "bridgesreth4 add 9 02:00:00:00:09:15 192.0.2.1 198.51.100.25 5000 1 225",
    "bridgesreth6 add 9 02:00:00:00:09:16 2001:db8:f::1 2001:db8:e::26 5003 1 226",
    "bridgeetherip4 add 9 02:00:00:00:09:17 192.0.2.1 198.51.100.27 5000 1 227",
    "bridgeetherip6 add 9 02:00:00:00:09:18 2001:db8:f::1 2001:db8:e::28 5003 1 228",
    "bridgeeoip4 add 9 02:00:00:00:09:19 192.0.2.1 198.51.100.29 5000 4660 1 229",
    "bridgeeoip6 add 9 02:00:00:00:09:1a 2001:db8:f::1 2001:db8:e::30 5003 4660 1 230",
    "bridgesrv4 add 9 02:00:00:00:09:1b x 5000 203.0.113.9",
    "bridgesrv6 add 9 02:00:00:00:09:1c x 5003 2001:db8:5::9",
    "bridgevxlan4 add 9 02:00:00:00:09:1d 192.0.2.1 192.0.2.1 5005 7 1 231 4789 4789",
    "portbridge add 221 9",
    "portbridge add 222 9",
    "portbridge add 223 9",
    "portbridge add 224 9",
    "portbridge add 225 9",
    "portbridge add 226 9",
    "portbridge add 227 9",
    "portbridge add 228 9",
    "portvrf add 229 1",
    "portbridge add 231 9",
    // NAT in VRF 1 (inside 10.0.0.0/8 and 2001:db8:5::/48), policy routing of
    // 10.4.0.0/16 and 2001:db8:4::/48, flowspec (port 3 opts out), control-plane
    // policing, inspection sessions on ports 0 and 1.
    "natcfg4 add 1 10 permit 0 0 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "natcfg4 add 1 5 deny 0 0 10.0.0.9 255.255.255.255 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "nattrns4 add 1 6 10.0.0.5 1000 10.1.0.9 80 192.0.2.1 2000 10.1.0.9 80",
    "nattrns4 add 1 17 10.0.0.5 1000 10.2.0.9 53 192.0.2.1 2001 10.2.0.9 53",
    "nattrns4 add 1 17 10.0.0.5 0 10.2.0.9 0 192.0.2.1 0 10.2.0.9 0",
    "nattrns4 add 1 1 10.0.0.5 7 10.2.0.9 7 192.0.2.1 9 10.2.0.9 9",
    "nattrns4 add 1 47 10.0.0.5 0 10.2.0.9 0 192.0.2.1 0 10.2.0.9 0",
    "natcfg6 add 1 10 permit 0 0 2001:db8:5:: ffff:ffff:ffff:: :: :: 0 0 0 0 0 0 0 0 0 0",
    "nattrns6 add 1 6 2001:db8:5::5 1000 2001:db8:1::9 80 2001:db8:ff::1 2000 2001:db8:1::9 80",
    "nattrns6 add 1 58 2001:db8:5::5 7 2001:db8:1::9 7 2001:db8:ff::1 9 2001:db8:1::9 9",
    "pbr4vrf add 1 2 0 10 permit 17 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4hop add 1 0 5002 20 permit 6 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4lab add 1 0 5000 100 30 permit 1 255 0.0.0.0 0.0.0.0 10.4.0.0 255.255.0.0 0 0 0 0 0 0 0 0 "
    "0 0",
    "pbr4vrf add 1 9 0 40 permit 0 0 0.0.0.0 0.0.0.0 10.4.9.0 255.255.255.0 0 0 0 0 0 0 0 0 0 0",
    "pbr6hop add 1 0 5004 10 permit 0 0 :: :: 2001:db8:4:: ffff:ffff:ffff:: 0 0 0 0 0 0 0 0 0 0",
    "flowspec4 add 1 0 100000 10 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 "
    "0 0",
    "flowspec6 add 1 0 0 100 10 permit 17 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "flowdis4 add 3 1",
    "copp4 add 1 10 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "copp6 add 1 10 permit 58 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inspect4 add 0 6 10.0.0.9 80 10.1.0.5 40000",
    "inspect4 add 1 6 10.1.0.5 40000 10.0.0.9 80",
    "inspect6 add 0 17 2001:db8:1::9 53 2001:db8::5 5353",
    "portvrf add 40 1",
    "portvrf add 41 1",
    "portvrf add 42 1",
    "portvrf add 43 1",
    "portvrf add 44 1",
    "portvrf add 45 1",
    "route4 add 10.40.0.0/16 6040 198.51.100.20 1",
    "route4 add 10.41.0.0/16 6041 198.51.100.21 1",
    "route6 add 2001:db8:42::/48 6042 2001:db8:e::22 1",
    "route4 add 10.43.0.0/16 6043 198.51.100.23 1",
    "route6 add 2001:db8:44::/48 6044 2001:db8:e::24 1",
    "route4 add 10.45.0.0/16 6045 198.51.100.25 1",
};

// Re-routing kinds, added to the IPv6 tree of VRF 1 directly: 2001:db8:6::/48
// carries IPv4, 2001:db8:7::/48 IPv6, both routed again in VRF 1;
// 2001:db8:8::/48 an Ethernet frame for bridge 9.
inline void addReroutes() {
    int32_t vrf = 1;
    auto *rec = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &vrf));
    if (rec == nullptr) return;
    for (int32_t kind : {ROUTE_MYSRV4, ROUTE_MYSRV6, ROUTE_BRIDGESRV}) {
        rou6_entry r{};
        r.msk = 48;
        r.addr[0] = 0x20010db8;
        r.addr[1] = uint32_t(kind) << 16;
        r.cmd = kind;
        r.target = kind == ROUTE_BRIDGESRV ? 9 : 1;
        tree_add(&rec->rou, &r);
    }
}

inline testhost::Context &context() {
    static testhost::Context *ctx = [] {
        testhost::reset();
        testhost::startLibrary(kPorts, kCpu);
        testhost::host().capture = false;
        auto *c = new testhost::Context;
        for (const char *line : kConfig)
            testhost::command(*c, line);
        addReroutes();
        return c;
    }();
    return *ctx;
}

} // namespace fuzzcfg
