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

} // namespace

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
