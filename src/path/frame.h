// Per-call state of one frame on the packet path, where the loop takes it up
// again, and its three exits.
#pragma once

#include <cstdint>

#include "runtime/bytes.h"
#include "runtime/drops.h"
#include "vantl/vantl.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTL_ASAN 1
#endif
#endif
#ifdef VANTL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vantl {

constexpr int32_t kHeadroom = VANTL_HEADROOM;

// What a step tells the loop: the frame has left (sent, punted or dropped),
// or the loop goes round again at the place `Frame::entry` names.
enum class Next { done, again };

// Where the loop takes a frame up again.
enum class Entry : uint8_t {
    received, // as received on `port`, `end` bytes at offset 512 (a hairpin's frame too)
    layer,    // the layer loop on `port`, the ethertype field at `start`
    route4,   // IPv4 routing in VRF `vrf` of the packet behind the ethertype field at `start`
    route6,   // the same for IPv6
    labels,   // the label walk from the stack entry behind the ethertype field at `start`
    dispatch, // from the head room check on: the ethertype at `start`, the record kept
};

// What the burst entry looked up ahead of a frame's pass (for all frames at
// once, so that their misses overlap): the first pass takes the port record
// and VRF record found ahead for the same port and VRF, and routing takes the
// route found ahead in place of its own first lookup when that is the very
// same lookup (tree and key).
struct RouteHint {
    int32_t port;            // the port the frame arrived on
    uint32_t features;       // portFeatures(port)
    port2vrf_entry *rec;     // its record
    vrf2rib_entry *vrf;      // the VRF record of the family routed in
    const prefix_tree *tree; // the tree looked in, null when no lookup was made ahead
    uint32_t key[5];         // (length, address words)
    void *route;             // what the lookup found, null for no route
};

struct Frame {
    packet_context *ctx;
    unsigned char *buf;  // the frame buffer, ctx->buf[4]
    int32_t port;        // port or subinterface the frame is currently seen on
    int32_t start;       // offset of the current ethertype field
    int32_t end;         // length value: the last byte is at 512 + end - 1
    int32_t ethertype;   // value of the field at start
    Entry entry;         // where the next pass starts
    uint8_t reroutes;    // routing passes (payloads routed again by their route)
    uint8_t hairpins;    // hairpins passed
    int32_t passes;      // passes of the loop so far, one bound for every re-entry
    int32_t vrf;         // VRF of the routing entries (set with them)
    int result;          // the port output's answer for send2subif (set by it)
    port2vrf_entry *rec; // record of `port`, null when it has none (set by the layer pass)
    const void *route;   // what the pass's route lookup found, lookupResult (read by a trace)
    uint32_t features;   // portFeatures(port) with a record, 0 without (set with rec)

    const RouteHint *hint; // the first route lookup made ahead, or null

    // What the IPv4/IPv6 path has parsed (valid inside those paths).
    int32_t l3; // offset of the IP header
    int32_t l4; // offset of the transport header
    bool frag;  // a fragment (IPv4 MF or offset; IPv6 fragment header)
    union {
        acl_key4 key4; // match key shared by every list on the path
        acl_key6 key6;
    };

    // Offset one past the frame's last byte.
    int32_t limit() const { return kHeadroom + end; }
    // Whether bytes [off, off + n) lie inside the frame.
    bool has(int32_t off, int32_t n) const { return off >= 0 && n >= 0 && off + n <= limit(); }
};

// The route a lookup found (or null) with its family in bit 0: route
// elements are 8-byte aligned, so a trace can tell the record's type.
inline const void *lookupResult(const void *route, bool v6) {
    return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(route) | uintptr_t(v6));
}

// Claims the bytes [from, from + n) of a frame buffer for a step about to
// write behind the frame (a trailer, padding, a frame moved further in):
// false when they would leave the buffer. The tests poison what lies behind
// a frame to catch reads past its end; a claim releases exactly the bytes a
// step may write.
inline bool claimTail(unsigned char *buf, int64_t from, int64_t n) {
    if (from < 0 || n < 0 || from + n > VANTL_BUFSIZE) return false;
#ifdef VANTL_ASAN
    __asan_unpoison_memory_region(buf + from, size_t(n));
#else
    (void)buf;
#endif
    return true;
}

// Bytes of the parsed IP packet: the IP paths cut `end` to the header's length.
inline int32_t ipLength(const Frame &f) { return f.limit() - f.l3; }

// A frame of `ctx`'s frame buffer at [start, 512 + end) on `port`, before its first pass.
inline Frame frameOf(packet_context *ctx, int32_t port, int32_t start, int32_t end,
                     int32_t ethertype) {
    Frame f;
    f.ctx = ctx;
    f.buf = ctx->buf[4];
    f.port = port;
    f.start = start;
    f.end = end;
    f.ethertype = ethertype;
    f.entry = Entry::received;
    f.reroutes = 0;
    f.hairpins = 0;
    f.passes = 0;
    f.rec = nullptr;
    f.features = 0;
    f.hint = nullptr;
    return f;
}

// Re-entries: the frame goes on as seen on `port` with its ethertype field at `start`.
inline Next reenterLayer(Frame &f, int32_t port, int32_t start) {
    f.entry = Entry::layer;
    f.port = port;
    f.start = start;
    return Next::again;
}
// ... or its payload behind the ethertype field at `start` is routed in `vrf`.
inline Next reenterRoute(Frame &f, bool v6, int32_t vrf, int32_t start) {
    f.entry = v6 ? Entry::route6 : Entry::route4;
    f.vrf = vrf;
    f.start = start;
    return Next::again;
}

// ... the same for the IP packet at `at`, whose ethertype goes into the two
// bytes in front of it, the frame's ethertype field from now on: a later
// punt is then well-formed.
inline Next reenterRouteAt(Frame &f, bool v6, int32_t vrf, int32_t at) {
    f.ethertype = v6 ? 0x86DD : 0x0800;
    put16(f.buf + at - 2, uint32_t(f.ethertype));
    return reenterRoute(f, v6, vrf, at - 2);
}
// ... or the label walk goes on at the stack entry behind `start` (its TTL check first).
inline Next reenterLabels(Frame &f, int32_t start) {
    f.entry = Entry::labels;
    f.start = start;
    return Next::again;
}
// ... or the ethertype field at `start` is dispatched again on the same port
// and record, without the port stage and mode (a header the port's steps
// have already seen was taken off).
inline Next reenterDispatch(Frame &f, int32_t start) {
    f.entry = Entry::dispatch;
    f.start = start;
    return Next::again;
}

// Drop exit of the ingress pipeline: counts the site and the ingress port's drop counters.
Next drop(Frame &f, Drop site);
// Unconditional punt to the CPU port; `site` counts the protocol reason.
Next punt(Frame &f, Drop site);
// Rate-limited punt for the reason `site`, which counts every frame that met
// it; without budget the frame is counted as an ingress drop and at
// punt_budget_exhausted.
Next puntLimited(Frame &f, Drop site);
// Drop outside the ingress pipeline (output stage, neighbour, port output): the site only.
void countDrop(Drop site);

// Steps that end a frame inside a sequence of steps return false after one of the exits.
inline bool left(Next) { return false; }
// ... and an output step that ends it outside the pipeline counts its site and returns false.
inline bool failOut(Drop site) {
    countDrop(site);
    return false;
}

} // namespace vantl
