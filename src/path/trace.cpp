// Frame tracing: the commands that arm it, the recording of a traced frame,
// the slots finished traces wait in, and their report lines.
#include "path/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "path/command.h"
#include "path/records.h"
#include "path/text.h"
#include "runtime/fatal.h"
#include "runtime/reclaim.h"
#include "tables/lookup.h"

namespace vantl {

int32_t traceWanted;
constinit thread_local FrameTrace *frameTrace [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

// Frame::route before a pass: no route lookup yet.
const void *const kNoLookup = &traceWanted;

enum StepKind : uint8_t {
    kPass = 1,  // a: entry, b: port, c: ethertype, d: VRF of a routing entry
    kRecord,    // a: port, b: found, c: mode, d: VRF
    kRoute,     // a: family, b: VRF, c: found, d: kind, e: next hop, f: length; addr, prefix
    kNeighbour, // a: id, b: found, c: port, d: output-stage port
    kSite,      // a: site
    kTransmit,  // a: port
};

// Which frames: the rule the key must match, family 0 for every frame.
struct Filter {
    int32_t family;
    acl4_entry rule4;
    acl6_entry rule6;
};

Filter *filter; // published with release; replaced ones go through the reclaimer

// A finished trace waits in a slot: free, being written, or ready.
enum SlotState : int32_t { kFree, kWriting, kReady };

struct Slot {
    int32_t state;
    uint32_t id;
    FrameTrace trace;
};

Slot slots[kTraceMaxFrames];
uint32_t nextId;

void add(FrameTrace &t, const TraceStep &s) {
    if (t.steps < kTraceSteps) t.step[t.steps] = s;
    t.steps++;
}

// Takes one of the frames still wanted; false when none is left.
bool claimFrame() {
    std::atomic_ref<int32_t> wanted(traceWanted);
    int32_t left = wanted.load(std::memory_order_relaxed);
    while (left > 0)
        if (wanted.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

void keep(const FrameTrace &t) {
    uint32_t id = std::atomic_ref<uint32_t>(nextId).fetch_add(1, std::memory_order_relaxed);
    for (Slot &s : slots) {
        std::atomic_ref<int32_t> state(s.state);
        int32_t free = kFree;
        if (!state.compare_exchange_strong(free, kWriting, std::memory_order_acquire)) continue;
        s.id = id;
        std::memcpy(&s.trace, &t, sizeof(t));
        // Release: the reporter reads the whole trace once it sees it ready.
        state.store(kReady, std::memory_order_release);
        return;
    }
    // Every slot waits for the reporter: this trace is not kept.
}

const Filter *currentFilter() {
    // Acquire: the rule was written before the pointer was published.
    return std::atomic_ref<Filter *>(filter).load(std::memory_order_acquire);
}

void matchFilter(FrameTrace &t, const Frame &f, bool v6) {
    const Filter *flt = currentFilter();
    if (flt == nullptr || flt->family == 0) return;
    if (flt->family == 6 && v6) t.matched |= acl6_matcher(&f.key6, &flt->rule6) == 0;
    if (flt->family == 4 && !v6) t.matched |= acl4_matcher(&f.key4, &flt->rule4) == 0;
}

// ---- the commands --------------------------------------------------------------

// Disarms first, publishes the new filter, then arms: a frame that sees the
// new count sees the new filter.
void arm(int32_t count, Filter *next) {
    std::atomic_ref<int32_t> wanted(traceWanted);
    wanted.store(0, std::memory_order_relaxed);
    Filter *old = std::atomic_ref<Filter *>(filter).exchange(next, std::memory_order_acq_rel);
    if (old != nullptr) retireFree(old);
    wanted.store(count, std::memory_order_release);
}

Filter *newFilter(int32_t family) {
    auto *f = static_cast<Filter *>(callocOrDie(1, sizeof(Filter)));
    f->family = family;
    return f;
}

// The rule's tokens start at token 3 (as those of a list with its port at 2).
template <class Read> int traceRuleCommand(Command &cmd, int32_t family, Read read) {
    if (cmd.del) {
        arm(0, nullptr);
        return 0;
    }
    Filter *f = newFilter(family);
    read(*f, cmd.tok + 1);
    arm(cmd.num(2), f);
    return 0;
}

// ---- the report ----------------------------------------------------------------

const char *entryName(int32_t entry) {
    switch (Entry(entry)) {
    case Entry::received:
        return "received";
    case Entry::layer:
        return "layer";
    case Entry::route4:
        return "route4";
    case Entry::route6:
        return "route6";
    case Entry::labels:
        return "labels";
    case Entry::dispatch:
        return "dispatch";
    }
    return "?";
}

const char *siteText(int32_t site) {
    const char *name = dropSiteName(site);
    return name != nullptr ? name : "unnamed";
}

AddrText addressOf(const uint32_t (&words)[4], bool v6) {
    return v6 ? addrText(words) : addrText(words[0]);
}

void stepLine(uint32_t id, int n, const TraceStep &s) {
    std::fprintf(commandTx, "trace_step %u %d ", id, n);
    bool v6 = s.a == 6;
    switch (s.kind) {
    case kPass:
        std::fprintf(commandTx, "pass %s port %d", entryName(s.a), s.b);
        if (s.c >= 0)
            std::fprintf(commandTx, " ethertype 0x%04x", s.c);
        else
            std::fputs(" ethertype none", commandTx);
        if (Entry(s.a) == Entry::route4 || Entry(s.a) == Entry::route6)
            std::fprintf(commandTx, " vrf %d", s.d);
        break;
    case kRecord:
        if (s.b == 0)
            std::fprintf(commandTx, "record port %d none", s.a);
        else
            std::fprintf(commandTx, "record port %d mode %d vrf %d", s.a, s.c, s.d);
        break;
    case kRoute:
        std::fprintf(commandTx, "route%d vrf %d dst %s ", s.a, s.b, addressOf(s.addr, v6).text);
        if (s.c == 0)
            std::fputs("none", commandTx);
        else
            std::fprintf(commandTx, "prefix %s/%d kind %d nexthop %d", addressOf(s.prefix, v6).text,
                         s.f, s.d, s.e);
        break;
    case kNeighbour:
        if (s.b == 0)
            std::fprintf(commandTx, "neighbour %d none", s.a);
        else
            std::fprintf(commandTx, "neighbour %d port %d aclport %d", s.a, s.c, s.d);
        break;
    case kSite:
        std::fprintf(commandTx, "site %d %s", s.a, siteText(s.a));
        break;
    case kTransmit:
        std::fprintf(commandTx, "transmit port %d", s.a);
        break;
    }
    std::fputs("\r\n", commandTx);
}

// The exit: punted at the last site counted before the punt, dropped at
// the last site, or sent on the port of the transmit step (lost when that
// is no data port).
void exitLine(uint32_t id, const FrameTrace &t) {
    int32_t n = std::min(t.steps, kTraceSteps);
    int32_t site = -1, sentTo = -1;
    for (int32_t i = 0; i < n; i++) {
        const TraceStep &s = t.step[i];
        if (s.kind == kTransmit) sentTo = s.a;
        if (s.kind == kSite && !(t.punted && sentTo >= 0)) site = s.a;
    }
    if (t.punted)
        std::fprintf(commandTx, "trace_exit %u punted %d %s\r\n", id, site, siteText(site));
    else if (site >= 0)
        std::fprintf(commandTx, "trace_exit %u dropped %d %s\r\n", id, site, siteText(site));
    else if (sentTo >= 0 && sentTo < dataPorts)
        std::fprintf(commandTx, "trace_exit %u sent %d -\r\n", id, sentTo);
    else
        std::fprintf(commandTx, "trace_exit %u lost %d no_data_port\r\n", id, sentTo);
}

void traceLines(uint32_t id, const FrameTrace &t) {
    std::fprintf(commandTx, "trace_frame %u %d %d ", id, t.received, t.length);
    for (int32_t i = 0; i < t.captured; i++)
        std::fprintf(commandTx, "%02x", t.frame[i]);
    std::fputs("\r\n", commandTx);
    int32_t n = std::min(t.steps, kTraceSteps);
    for (int32_t i = 0; i < n; i++)
        stepLine(id, i + 1, t.step[i]);
    if (t.steps > kTraceSteps)
        std::fprintf(commandTx, "trace_step %u %d %d more steps not recorded\r\n", id, n + 1,
                     t.steps - kTraceSteps);
    exitLine(id, t);
}

// Puts `s` behind the pass's own step and the steps inserted there before:
// the lookups came before whatever else the pass recorded.
void insertAfterPass(FrameTrace &t, const TraceStep &s) {
    int32_t at = t.passStep + 1 + t.inserted++;
    if (at >= kTraceSteps) return add(t, s);
    int32_t kept = std::min(t.steps, kTraceSteps - 1);
    std::memmove(&t.step[at + 1], &t.step[at], size_t(kept - at) * sizeof(TraceStep));
    t.step[at] = s;
    t.steps++;
}

// The route the pass found for `dst` (or none) and the neighbour it leads to.
void routeSteps(FrameTrace &t, bool v6, int32_t vrf, const uint32_t *dst, const void *route) {
    TraceStep s{};
    s.kind = kRoute;
    s.a = v6 ? 6 : 4;
    s.b = vrf;
    std::memcpy(s.addr, dst, (v6 ? 4 : 1) * sizeof(uint32_t));
    int32_t nexthop = 0;
    if (route != nullptr) {
        const auto *r4 = static_cast<const rou4_entry *>(route);
        const auto *r6 = static_cast<const rou6_entry *>(route);
        s.c = 1;
        s.f = v6 ? r6->msk : r4->msk;
        s.d = v6 ? r6->cmd : r4->cmd;
        s.e = nexthop = v6 ? r6->nexthop : r4->nexthop;
        if (v6)
            std::memcpy(s.prefix, r6->addr, sizeof(r6->addr));
        else
            s.prefix[0] = r4->addr;
    }
    insertAfterPass(t, s);
    if (route == nullptr || s.d != ROUTE_NEIGHBOUR) return;
    // The neighbour the route leads to, as the pass found it.
    TraceStep n{};
    n.kind = kNeighbour;
    n.a = nexthop;
    if (const neigh_entry *ne = findNeigh(nexthop)) {
        n.b = 1;
        n.c = ne->port;
        n.d = ne->aclport;
    }
    insertAfterPass(t, n);
}

} // namespace

// ---- recording -------------------------------------------------------------------

void traceSiteNow(Drop site) {
    TraceStep s{};
    s.kind = kSite;
    s.a = int32_t(site);
    add(*frameTrace, s);
}

void tracePuntNow() {
    TraceStep s{};
    s.kind = kTransmit;
    s.a = cpuPort;
    add(*frameTrace, s);
    frameTrace->punted = true;
}

bool traceBegin(FrameTrace &t, const Frame &f) {
    // Acquire: a count armed by "trace4"/"trace6" comes with its filter.
    if (std::atomic_ref<int32_t>(traceWanted).load(std::memory_order_acquire) == 0) return false;
    const Filter *flt = currentFilter();
    t.filtered = flt != nullptr && flt->family != 0;
    // Without a filter a frame is taken now; with one, once it matched.
    if (!t.filtered && !claimFrame()) return false;
    t.received = f.port;
    t.length = f.end;
    t.captured = std::clamp(f.end, 0, kTraceSnap);
    std::memcpy(t.frame, f.buf + kHeadroom, size_t(t.captured));
    t.steps = 0;
    t.matched = false;
    t.punted = false;
    frameTrace = &t;
    return true;
}

void traceBeforePass(FrameTrace &t, Frame &f) {
    // What a pass sets, unset: afterwards they tell what it reached. Only a
    // layer pass takes the port record; the passes behind it (routing again,
    // the label walk, the dispatch again) go on with that record, as they do
    // in a frame not traced.
    if (f.entry == Entry::received || f.entry == Entry::layer) f.rec = nullptr;
    f.l3 = -1;
    t.entry = f.entry;
    t.port = f.port;
    t.ethertypeRead = f.has(f.start, 2);
    TraceStep s{};
    s.kind = kPass;
    s.a = int32_t(f.entry);
    s.b = f.port;
    s.c = t.ethertypeRead ? int32_t(get16(f.buf + f.start)) : -1;
    t.ethertype = s.c;
    s.d = f.entry == Entry::route4 || f.entry == Entry::route6 ? f.vrf : 0;
    t.passStep = t.steps;
    t.inserted = 0;
    t.vrf = s.d;
    add(t, s);
    f.route = kNoLookup;
}

void traceAfterPass(FrameTrace &t, const Frame &f) {
    // A layer pass of a frame with an ethertype looked up its port's record.
    bool layer = t.entry == Entry::received || t.entry == Entry::layer;
    if (layer && t.port != cpuPort && t.ethertypeRead) {
        TraceStep s{};
        s.kind = kRecord;
        s.a = t.port;
        if (f.rec != nullptr) {
            s.b = 1;
            s.c = loadRelaxed(f.rec->cmd);
            s.d = loadRelaxed(f.rec->vrf);
        }
        insertAfterPass(t, s);
    }
    if (f.l3 < 0) return; // no IP header parsed in this pass
    // The family as the pass knew it, never from the bytes (an output stage
    // may have encrypted them since): the lookup's, else the routing entry's,
    // else the ethertype the pass began with (a layer pass, the dispatch again).
    bool known = t.entry == Entry::route4 || t.entry == Entry::route6;
    bool v6 = t.entry == Entry::route6;
    if (!known && (t.ethertype == 0x0800 || t.ethertype == 0x86DD)) {
        known = true;
        v6 = t.ethertype == 0x86DD;
    }
    if (f.route != kNoLookup) {
        auto bits = reinterpret_cast<uintptr_t>(f.route);
        known = true;
        v6 = (bits & 1) != 0;
        const void *route = reinterpret_cast<const void *>(bits & ~uintptr_t(1));
        // A layer pass routes in its port's VRF, a routing entry in its own.
        int32_t vrf = layer && f.rec != nullptr ? loadRelaxed(f.rec->vrf) : t.vrf;
        routeSteps(t, v6, vrf, v6 ? f.key6.dst : &f.key4.dst, route);
    }
    if (t.filtered && known) matchFilter(t, f, v6);
}

void traceEnd(FrameTrace &t, const Frame &f) {
    frameTrace = nullptr;
    // A frame neither punted nor counted at a site left by the port of its transmit step.
    bool site = false;
    for (int32_t i = 0; i < std::min(t.steps, kTraceSteps); i++)
        site = site || t.step[i].kind == kSite;
    if (!t.punted && !site) {
        TraceStep s{};
        s.kind = kTransmit;
        s.a = f.port;
        add(t, s);
    }
    if (!t.filtered || (t.matched && claimFrame())) keep(t);
}

bool traceReportLines() {
    // Ready slots in the order their traces were taken.
    Slot *ready[kTraceMaxFrames];
    int n = 0;
    for (Slot &s : slots)
        if (std::atomic_ref<int32_t>(s.state).load(std::memory_order_acquire) == kReady)
            ready[n++] = &s;
    if (n == 0) return false;
    std::sort(ready, ready + n, [](const Slot *a, const Slot *b) { return a->id < b->id; });
    for (int i = 0; i < n; i++) {
        traceLines(ready[i]->id, ready[i]->trace);
        std::atomic_ref<int32_t>(ready[i]->state).store(kFree, std::memory_order_release);
    }
    return true;
}

int traceCmd(packet_context *, Command &cmd) {
    arm(cmd.del ? 0 : cmd.num(2), nullptr);
    return 0;
}

int trace4Cmd(packet_context *, Command &cmd) {
    return traceRuleCommand(cmd, 4, [](Filter &f, char **tokens) { readAcl4(&f.rule4, tokens); });
}

int trace6Cmd(packet_context *, Command &cmd) {
    return traceRuleCommand(cmd, 6, [](Filter &f, char **tokens) { readAcl6(&f.rule6, tokens); });
}

} // namespace vantl
