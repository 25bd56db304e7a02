/*
 * Builds test packets as byte vectors and checks the checksums in finished frames. Apart from the
 * echo builder, the transport builders leave the checksum field zero; the IP builders then join
 * header and payload and fill the transport checksum in place, because it can depend on the
 * addresses. The checkers sum with a separate routine that carries after every word, so a slip in
 * the builders' arithmetic is not simply repeated. Address text that does not parse aborts the
 * process.
 */
#include "frames.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

namespace frames {
namespace {

// The index is not checked, unlike in get16, which throws: off + 1 must lie inside the buffer.
void put16(Bytes &b, size_t off, uint16_t v) {
    b[off] = uint8_t(v >> 8);
    b[off + 1] = uint8_t(v);
}

void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Builder side: 32-bit accumulation of 16-bit words, folded at the end.
uint16_t buildSum(const Bytes &b, size_t off, size_t len, uint64_t acc) {
    for (size_t i = 0; i + 1 < len; i += 2)
        acc += uint32_t(b[off + i]) << 8 | b[off + i + 1];
    // An odd last byte counts as the high half of a word padded with zero, so a lone 0xab adds
    // 0xab00.
    if (len % 2) acc += uint32_t(b[off + len - 1]) << 8;
    // One fold can leave a new carry, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(~acc);
}

uint64_t pseudoSum(const uint8_t *src, const uint8_t *dst, size_t addrLen, uint8_t proto,
                   size_t len) {
    // Protocol and length go in as plain numbers; a length above 16 bits still sums correctly,
    // since folding adds its two halves.
    uint64_t acc = proto + len;
    for (size_t i = 0; i < addrLen; i += 2) {
        acc += uint32_t(src[i]) << 8 | src[i + 1];
        acc += uint32_t(dst[i]) << 8 | dst[i + 1];
    }
    return acc;
}

// Offset of the checksum field inside a transport header, or 0 for none.
size_t checksumField(uint8_t proto) {
    switch (proto) {
    case kTcp:
        return 16;
    case kUdp:
        return 6;
    case kIcmp:
    case kIcmp6:
        return 2;
    default:
        return 0;
    }
}

void fillTransport(Bytes &pkt, size_t l4, uint8_t proto, uint64_t pseudo) {
    size_t field = checksumField(proto);
    // Unknown protocols and payloads too short to hold the field are left as they are.
    if (field == 0 || pkt.size() < l4 + field + 2) return;
    // The sum covers its own field, so that must be zero first.
    put16(pkt, l4 + field, 0);
    // ICMP has no pudding of addresses in its sum, while ICMPv6 does, so only the former drops the
    // pseudo header.
    uint16_t sum = buildSum(pkt, l4, pkt.size() - l4, proto == kIcmp ? 0 : pseudo);
    // In UDP a zero field means no checksum; 0xffff is the same one's complement value.
    if (proto == kUdp && sum == 0) sum = 0xffff;
    put16(pkt, l4 + field, sum);
}

} // namespace

Mac mac(const std::string &text) {
    Mac m{};
    unsigned v[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
        6)
        std::abort();
    for (int i = 0; i < 6; i++)
        m[i] = uint8_t(v[i]);
    return m;
}

uint32_t ip4(const std::string &text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) std::abort();
    return ntohl(a.s_addr);
}

Addr6 ip6(const std::string &text) {
    Addr6 a{};
    if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) std::abort();
    return a;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        append(out, p);
    return out;
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint16_t get16(const Bytes &b, size_t off) { return uint16_t(b.at(off) << 8 | b.at(off + 1)); }
uint32_t get32(const Bytes &b, size_t off) {
    return uint32_t(get16(b, off)) << 16 | get16(b, off + 2);
}

