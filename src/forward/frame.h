// Per-call state of one frame on the packet path, and its three exits.
#pragma once

#include <cstdint>

#include "runtime/bytes.h"
#include "runtime/drops.h"
#include "vantl/vantl.h"

namespace vantl {

constexpr int32_t kHeadroom = VANTL_HEADROOM;

// What a feature step tells the layer loop: the frame has left (sent,
// punted or dropped), or it re-enters with a new port and position.
enum class Next { done, again };

struct Frame {
    packet_context *ctx;
    unsigned char *buf;   // the frame buffer, ctx->buf[4]
    int32_t port;         // port or subinterface the frame is currently seen on
    int32_t start;        // offset of the current ethertype field
    int32_t end;          // length value: the last byte is at 512 + end - 1
    int32_t ethertype;    // value of the field at start
    int32_t passes;       // layer-loop passes so far
    port2vrf_entry *rec;  // record of `port`, null when it has none

    // What the IPv4/IPv6 path has parsed (valid inside those paths).
    int32_t l3;           // offset of the IP header
    int32_t l4;           // offset of the transport header
    bool frag;            // a fragment (IPv4 MF or offset; IPv6 fragment header)
    union {
        acl_key4 key4;    // match key shared by every list on the path
        acl_key6 key6;
    };

    // Offset one past the frame's last byte.
    int32_t limit() const { return kHeadroom + end; }
    // Whether bytes [off, off + n) lie inside the frame.
    bool has(int32_t off, int32_t n) const { return off >= 0 && n >= 0 && off + n <= limit(); }
};

// Drop exit of the ingress pipeline: counts the site and the ingress port's drop counters.
Next drop(Frame &f, Drop site);
// Unconditional punt to the CPU port; `site` counts the protocol reason.
Next punt(Frame &f, Drop site);
// Rate-limited punt; without budget the frame is counted as an ingress drop.
Next puntLimited(Frame &f);
// Drop outside the ingress pipeline (output stage, neighbour, port output): the site only.
void countDrop(Drop site);

// Port transmit step: writes the MAC pair at start-12, counts and hands the
// frame to the host. Returns sendPack's result (0 when nothing was sent).
int portTransmit(packet_context *ctx, int32_t port, int32_t start, int32_t end);

} // namespace vantl
