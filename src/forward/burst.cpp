// The burst entry: frames handed over together go through the loop one by
// one, as processDataPacket takes them, after stages that look at all of
// them first: their bytes fetched, the port and VRF records of each plain
// routed frame found, and in a large tree its route looked up one byte step
// per frame in turn, each step's next slot fetched ahead while the other
// frames take theirs, then the routes found fetched too. So the memory
// misses of different frames overlap instead of adding up. The stages only
// read; every count, change and exit is made frame by frame in order, so
// each frame comes out as it would from processDataPacket: by the loop, or,
// for a plain routed IPv4 or IPv6 packet, by the plain lane (forward/route.h), whose
// counts are gathered over the frames of a stage and added once per run of
// frames on the same counters, where the loop makes a shared atomic add per
// counter and frame.
#include <algorithm>

#include "forward/route.h"
#include "path/output.h"
#include "path/records.h"
#include "path/trace.h"
#include "runtime/reclaim.h"

namespace vantl {
namespace {

// Frames taken through the stages together.
constexpr int32_t kStageFrames = 32;
// Frames whose bytes are fetched ahead of the one being looked at.
constexpr int32_t kFetchAhead = 4;
// Trees of fewer routes stay in the cache: their lookups are left to the loop.
constexpr uint32_t kLookAheadRoutes = 64;
constexpr int32_t kEthernet = 14, kIpv4Header = 20, kIpv6Header = 40;

struct Ahead {
    RouteHint hint;
    AddressWalk<1> walk4;
    AddressWalk<4> walk6;
    bool hinted, six;

    unsigned char *found() const {
        return six ? walk6.found<unsigned char>() : walk4.found<unsigned char>();
    }
};

// One step per walk and round: a step's slot was fetched a round before.
template <int Words> void walkInTurn(AddressWalk<Words> **walks, int32_t n) {
    while (n > 0) {
        int32_t still = 0;
        for (int32_t k = 0; k < n; k++) {
            const void *next = walks[k]->step();
            if (next == nullptr) continue;
            fetch(next);
            walks[still++] = walks[k];
        }
        n = still;
    }
}

void fetchFrame(const unsigned char *buf) {
    fetch(buf + kHeadroom);
    fetch(buf + kHeadroom + kEthernet + kIpv6Header - 1);
}

// The port record, summary and VRF records the last frame's port had: the
// frames of a burst mostly come from one port (one receive queue).
struct PortSeen {
    int32_t port = -1;
    port2vrf_entry *rec = nullptr;
    uint32_t features = 0;
    int32_t vrfNumber[2] = {-1, -1}; // IPv4, IPv6; -1: not looked up yet
    vrf2rib_entry *vrf[2] = {nullptr, nullptr};