Bytes ether(const Eth &eth, uint16_t type, const Bytes &payload) {
    Bytes out(eth.dst.begin(), eth.dst.end());
    out.insert(out.end(), eth.src.begin(), eth.src.end());
    // The whole 16-bit tag control is written, so priority bits set in an entry survive.
    for (uint16_t vid : eth.vlans)
        append(out, cat({be16(0x8100), be16(vid)}));
    append(out, be16(type));
    append(out, payload);
    return out;
}

Bytes ether(uint16_t type, const Bytes &payload) { return ether(Eth{}, type, payload); }

Bytes vlan(uint16_t vid, uint16_t type, const Bytes &payload) {
    return cat({be16(vid), be16(type), payload});
}

Bytes mpls(const std::vector<Label> &stack, const Bytes &payload, bool bottom) {
    Bytes out;
    for (size_t i = 0; i < stack.size(); i++) {
        bool last = bottom && i + 1 == stack.size();
        // Label 300 with ttl 64 and tc 0 at the bottom of the stack gives 0x0012c140.
        uint32_t word = (stack[i].label & 0xfffff) << 12 | uint32_t(stack[i].tc & 7) << 9 |
                        uint32_t(last) << 8 | stack[i].ttl;
        append(out, be32(word));
    }
    append(out, payload);
    return out;
}

Bytes ipv4(const Ip4 &h, const Bytes &payload) {
    // The header length is stored in 4-byte words: 3 option bytes are padded to 4, making hl 24
    // and the first byte 0x46.
    Bytes opts = h.options;
    while (opts.size() % 4)
        opts.push_back(0);
    size_t hl = 20 + opts.size();
    Bytes pkt = cat({{uint8_t(0x40 | hl / 4), h.tos},
                     be16(uint16_t(hl + payload.size())),
                     be16(h.id),
                     be16(h.fragment),
                     {h.ttl, h.proto, 0, 0},
                     be32(ip4(h.src)),
                     be32(ip4(h.dst)),
                     opts,
                     payload});
    // Bytes 10 and 11 are still zero here, and the sum stops at hl because the payload is not part
    // of it.
    put16(pkt, 10, buildSum(pkt, 0, hl, 0));
    // The mask takes in MF and the offset but not DF, so 0x4000 alone still gets its transport
    // checksum. A fragment holds only part of the data that checksum covers.
    bool fragment = (h.fragment & 0x3fff) != 0;
    if (h.fillL4 && !fragment)
        fillTransport(pkt, hl, h.proto, pseudoSum(&pkt[12], &pkt[16], 4, h.proto, payload.size()));
    return pkt;
}

Bytes ipv6(const Ip6 &h, const Bytes &payload) {
    Addr6 s = ip6(h.src), d = ip6(h.dst);
    uint32_t first = 6u << 28 | uint32_t(h.tclass) << 20 | (h.flow & 0xfffff);
    Bytes pkt = cat({be32(first),
                     be16(uint16_t(payload.size())),
                     {h.next, h.hop},
                     Bytes(s.begin(), s.end()),
                     Bytes(d.begin(), d.end()),
                     payload});
    // fillTransport would sum ICMP without a pseudo header; over IPv6 that protocol number is left
    // unfilled.
    if (h.fillL4 && h.next != kIcmp)
        fillTransport(pkt, 40, h.next, pseudoSum(s.data(), d.data(), 16, h.next, payload.size()));
    return pkt;
}

Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload) {
    return cat({be16(sport), be16(dport), be16(uint16_t(8 + payload.size())), be16(0), payload});
}

Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes &payload, uint32_t seq,
          uint32_t ack, uint16_t window) {
    // 0x50 is a data offset of 5 words, the 20 bytes written here without options.
    return cat({be16(sport),
                be16(dport),
                be32(seq),
                be32(ack),
                {0x50, flags},
                be16(window),
                be16(0),
                be16(0),
                payload});
}

Bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const Bytes &payload) {
    return cat({{type, code, 0, 0}, be32(rest), payload});
}

