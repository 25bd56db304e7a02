// Frame builders for tests: Ethernet, 802.1Q tags, IPv4, IPv6, TCP, UDP and
// ICMP with correct checksums, and checksum verifiers written independently
// of the library's own routines.
//
// Builders compose from the inside out; each returns the bytes from its own
// header to the end of the payload:
//
//   auto ip = frames::ipv4({.src = "10.0.0.1", .dst = "10.0.0.2", .ttl = 5},
//                          frames::udp(1000, 53, frames::pattern(20)));
//   auto f = frames::ether({.vlans = {10}}, 0x0800, ip);
//
// ipv4() and ipv6() fill the TCP, UDP, ICMP and ICMPv6 checksums of an
// unfragmented payload (the transport builders leave them 0), unless told not to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Addr6 = std::array<uint8_t, 16>;

constexpr Mac kDstMac{0x00, 0x00, 0x00, 0x00, 0x00, 0x0d};
constexpr Mac kSrcMac{0x00, 0x00, 0x00, 0x00, 0x00, 0x05};

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmp6 = 58;

// ---- small helpers ----------------------------------------------------------

// "aa:bb:cc:dd:ee:ff" to bytes.
Mac mac(const std::string &text);
// Dotted IPv4 address in host order ("10.0.0.1" -> 0x0a000001).
uint32_t ip4(const std::string &text);
// IPv6 text form to its 16 bytes.
Addr6 ip6(const std::string &text);
// `n` bytes counting up from `seed`.
Bytes pattern(size_t n, uint8_t seed = 0);
// Concatenation of byte runs.
Bytes cat(std::initializer_list<Bytes> parts);
// Big-endian 16/32-bit fields.
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
uint16_t get16(const Bytes &b, size_t off);
uint32_t get32(const Bytes &b, size_t off);

// ---- Ethernet and VLAN -------------------------------------------------------

struct Eth {
    Mac dst = kDstMac;
    Mac src = kSrcMac;
    std::vector<uint16_t> vlans = {}; // 802.1Q tags (0x8100), outermost first
};

// dst, src, one 81 00 tag per VLAN id, ethertype, payload.
Bytes ether(const Eth &eth, uint16_t type, const Bytes &payload);
Bytes ether(uint16_t type, const Bytes &payload);
// The 4 bytes after an 0x8100 field: tag control (VLAN id) and the next ethertype, then payload.
Bytes vlan(uint16_t vid, uint16_t type, const Bytes &payload);

// ---- MPLS -----------------------------------------------------------------------

struct Label {
    uint32_t label;
    uint8_t ttl = 64;
    uint8_t tc = 0;
};

// A label stack, outermost first, the bottom-of-stack flag on its last
// entry (on none when `bottom` is false), then the payload: what follows an
// 0x8847 ethertype field.
Bytes mpls(const std::vector<Label> &stack, const Bytes &payload, bool bottom = true);

// ---- IPv4 and IPv6 -----------------------------------------------------------

struct Ip4 {
    std::string src = "10.0.0.1";
    std::string dst = "10.0.0.2";
    uint8_t proto = kUdp;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 0;
    uint16_t fragment = 0; // flags (DF 0x4000, MF 0x2000) and offset in 8-byte units
    Bytes options = {};    // padded to a multiple of 4 bytes
    bool fillL4 = true;    // fill the transport checksum of an unfragmented payload
};

struct Ip6 {
    std::string src = "2001:db8::1";
    std::string dst = "2001:db8::2";
    uint8_t next = kUdp;
    uint8_t hop = 64;
    uint8_t tclass = 0;
    uint32_t flow = 0;
    bool fillL4 = true; // fill the transport checksum when `next` is TCP, UDP or ICMPv6
};

Bytes ipv4(const Ip4 &h, const Bytes &payload);
Bytes ipv6(const Ip6 &h, const Bytes &payload);

// ---- transport ---------------------------------------------------------------

// Checksum 0: the IP builder fills it.
Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload);
// 20-byte TCP header with the given flags (SYN 0x02, ACK 0x10, ...); checksum 0.
Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes &payload, uint32_t seq = 1,
          uint32_t ack = 0, uint16_t window = 8192);
// ICMP header with type and code, 4 bytes of rest-of-header, payload; checksum 0.
Bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const Bytes &payload);
// ICMP echo request (type 8) with its checksum computed.
Bytes icmpEcho(uint16_t id, uint16_t seq, const Bytes &payload, uint8_t type = 8);

// ---- checksums (independent of the library) ------------------------------------

// One's complement sum folded to 16 bits, not inverted, over `len` bytes from `data`.
uint16_t onesSum(const uint8_t *data, size_t len, uint32_t initial = 0);
// Recomputes the IPv4 header checksum of the header at `off` in `frame`.
void fixIpv4Checksum(Bytes &frame, size_t off);
// `frame` with the TTL of the IPv4 header at `off` set and its checksum recomputed.
Bytes withTtl(Bytes frame, size_t off, uint8_t ttl);
// Whether the IPv4 header at `off` is complete in `frame` and its checksum verifies.
bool ipv4ChecksumOk(const Bytes &frame, size_t off);
// Whether the TCP, UDP or ICMP checksum of the IPv4 packet at `off` verifies
// (UDP checksum 0 counts as absent and passes).
bool ipv4L4ChecksumOk(const Bytes &frame, size_t off);
// Whether the TCP, UDP or ICMPv6 checksum of the IPv6 packet at `off` verifies
// (the transport header follows the fixed header directly).
bool ipv6L4ChecksumOk(const Bytes &frame, size_t off);

} // namespace frames