    void see(int32_t p) {
        if (p == port) return;
        *this = PortSeen{};
        port = p;
        rec = findPort(p);
        features = rec != nullptr ? portFeatures(p) : 0;
    }
    vrf2rib_entry *vrfOf(bool six) {
        int32_t number = loadRelaxed(rec->vrf);
        if (number != vrfNumber[six]) {
            vrfNumber[six] = number;
            vrf[six] = six ? findVrf6(number) : findVrf4(number);
        }
        return vrf[six];
    }
};

// What the first pass of an untagged IPv4 or IPv6 packet on a routed port
// without a port stage looks up: the port record, the VRF record and, in a
// tree too large to stay in the cache, the route (its walk started here).
// Reads only inside the frame's bytes; changes nothing. False: nothing found
// ahead, the loop looks up everything itself.
bool startLookup(Ahead &a, PortSeen &seen, const unsigned char *frame, int32_t len, int32_t port) {
    if (port == cpuPort || len < kEthernet) return false;
    RouteHint &h = a.hint;
    seen.see(port);
    h.port = port;
    h.rec = seen.rec;
    if (h.rec == nullptr) return false;
    h.features = seen.features;
    if ((h.features & kPortStage) != 0 || loadRelaxed(h.rec->cmd) != PORT_MODE_ROUTED) return false;
    uint32_t type = get16(frame + 12);
    const unsigned char *ip = frame + kEthernet;
    if (type == 0x0800 && len >= kEthernet + kIpv4Header) {
        h.vrf = seen.vrfOf(false);
        h.key[0] = 32;
        h.key[1] = get32(ip + 16);
        a.six = false;
    } else if (type == 0x86DD && len >= kEthernet + kIpv6Header) {
        h.vrf = seen.vrfOf(true);
        h.key[0] = 128;
        for (int w = 0; w < 4; w++)
            h.key[1 + w] = get32(ip + 24 + 4 * w);
        a.six = true;
    } else {
        return false;
    }
    h.tree = nullptr;
    if (h.vrf == nullptr || treeRoutes(h.vrf->rou) < kLookAheadRoutes) return true;
    h.tree = &h.vrf->rou;
    if (a.six)
        a.walk6.start(*h.tree, h.key + 1);
    else
        a.walk4.start(*h.tree, h.key + 1);
    return true;
}

// The stages ahead of the loop for frames [0, n) of the burst.
void lookAhead(Ahead *ahead, PortSeen &seen, int32_t n, unsigned char *const *bufs,
               const int32_t *lens, const int32_t *ports) {
    AddressWalk<1> *walking4[kStageFrames];
    AddressWalk<4> *walking6[kStageFrames];
    int32_t walks4 = 0, walks6 = 0;
    for (int32_t i = 0; i < n && i < kFetchAhead; i++)
        if (bufs[i] != nullptr) fetchFrame(bufs[i]);
    for (int32_t i = 0; i < n; i++) {
        if (i + kFetchAhead < n && bufs[i + kFetchAhead] != nullptr)
            fetchFrame(bufs[i + kFetchAhead]);
        Ahead &a = ahead[i];
        a.hinted =
            bufs[i] != nullptr && startLookup(a, seen, bufs[i] + kHeadroom, lens[i], ports[i]);
        if (!a.hinted || a.hint.tree == nullptr) continue;
        if (a.six) {
            fetch(a.walk6.next());
            walking6[walks6++] = &a.walk6;
        } else {
            fetch(a.walk4.next());
            walking4[walks4++] = &a.walk4;
        }
    }
    walkInTurn(walking4, walks4);
    walkInTurn(walking6, walks6);
    // The routes found: their counters and forwarding fields come next.
    for (int32_t i = 0; i < n; i++) {
        Ahead &a = ahead[i];
        if (!a.hinted || a.hint.tree == nullptr) continue;
        unsigned char *route = a.found();
        a.hint.route = route;
        if (route == nullptr) continue;
        fetchToWrite(route);
        fetchToWrite(route + a.hint.tree->elemSize - 1);
    }
}

// The host's way between two frames: spares given away are replaced.
void refillSpares(packet_context *ctx) {
    if (ctx->buf[0] == nullptr || ctx->buf[1] == nullptr || ctx->buf[2] == nullptr ||
        ctx->buf[3] == nullptr)
        refillContext(ctx);
}

} // namespace
} // namespace vantl

using namespace vantl;

extern "C" void processDataBurst(packet_context *ctx, int32_t n, unsigned char **bufs,
                                 void **handles, const int32_t *lens, const int32_t *ports) {
    ReadSection section; // what the stages look up stays valid for every frame
    unsigned char *own = ctx->buf[4];
    void *ownHandle = ctx->handle[4];
    Ahead ahead[kStageFrames];
    LaneCounts counts;
    PortSeen seen;
    for (int32_t first = 0; first < n; first += kStageFrames) {
        int32_t m = std::min(kStageFrames, n - first);
        lookAhead(ahead, seen, m, bufs + first, lens + first, ports + first);
        for (int32_t k = 0; k < m; k++) {
            int32_t i = first + k, port = ports[i];
            if (bufs[i] == nullptr) continue;
            if (port < 0 || port >= dataPorts || ifaceStat[port] == nullptr) {
                countDrop(Drop::ingress_port_invalid);
                continue;
            }
            ctx->buf[4] = bufs[i];
            ctx->handle[4] = handles[i];
            ctx->stat = ifaceStat[port];
            bool hinted = ahead[k].hinted;
            if (!hinted || traceArmed() || !plainRoute(ctx, port, lens[i], ahead[k].hint, counts)) {
                Frame f = frameOf(ctx, port, kHeadroom + 12, lens[i], 0);
                f.hint = hinted ? &ahead[k].hint : nullptr;
                runReceived(f);
            }
            bufs[i] = ctx->buf[4]; // null when the host took it
            handles[i] = ctx->handle[4];
            refillSpares(ctx);
        }
        counts.flush();
    }
    ctx->buf[4] = own;
    ctx->handle[4] = ownHandle;
}
