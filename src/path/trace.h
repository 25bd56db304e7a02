// Frame tracing: "trace" arms the tracing of the next N frames received
// ("trace4"/"trace6": of the next N IPv4/IPv6 frames an access-list rule
// matches). A traced frame records the passes of the loop (where it was seen,
// its port record), the route lookups with their results and the neighbour
// they lead to, every site it counted and every transmission, and so its
// exit; the reporter sends each finished trace to the control plane within
// 100 ms ("trace_frame", "trace_step", "trace_exit" lines).
//
// Disarmed, a frame costs the check in processDataPacket, and the route
// lookup and the transmit step each leave what they found in the Frame
// (`route`, `port`) for a trace to read; only counted sites and punts, off
// the forwarding path, test this thread's trace pointer, which stays null.
#pragma once

#include <cstdint>

#include "path/frame.h"

namespace vantl {

constexpr int32_t kTraceMaxFrames = 64; // at most this many armed, and kept waiting
constexpr int32_t kTraceSteps = 48;
constexpr int32_t kTraceSnap = 2048; // bytes of the received frame a trace keeps

struct TraceStep {
    uint8_t kind;
    int32_t a, b, c, d, e, f;
    uint32_t addr[4], prefix[4];
};

struct FrameTrace {
    int32_t received, length, captured; // port and length as received
    unsigned char frame[kTraceSnap];
    int32_t steps; // recorded, and more than kTraceSteps when some were cut
    TraceStep step[kTraceSteps];
    bool filtered; // taken only if the filter matches
    bool matched;  // by the filter
    // Of the pass under way.
    Entry entry;
    int32_t port, vrf, ethertype, passStep, inserted;
    bool ethertypeRead, punted;
};

// Frames still to trace, 0 when disarmed.
extern int32_t traceWanted;
// The trace of the frame this thread is running, or null.
extern constinit thread_local FrameTrace *frameTrace [[gnu::tls_model("initial-exec")]];

inline bool traceArmed() { return loadRelaxed(traceWanted) != 0; }

void traceSiteNow(Drop site);
void tracePuntNow();

// Trace points off the forwarding path: a site counted, a punt sent.
inline void traceSite(Drop site) {
    if (frameTrace != nullptr) [[unlikely]]
        traceSiteNow(site);
}
inline void tracePunt() {
    if (frameTrace != nullptr) [[unlikely]]
        tracePuntNow();
}

// The loop's side (forward/pipeline.cpp): begin (false: this frame is not
// traced after all), before and after every pass, and the end, which keeps
// the trace for the reporter when the frame is one of those wanted.
bool traceBegin(FrameTrace &t, const Frame &f);
void traceBeforePass(FrameTrace &t, Frame &f);
void traceAfterPass(FrameTrace &t, const Frame &f);
void traceEnd(FrameTrace &t, const Frame &f);

// The reporter's side: the lines of every finished trace, oldest first, on
// commandTx; false when there was none.
bool traceReportLines();

} // namespace vantl
