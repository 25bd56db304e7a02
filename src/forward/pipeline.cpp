// The ingress pipeline and the one loop every frame goes round: the entry
// (counters, the CPU port's branch), then passes of the layer loop (port
// record, port stage, port mode, head room check, ethertype dispatch) and of
// the routing paths, until a step ends the frame.
#include <cstring>

#include "forward/bridged.h"
#include "forward/output.h"
#include "forward/route.h"
#include "forward/subif.h"
#include "path/records.h"
#include "path/trace.h"
#include "policy/monitor.h"
#include "policy/policer.h"
#include "policy/sgt.h"
#include "runtime/reclaim.h"
#include "switching/bridge.h"
#include "switching/connect.h"
#include "switching/mpls.h"
#include "switching/nsh.h"
#include "switching/polka.h"
#include "tunnels/macsec.h"
#include "tunnels/pppoe.h"

namespace vantl {
namespace {

// Above the 125 four-byte tags that fit before offset 1024, so that popping
// stacks end at the head room check and only circling configurations reach it.
constexpr int32_t kMaxPasses = 128;
// The parse offset must leave room to push headers in front and stay in the head room.
constexpr int32_t kLowestParse = 128;
constexpr int32_t kHighestParse = 1024;

enum : int32_t {
    kIpv4 = 0x0800,
    kArp = 0x0806,
    kLengthLimit = 0x05DC,
    kTransparentEthernet = 0x6558,
    kVlan = 0x8100,
    kSlowProtocols = 0x8809,
    kPolka = 0x8842,
    kMpls = 0x8847,
    kPppoeDiscovery = 0x8863,
    kPppoeSession = 0x8864,
    kIpv6 = 0x86DD,
    kLldp = 0x88CC,
    kMacsec = 0x88E5,
    kNsh = 0x894F,
};

bool readEthertype(Frame &f) {
    if (!f.has(f.start, 2)) return false;
    f.ethertype = get16(f.buf + f.start);
    return true;
}

// Input policer, MACsec, security group tag, monitoring; false when the frame has left.
bool portStage(Frame &f) {
    port2vrf_entry &r = *f.rec;
    if (loadRelaxed(r.ratein) != 0 && !portInputPolicer(f)) return false;
    if (loadRelaxed(r.macsec) != 0 && !macsecIngress(f)) return false;
    bool tagged = loadRelaxed(r.sgttag) != 0 || loadRelaxed(r.sgtset) >= 0;
    if (tagged && !sgtIngress(f)) return false;
    if (loadRelaxed(r.monitor) >= 0 && !portMonitor(f)) return false;
    return true;
}

// Modes 2 to 6 take the frame, except transparent Ethernet on a bridged port.
bool modeTakes(const Frame &f) {
    int32_t mode = loadRelaxed(f.rec->cmd);
    if (mode < PORT_MODE_BRIDGED || mode > PORT_MODE_NSHCONN) return false;
    return !(mode == PORT_MODE_BRIDGED && f.ethertype == kTransparentEthernet);
}

// The port modes by `cmd`: bridging (2), cross-connect (3), local connect
// (4, 5), the NSH classifier (6).
Next portMode(Frame &f) {
    switch (loadRelaxed(f.rec->cmd)) {
    case PORT_MODE_BRIDGED:
        return bridgedPort(f);
    case PORT_MODE_XCONNECT:
        return xconnectPort(f);
    case PORT_MODE_LOCONNIFC:
        return connectPort(f);
    case PORT_MODE_LOCONNNEI:
        return connectNeighbour(f);
    case PORT_MODE_NSHCONN:
        return nshClassify(f);
    default:
        return drop(f, Drop::ingress_mode_unavailable);
    }
}

struct Routed {
    Drop noRecord, notRouted;
    uint64_t iface_stat::*pack;
    uint64_t iface_stat::*byte;
    Next (*forward)(Frame &, int32_t);
};

constexpr Routed kRouted4{Drop::ingress_ipv4_no_record, Drop::ingress_ipv4_not_routed,
                          &iface_stat::packIpv4, &iface_stat::byteIpv4, forwardIpv4};
constexpr Routed kRouted6{Drop::ingress_ipv6_no_record, Drop::ingress_ipv6_not_routed,
                          &iface_stat::packIpv6, &iface_stat::byteIpv6, forwardIpv6};

Next routed(Frame &f, const Routed &family) {
    if (f.rec == nullptr) return drop(f, family.noRecord);
    if (loadRelaxed(f.rec->cmd) != PORT_MODE_ROUTED) return drop(f, family.notRouted);
    count(f.ctx->stat->*family.pack, f.ctx->stat->*family.byte, f.end);
    return family.forward(f, loadRelaxed(f.rec->vrf));
}

// A protocol the port record must accept (`mplspack`, `nshpack`), and its step.
struct Accepted {
    int32_t port2vrf_entry::*flag;
    Drop noRecord, notAccepted;
    uint64_t iface_stat::*pack;
    uint64_t iface_stat::*byte;
    Next (*step)(Frame &);
};

constexpr Accepted kMplsAccepted{&port2vrf_entry::mplspack,       Drop::ingress_mpls_no_record,
                                 Drop::ingress_mpls_not_accepted, &iface_stat::packMpls,
                                 &iface_stat::byteMpls,           labelSwitch};
constexpr Accepted kNshAccepted{&port2vrf_entry::nshpack,       Drop::ingress_nsh_no_record,
                                Drop::ingress_nsh_not_accepted, &iface_stat::packNsh,
                                &iface_stat::byteNsh,           nshReceive};

Next accepted(Frame &f, const Accepted &proto) {
    if (f.rec == nullptr) return drop(f, proto.noRecord);
    if (loadRelaxed(f.rec->*proto.flag) == 0) return drop(f, proto.notAccepted);
    count(f.ctx->stat->*proto.pack, f.ctx->stat->*proto.byte, f.end);
    return proto.step(f);
}

// The carried frame is switched in the bridged port's bridge by its own
// MACs. Only a port with a record counts the frame as bridged.
Next transparentEthernet(Frame &f) {
    if (f.rec == nullptr) return drop(f, Drop::ingress_bridge_no_record);
    count(f.ctx->stat->packBridge, f.ctx->stat->byteBridge, f.end);
    if (loadRelaxed(f.rec->cmd) != PORT_MODE_BRIDGED)
        return drop(f, Drop::ingress_bridge_not_bridged);
    return bridgeCarried(f, loadRelaxed(f.rec->bridge), f.start + 2);
}

// PolKA forwarding on a port with a record, counted as PolKA first.
Next polka(Frame &f) {
    count(f.ctx->stat->packPolka, f.ctx->stat->bytePolka, f.end);
    return polkaReceive(f);
}

// Session frames are counted as such whether their session exists or not.
Next pppoeFrame(Frame &f) {
    count(f.ctx->stat->packPppoe, f.ctx->stat->bytePppoe, f.end);
    return pppoeSession(f);
}

// The ethertype table: the step of each protocol.
Next dispatch(Frame &f) {
    switch (f.ethertype) {
    case kIpv4:
        return routed(f, kRouted4);
    case kIpv6:
        return routed(f, kRouted6);
    case kArp:
        return punt(f, Drop::ingress_arp);
    case kTransparentEthernet:
        return transparentEthernet(f);
    case kVlan:
        return vlanDemux(f);
    case kSlowProtocols:
        return punt(f, Drop::ingress_slow_protocols);
    case kPolka:
        return drop(f, Drop::ingress_polka_no_record); // with a record: before the dispatch
    case kMpls:
        return accepted(f, kMplsAccepted);
    case kPppoeDiscovery:
        return punt(f, Drop::ingress_pppoe_discovery);
    case kPppoeSession:
        return pppoeFrame(f);
    case kLldp:
        return punt(f, Drop::ingress_lldp);
    case kMacsec:
        return punt(f, Drop::ingress_macsec_without_macsec);
    case kNsh:
        return accepted(f, kNshAccepted);
    default:
        if (f.ethertype < kLengthLimit) return punt(f, Drop::ingress_length_field);
        return puntLimited(f, Drop::ingress_unknown_ethertype);
    }
}

Next checkedDispatch(Frame &f);

// One pass of the layer loop: the frame as seen on f.port with its ethertype at f.start.
Next layer(Frame &f) {
    if (!readEthertype(f)) return drop(f, Drop::ingress_frame_short);
    if (f.hint != nullptr && f.hint->port == f.port) { // found ahead by the burst entry
        f.rec = f.hint->rec;
        f.features = f.hint->features;
    } else {
        f.rec = findPort(f.port);
        f.features = f.rec != nullptr ? portFeatures(f.port) : 0;
    }
    if (f.rec != nullptr) {
        if (f.features & kPortStage) {
            if (!portStage(f)) return Next::done;
            // MACsec and the tag header move the ethertype field.
            if (!readEthertype(f)) return drop(f, Drop::ingress_frame_short);
        }
        if (modeTakes(f)) return portMode(f);
    }
    return checkedDispatch(f);
}

// From the head room check on: PolKA, then the ethertype table.
Next checkedDispatch(Frame &f) {
    int32_t parse = f.start + 2;
    if (parse < kLowestParse) return drop(f, Drop::ingress_headroom_low);
    if (parse > kHighestParse) return drop(f, Drop::ingress_headroom_high);
    if (f.rec != nullptr && f.ethertype == kPolka) return polka(f);
    return dispatch(f);
}

// A header taken off by a step that the port's own steps have already seen
// (PolKA's local payload): the dispatch again, on the same record.
Next dispatchAgain(Frame &f) {
    if (!readEthertype(f)) return drop(f, Drop::ingress_frame_short);
    return checkedDispatch(f);
}

// A frame from the CPU port: a 4-byte output port, then the frame from its
// MAC pair on; it leaves through the port output without ingress processing.
Next cpuIngress(Frame &f) {
    packet_context *ctx = f.ctx;
    unsigned char *frame = f.buf + kHeadroom;
    if (f.end < 18) {
        countDrop(Drop::cpu_frame_short);
        count(ctx->stat->packDr, ctx->stat->byteDr, f.end);
        return Next::done;
    }
    ctx->hash = get32(frame + 4) ^ get32(frame + 8) ^ get32(frame + 12);
    ctx->sgt = -1;
    std::memcpy(ctx->macs, frame + 4, 12);
    f.start = kHeadroom + 16;
    f.ethertype = get16(frame + 16);
    return sendOut(f, int32_t(get32(frame)));
}

// A frame as the host hands it over (or as a hairpin turns it back): counted
// on the context's port, then the CPU port's branch or the layer loop.
Next received(Frame &f) {
    count(f.ctx->stat->packRx, f.ctx->stat->byteRx, f.end);
    if (f.port == cpuPort) return cpuIngress(f);
    f.ctx->hash = 0;
    f.ctx->sgt = 0;
    f.start = kHeadroom + 12;
    f.entry = Entry::layer;
    return layer(f);
}

Next pass(Frame &f) {
    switch (f.entry) {
    case Entry::received:
        return received(f);
    case Entry::layer:
        return layer(f);
    case Entry::route4:
        return routeIpv4(f);
    case Entry::route6:
        return routeIpv6(f);
    case Entry::labels:
        return labelSwitch(f);
    case Entry::dispatch:
        return dispatchAgain(f);
    }
    return Next::done;
}

// The loop; `around(f, before)` runs before and after every pass (nothing
// for untraced frames).
template <class Around> void loop(Frame &f, Around around) {
    for (;;) {
        around(f, true);
        Next next = pass(f);
        around(f, false);
        if (next != Next::again) return;
        if (++f.passes >= kMaxPasses) {
            drop(f, Drop::ingress_too_many_layers);
            return;
        }
    }
}

// A frame of the ones tracing wants, recorded pass by pass.
[[gnu::noinline]] void tracedFrame(Frame &f) {
    FrameTrace trace;
    if (!traceBegin(trace, f)) return runFrame(f);
    loop(f, [&trace](Frame &fr, bool before) {
        if (before)
            traceBeforePass(trace, fr);
        else
            traceAfterPass(trace, fr);
    });
    traceEnd(trace, f);
}

} // namespace

void runFrame(Frame &f) {
    loop(f, [](Frame &, bool) {});
}

void runReceived(Frame &f) {
    if (traceArmed()) [[unlikely]]
        return tracedFrame(f);
    runFrame(f);
}

} // namespace vantl

using namespace vantl;

extern "C" void processDataPacket(packet_context *ctx, int32_t len, int32_t port) {
    ReadSection section; // what the frame looks up stays valid until it returns
    Frame f = frameOf(ctx, port, kHeadroom + 12, len, 0);
    runReceived(f);
}
