/*
 * Puts VLAN tags back, finishes partial checksums and cuts super-frames into segments, all on
 * plain byte buffers. rebuildFrame comes first, and because a restored tag moves everything behind
 * the MAC addresses by four bytes, offsets passed on to completeChecksum or segmentFrame must
 * include tagShift. segmentFrame checks the headers once with parseLayout, then copies them in
 * front of each slice of payload and lets fixIp and fixTransport correct the copy.
 */
#include "offload.h"

#include <cstring>

namespace host {
namespace {

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }
void wr16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void wr32(uint8_t *p, uint32_t v) {
    wr16(p, v >> 16);
    wr16(p + 2, v);
}

constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

// Offset of the IP header behind the MAC addresses and any 802.1Q/802.1ad tags.
size_t ipOffset(const uint8_t *frame, size_t len, uint16_t &ethertype) {
    // Each tag takes four bytes: an untagged frame gives 14, one tag 18, two tags 22. Zero means
    // the frame ended before a real ethertype was found.
    size_t off = 12;
    while (off + 2 <= len) {
        ethertype = rd16(frame + off);
        if (ethertype != 0x8100 && ethertype != 0x88a8) return off + 2;
        off += 4;
    }
    return 0;
}

// The parts of a super-frame that every segment repeats.
struct Layout {
    // All three count from the start of the frame; hdrLen is where the payload begins, TCP options
    // included.
    size_t l3, l4, hdrLen;
    bool v4, tcp;
};

bool parseLayout(const uint8_t *f, size_t len, size_t l4, const RxMeta &m, Layout &out) {
    uint16_t type = 0;
    out.l3 = ipOffset(f, len, type);
    out.l4 = l4;
    out.v4 = type == 0x0800;
    uint8_t gso = m.gsoType & ~kGsoEcn;
    out.tcp = gso == kGsoTcp4 || gso == kGsoTcp6;
    if (!out.tcp && gso != kGsoUdpL4) return false;
    if (out.l3 == 0 || (!out.v4 && type != 0x86dd)) return false;
    // This bound also keeps the read of the TCP header length at l4 + 12 inside the frame.
    if (l4 < out.l3 + (out.v4 ? 20 : 40) || l4 + 20 > len) return false;
    // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes.
    out.hdrLen = out.tcp ? l4 + size_t(f[l4 + 12] >> 4) * 4 : l4 + 8;
    return out.hdrLen <= len && m.gsoSize > 0;
}

uint32_t pseudoSum(const uint8_t *seg, const Layout &lay, size_t l4len) {
    uint32_t sum = lay.v4 ? sumBytes(seg + lay.l3 + 12, 8) : sumBytes(seg + lay.l3 + 8, 32);
    return sum + (lay.tcp ? 6 : 17) + uint32_t(l4len);
}

void fixIp(uint8_t *seg, const Layout &lay, size_t segLen, int index) {
    uint8_t *ip = seg + lay.l3;
    if (!lay.v4) {
        wr16(ip + 4, uint32_t(segLen - lay.l3 - 40));
        return;
    }
    wr16(ip + 2, uint32_t(segLen - lay.l3));
    // The identification grows by one per segment and wraps at 16 bits: a frame with 40 yields 40,
    // 41, 42.
    wr16(ip + 4, rd16(ip + 4) + uint32_t(index));
    wr16(ip + 10, 0);
    wr16(ip + 10, foldSum(sumBytes(ip, size_t(ip[0] & 0x0f) * 4)) ^ 0xffff);
}

void fixTransport(uint8_t *seg, const Layout &lay, size_t segLen, size_t done, bool first,
                  bool last) {
    uint8_t *l4 = seg + lay.l4;
    size_t l4len = segLen - lay.l4;
    size_t csumAt = lay.tcp ? 16 : 6;
    if (lay.tcp) {
        // done is the payload already sent in earlier segments, so each sequence number names its
        // segment's first byte.
        wr32(l4 + 4, rd32(l4 + 4) + uint32_t(done));
        if (!last) l4[13] &= uint8_t(~(kTcpFin | kTcpPsh));
        if (!first) l4[13] &= uint8_t(~kTcpCwr);
    } else {
        wr16(l4 + 4, uint32_t(l4len));
    }
    // Runs after the length, sequence and flag edits, since the sum covers them; the field itself
    // must count as zero.
    wr16(l4 + csumAt, 0);
    uint16_t c = foldSum(sumBytes(l4, l4len, pseudoSum(seg, lay, l4len))) ^ 0xffff;
    wr16(l4 + csumAt, c == 0 && !lay.tcp ? 0xffff : c);
}

} // namespace

// An odd last byte counts as the high half of a word, so 12 34 56 (hex) sums to 0x1234 + 0x5600 =
// 0x6834. When sums are chained, only the last piece may have an odd length.
uint32_t sumBytes(const uint8_t *p, size_t n, uint32_t sum) {
    uint64_t s = sum;
    for (; n >= 2; p += 2, n -= 2)
        s += rd16(p);
    if (n) s += uint32_t(p[0]) << 8;
    while (s >> 32)
        s = (s & 0xffffffff) + (s >> 32);
    return uint32_t(s);
}

uint16_t foldSum(uint32_t sum) {
    // One pass may carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

size_t rebuildFrame(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, const RxMeta &m) {
    size_t shift = tagShift(m);
    if (len + shift > cap || (shift != 0 && len < 12)) return 0;
    if (shift == 0) {
        std::memcpy(dst, src, len);
        return len;
    }
    std::memcpy(dst, src, 12);
    wr16(dst + 12, m.vlanTpid);
    wr16(dst + 14, m.vlanTci);
    std::memcpy(dst + 16, src + 12, len - 12);
    return len + shift;
}

bool completeChecksum(uint8_t *frame, size_t len, size_t start, size_t offset) {
    // Testing start first keeps len - start from wrapping below zero.
    if (start >= len || offset + 2 > len - start) return false;
    // The field holds the pseudo-header sum; the sum over the rest finishes it.
    uint16_t c = foldSum(sumBytes(frame + start, len - start)) ^ 0xffff;
    // A UDP checksum of zero means "none": send the all-ones form instead.
    wr16(frame + start + offset, c == 0 ? 0xffff : c);
    return true;
}

int segmentFrame(const uint8_t *frame, size_t len, size_t l4, const RxMeta &m, SegmentSink &sink) {
    Layout lay{};
    if (!parseLayout(frame, len, l4, m, lay)) return -1;
    size_t payload = len - lay.hdrLen;
    int count = 0;
    // The count test lets a frame with headers but no payload still produce one segment.
    for (size_t done = 0; done < payload || count == 0; count++) {
        size_t chunk = payload - done < m.gsoSize ? payload - done : m.gsoSize;
        size_t cap = 0;
        uint8_t *seg = sink.buffer(cap);
        // Segments emitted before this point stay with the sink, so -1 does not mean that nothing
        // was sent.
        if (seg == nullptr || lay.hdrLen + chunk > cap) return -1;
        std::memcpy(seg, frame, lay.hdrLen);
        std::memcpy(seg + lay.hdrLen, frame + lay.hdrLen + done, chunk);
        size_t segLen = lay.hdrLen + chunk;
        fixIp(seg, lay, segLen, count);
        fixTransport(seg, lay, segLen, done, count == 0, done + chunk >= payload);
        done += chunk;
        sink.emit(segLen);
    }
    return count;
}

} // namespace host
