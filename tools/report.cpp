/*
 * Turns single dataplane lines into text for people by trying one sscanf pattern after another; a
 * line that fits none comes back unchanged. Port names come from a map that learn() fills, so
 * portname lines have to be fed in before the lines that mention those ports, or the bare number
 * is shown. Drop-site names come from a table built at compile time.
 */
#include "report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

// The drop-site list of the library.
const DropSite kSites[] = {
#define VANTL_DROP(name, number) {#name, number},
#include "runtime/drops.inc"
#undef VANTL_DROP
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 characters is cut off, so text of unbounded length is appended to the result
// instead of passed through here.
std::string format(const char *fmt, ...) {
    char out[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, sizeof(out), fmt, ap);
    va_end(ap);
    return out;
}

} // namespace

std::span<const DropSite> dropSites() { return kSites; }

// Null for an unlisted number, which callers must handle; a found name is a string literal and
// stays valid.
const char *dropSiteName(int number) {
    for (const DropSite &s : kSites)
        if (s.number == number) return s.name;
    return nullptr;
}

// Other lines are ignored, and a repeated port number replaces the earlier name.
void ReportNames::learn(const std::string &line) {
    long n;
    char name[256];
    if (std::sscanf(line.c_str(), "portname %ld %255s", &n, name) == 2) ports_[n] = name;
}

// "trace_frame ID PORT LENGTH HEX", "trace_step ID N WHAT", "trace_exit ID
// sent PORT - | punted SITE NAME | dropped SITE NAME".
std::string ReportNames::renderTrace(const std::string &line) const {
    const char *s = line.c_str();
    long id, a, b;
    int used = 0;
    if (std::sscanf(s, "trace_frame %ld %ld %ld", &id, &a, &b) == 3)
        return format("trace %ld: received on ", id) + port(a) + format(", %ld bytes", b);
    // %n is not counted in sscanf's result; it stores the offset where the free text starts, and a
    // `used` still 0 means it was not reached.
    if (std::sscanf(s, "trace_step %ld %ld %n", &id, &a, &used) == 2 && used > 0)
        return format("trace %ld step %ld: ", id, a) + (s + used);
    std::string exit;
    used = 0;
    if (std::sscanf(s, "trace_exit %ld %n", &id, &used) == 1 && used > 0 &&
        traceExit(s + used, exit))
        return format("trace %ld: ", id) + exit;
    return line;
}

// All three fields must be present: in "sent 2 -" the dash fills the name and is then dropped.
// `out` is untouched on failure.
bool ReportNames::traceExit(const char *exit, std::string &out) const {
    char word[32], name[128];
    long value;
    if (std::sscanf(exit, " %31s %ld %127s", word, &value, name) != 3) return false;
    out = std::strcmp(word, "sent") == 0 ? "sent on " + port(value)
                                         : format("%s at %s (%ld)", word, name, value);
    return true;
}

// The pointer refers to the map's own string, so a later learn() for that port changes what it
// shows.
const std::string *ReportNames::name(long n) const {
    auto it = ports_.find(n);
    return it == ports_.end() ? nullptr : &it->second;
}

std::string ReportNames::port(long n) const {
    auto it = ports_.find(n);
    return it == ports_.end() ? format("port %ld", n)
                              : format("port %ld (%s)", n, it->second.c_str());
}

std::string ReportNames::render(const std::string &line) const {
    const char *s = line.c_str();
    long p, v;
    int64_t c[6];
    if (std::sscanf(
            s, "counter %ld %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
            &p, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]) == 7)
        return port(p) + format(": rx %" PRId64 " pkts %" PRId64 " B, tx %" PRId64 " pkts %" PRId64
                                " B, drop %" PRId64 " pkts %" PRId64 " B",
                                c[0], c[1], c[2], c[3], c[4], c[5]);
    if (std::sscanf(s, "state %ld %ld", &p, &v) == 2)
        return port(p) + (v ? " state up" : " state down");
    // The type is read as decimal and printed as hex: 2048 becomes 0x0800. The packet count alone
    // decides whether the line is hidden.
    if (std::sscanf(s, "ethertype %ld %ld %" SCNd64 " %" SCNd64, &p, &v, &c[0], &c[1]) == 4)
        return c[0] == 0 ? std::string()
                         : port(p) + format(" ethertype 0x%04lx: %" PRId64 " pkts %" PRId64 " B", v,
                                            c[0], c[1]);
    if (line.rfind("trace_", 0) == 0) return renderTrace(line);
    if (std::sscanf(s, "dataplane-say debugging hit line %ld with %ld packets", &p, &v) == 2) {
        const char *name = dropSiteName(int(p));
        return format("drop site %s (%ld): %ld", name ? name : "unnamed", p, v);
    }
    return line;
}

} // namespace tools
