// The outer IPv4 and IPv6 headers of the IP tunnels and the IP payload table.
#include "tunnels/outer.h"

namespace vantl {
namespace {

constexpr int32_t kIpv4Header = 20, kIpv6Header = 40;
constexpr uint32_t kOuterTtl = 255;
constexpr int32_t kLengthField = 0xffff;

struct IpPayload {
    int32_t ethertype;
    uint32_t proto;
};

constexpr IpPayload kIpPayloads[] = {{0x0800, 4},   {0x86DD, 41}, {0x6558, 143}, {0x8847, 137},
                                     {0x894F, 145}, {0x8909, 57}, {0x88E5, 53}};
static_assert(sizeof(kIpPayloads) / sizeof(kIpPayloads[0]) ==
              sizeof(kIpPayloadProtocols) / sizeof(kIpPayloadProtocols[0]));

// The header checksum: the ones' complement sum of the ten header words,
// taken from the values rather than read back from the bytes just written.
uint32_t headerChecksum(int32_t total, uint32_t proto, uint32_t src, uint32_t dst) {
    uint32_t sum = 0x4500 + uint32_t(total) + (kOuterTtl << 8 | proto) + (src >> 16) +
                   (src & 0xffff) + (dst >> 16) + (dst & 0xffff);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return ~sum & 0xffff;
}

// Version and header length 0x45, TOS 0, identification 0, no fragment
// flags (the packet may be fragmented on its way), TTL 255.
void writeIpv4(unsigned char *ip, int32_t total, uint32_t proto, uint32_t src, uint32_t dst) {
    put32(ip, 0x45000000 | uint32_t(total));
    put32(ip + 4, 0);
    put16(ip + 8, kOuterTtl << 8 | proto);
    put16(ip + 10, headerChecksum(total, proto, src, dst));
    put32(ip + 12, src);
    put32(ip + 16, dst);
}

// Version 6, traffic class and flow label 0, hop limit 255, no extension headers.
void writeIpv6(unsigned char *ip, int32_t payload, uint32_t proto, const uint32_t (&src)[4],
               const uint32_t (&dst)[4]) {
    put32(ip, 0x60000000);
    put16(ip + 4, uint32_t(payload));
    ip[6] = uint8_t(proto);
    ip[7] = uint8_t(kOuterTtl);
    for (int w = 0; w < 4; w++) {
        put32(ip + 8 + 4 * w, src[w]);
        put32(ip + 24 + 4 * w, dst[w]);
    }
}

// The ones' complement sum of big-endian 16-bit words, an odd last byte padded.
uint32_t sumWords(const unsigned char *p, int32_t n, uint32_t sum) {
    int32_t i = 0;
    for (; i + 1 < n; i += 2)
        sum += get16(p + i);
    if (i < n) sum += uint32_t(p[i]) << 8;
    return sum;
}

// The UDP checksum over IPv6: the pseudo header (addresses, length, next
// header 17) and the datagram, whose checksum field is still 0.
uint32_t udp6Checksum(const neigh_tunnel &a, const unsigned char *udp, int32_t length) {
    uint64_t sum = uint64_t(length) + kUdpProtocol;
    for (int w = 0; w < 4; w++)
        sum += (a.src[w] >> 16) + (a.src[w] & 0xffff) + (a.dst[w] >> 16) + (a.dst[w] & 0xffff);
    sum += sumWords(udp, length, 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint32_t c = ~uint32_t(sum) & 0xffff;
    return c == 0 ? 0xffff : c; // 0 would mean "no checksum"
}

} // namespace

void pushOuterUdp(Frame &f, const Outer &o) {
    f.start -= kUdpHeader;
    unsigned char *udp = f.buf + f.start;
    int32_t length = f.limit() - f.start;
    put16(udp, loadRelaxed(const_cast<int32_t &>(o.addrs.sport)) & 0xffff);
    put16(udp + 2, loadRelaxed(const_cast<int32_t &>(o.addrs.dport)) & 0xffff);
    put16(udp + 4, uint32_t(length));
    put16(udp + 6, 0);
    if (!o.v4) put16(udp + 6, udp6Checksum(o.addrs, udp, length));
}

int32_t ipProtocolOf(int32_t ethertype) {
    for (const IpPayload &p : kIpPayloads)
        if (p.ethertype == ethertype) return int32_t(p.proto);
    return -1;
}

int32_t ethertypeOfIpProtocol(uint32_t proto) {
    for (const IpPayload &p : kIpPayloads)
        if (p.proto == proto) return p.ethertype;
    return -1;
}

bool outerFits(const Frame &f, const Outer &o, int32_t header, Drop noRoom) {
    if (f.start - header - o.length < kMacPair) {
        countDrop(noRoom);
        return false;
    }
    // IPv4 counts its own header in the length field, IPv6 only what follows it.
    int32_t carried = f.limit() - f.start + header;
    if (carried + (o.v4 ? kIpv4Header : 0) > kLengthField) {
        countDrop(Drop::tunnel_outer_too_long);
        return false;
    }
    return true;
}

void pushOuterIp(Frame &f, const Outer &o, uint32_t proto) {
    int32_t carried = f.limit() - f.start;
    if (o.v4) {
        f.start -= kIpv4Header;
        writeIpv4(f.buf + f.start, carried + kIpv4Header, proto, o.addrs.src[0], o.addrs.dst[0]);
        f.ethertype = 0x0800;
    } else {
        f.start -= kIpv6Header;
        writeIpv6(f.buf + f.start, carried, proto, o.addrs.src, o.addrs.dst);
        f.ethertype = 0x86DD;
    }
    f.start -= 2;
    put16(f.buf + f.start, uint32_t(f.ethertype));
}

} // namespace vantl
