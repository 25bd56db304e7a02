// IPv4 and IPv6 routing: the entries from the ingress pipeline and from the
// loop; the route changes of the commands are the floor's (path/routes.h).
#pragma once

#include "path/frame.h"
#include "path/routes.h"
#include "runtime/bytes.h"

namespace vantl {

// The IP header is at f.start + 2 (the parse offset); `vrf` is the VRF to route in.
Next forwardIpv4(Frame &f, int32_t vrf);
Next forwardIpv6(Frame &f, int32_t vrf);
// The loop's routing entries: the payload at f.start + 2 routed in f.vrf.
Next routeIpv4(Frame &f);
Next routeIpv6(Frame &f);

// The IP header at f.start + 2 (checked to be in the frame) into the frame's
// parse fields and match key, its fields into the flow hash; false when an
// IPv6 fragment header does not fit.
void parseIpv4Header(Frame &f);
bool parseIpv6Header(Frame &f);

// Counts the burst entry gathers for the frames of the plain lane: each
// counter pair of a kind adds up frames in a row that hit it, and goes to
// the shared (atomic) counters when a frame hits another pair of that kind
// or the burst's stage ends. A stage lasts microseconds; the sums are the
// same as frame by frame once it ends.
struct LaneCounts {
    struct Run {
        uint64_t *pack = nullptr, *byte = nullptr;
        uint64_t packs = 0, bytes = 0;
        void add(uint64_t &p, uint64_t &b, int64_t len) {
            if (pack != &p) {
                flush();
                pack = &p;
                byte = &b;
            }
            packs++;
            bytes += uint64_t(len);
        }
        void flush() {
            if (packs == 0) return;
            bump(*pack, packs);
            bump(*byte, bytes);
            packs = bytes = 0;
        }
    };
    // The ingress port's frames and IP packets, the VRF, the route, the
    // neighbour, the egress port's frames.
    Run rx, ip, vrf, route, neigh, tx;
    // The last neighbour that passed the lane's tests, with its port and the
    // family whose egress steps its port was found without: many routes share few next hops.
    struct {
        neigh_entry *n = nullptr;
        int32_t id = 0, port = 0;
        uint32_t family = 0; // the family's address bits, 0: none yet
    } plainNeighbour;
    void flush() {
        for (Run *r : {&rx, &ip, &vrf, &route, &neigh, &tx})
            r->flush();
    }
};

// The plain lane. The commonest frame of a router is an untagged IPv4
// packet with a 20-byte header or an IPv6 packet without fragment or
// hop-by-hop header, its TTL or hop limit above 2, received on a routed port
// without port stage or ingress options, in a VRF without flowspec rules,
// NAT, sampler or policy routing, whose route leads to a plain neighbour on
// a port without egress steps, output stage, tags or bundle. For it the loop
// only transmits; this makes every test the loop makes at once, then the
// same writes, its counts gathered in `counts`. False, having read only, for
// any other frame: the loop takes it. `hint` is what the burst entry found
// ahead for this frame (its key says the family); ctx->buf[4] and ctx->stat
// are the frame's.
bool plainRoute(packet_context *ctx, int32_t port, int32_t len, const RouteHint &hint,
                LaneCounts &counts);

} // namespace vantl
