// Repairs what the Linux receive path hands a raw socket before the frame
// reaches the library: VLAN tags moved into metadata, checksums left partial
// by checksum offload, and TCP/UDP super-frames built by segmentation offload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The virtio_net_hdr a packet socket puts in front of each frame with
// PACKET_VNET_HDR (little-endian fields; <linux/virtio_net.h> is not C++-clean).
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t hdrLen;
    uint16_t gsoSize;
    uint16_t csumStart;
    uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

// How the kernel described one received frame.
struct RxMeta {
    bool vlanValid = false; // the outer tag was taken out of the frame
    uint16_t vlanTpid = 0x8100;
    uint16_t vlanTci = 0;
    bool needsCsum = false; // virtio_net_hdr flag NEEDS_CSUM
    uint16_t csumStart = 0; // from the frame start as received (without the tag)
    uint16_t csumOffset = 0;
    uint8_t gsoType = 0; // VIRTIO_NET_HDR_GSO_*, ECN bit included
    uint16_t gsoSize = 0;
};

// Copies the received frame to `dst`, putting a tag from metadata back behind
// the MAC addresses. Returns the new length, or 0 when it does not fit `cap`.
size_t rebuildFrame(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, const RxMeta &m);

// Offset shift rebuildFrame applied to the bytes behind the MAC addresses.
inline size_t tagShift(const RxMeta &m) { return m.vlanValid ? 4 : 0; }

// Finishes a checksum left partial: one's complement over bytes
// [start, len) into the 16-bit field at start + offset. False if out of range.
bool completeChecksum(uint8_t *frame, size_t len, size_t start, size_t offset);

// One's complement sum helpers (RFC 1071).
uint32_t sumBytes(const uint8_t *p, size_t n, uint32_t sum = 0);
uint16_t foldSum(uint32_t sum);

// Receives the segments of a super-frame: each is built in buffer() and
// handed over with emit().
struct SegmentSink {
    virtual uint8_t *buffer(size_t &cap) = 0;
    virtual void emit(size_t len) = 0;

  protected:
    ~SegmentSink() = default;
};

// Cuts a TCP or UDP super-frame (IPv4 or IPv6, after any VLAN tags; `l4` is
// the transport header's offset) into frames of at most `gsoSize` payload
// bytes, each with correct lengths, IPv4 identification and checksums.
// Returns the number of segments, or -1 when the frame cannot be segmented.
int segmentFrame(const uint8_t *frame, size_t len, size_t l4, const RxMeta &m, SegmentSink &sink);

} // namespace host