Bytes icmpEcho(uint16_t id, uint16_t seq, const Bytes &payload, uint8_t type) {
    Bytes m = icmp(type, 0, uint32_t(id) << 16 | seq, payload);
    // ICMP needs no addresses, so the message is complete by itself; ipv4() recomputes the same
    // value.
    put16(m, 2, buildSum(m, 0, m.size(), 0));
    return m;
}

// Verifier side: byte pairs added with the end-around carry after every addition.
uint16_t onesSum(const uint8_t *data, size_t len, uint32_t initial) {
    uint32_t s = initial & 0xffff;
    for (size_t i = 0; i < len; i += 2) {
        uint32_t word = uint32_t(data[i]) << 8 | (i + 1 < len ? data[i + 1] : 0);
        s += word;
        // Subtracting 0xffff drops the carry and adds it back at the bottom: 0x10000 becomes 1.
        // Both terms are at most 0xffff, so once is enough.
        if (s > 0xffff) s -= 0xffff;
    }
    return uint16_t(s);
}

void fixIpv4Checksum(Bytes &frame, size_t off) {
    size_t hl = size_t(frame.at(off) & 0x0f) * 4;
    put16(frame, off + 10, 0);
    put16(frame, off + 10, buildSum(frame, off, hl, 0));
}

Bytes withTtl(Bytes frame, size_t off, uint8_t ttl) {
    frame.at(off + 8) = ttl;
    fixIpv4Checksum(frame, off);
    return frame;
}

bool ipv4ChecksumOk(const Bytes &frame, size_t off) {
    if (frame.size() < off + 20) return false;
    size_t hl = size_t(frame[off] & 0x0f) * 4;
    // A length nibble below 5 cannot describe a valid header.
    if (hl < 20 || frame.size() < off + hl) return false;
    // The stored checksum is the complement of the rest, so an intact header sums to 0xffff.
    return onesSum(&frame[off], hl) == 0xffff;
}

namespace {

bool transportOk(const Bytes &frame, size_t l4, size_t len, uint8_t proto, uint32_t pseudo) {
    size_t field = checksumField(proto);
    // A protocol without a known checksum field fails rather than passes.
    if (field == 0 || frame.size() < l4 + len || len < field + 2) return false;
    if (proto == kUdp && get16(frame, l4 + 6) == 0) return true;
    return onesSum(&frame[l4], len, pseudo) == 0xffff;
}

uint32_t verifierPseudo(const uint8_t *src, const uint8_t *dst, size_t addrLen, uint8_t proto,
                        size_t len) {
    // Length as 32 bits, three zeros, protocol: the IPv6 layout. It serves IPv4 too, because zero
    // words do not change the sum.
    uint8_t tail[8] = {
        uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, proto};
    uint32_t s = onesSum(src, addrLen);
    s = onesSum(dst, addrLen, s);
    return onesSum(tail, 8, s);
}

} // namespace

bool ipv4L4ChecksumOk(const Bytes &frame, size_t off) {
    if (!ipv4ChecksumOk(frame, off)) return false;
    size_t hl = size_t(frame[off] & 0x0f) * 4;
    size_t total = get16(frame, off + 2);
    // Keeps total - hl from wrapping below zero. Using the total length also leaves Ethernet
    // padding after the packet out of the sum.
    if (total < hl || frame.size() < off + total) return false;
    uint8_t proto = frame[off + 9];
    uint32_t pseudo =
        proto == kIcmp ? 0
                       : verifierPseudo(&frame[off + 12], &frame[off + 16], 4, proto, total - hl);
    return transportOk(frame, off + hl, total - hl, proto, pseudo);
}

bool ipv6L4ChecksumOk(const Bytes &frame, size_t off) {
    if (frame.size() < off + 40) return false;
    // This length excludes the 40-byte fixed header, so it is the transport length as it stands.
    size_t len = get16(frame, off + 4);
    uint8_t proto = frame[off + 6];
    uint32_t pseudo = verifierPseudo(&frame[off + 8], &frame[off + 24], 16, proto, len);
    return transportOk(frame, off + 40, len, proto, pseudo);
}

} // namespace frames
