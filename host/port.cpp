/*
 * Turns a port's text into an open back-end and supplies the behaviour back-ends inherit: failure
 * reports and link control through the kernel by interface name. The reporting state is atomic
 * because several threads may transmit on one port at once.
 */
#include "port.h"

#include <cstdio>
#include <cstring>

#include "backends.h"
#include "link.h"

namespace host {
namespace {

// Sets rest only on a match: "tap:v0" gives "v0", while a bare "tap:" gives an empty name for the
// back-end to judge.
bool prefixed(const std::string &text, const char *prefix, std::string &rest) {
    size_t n = std::strlen(prefix);
    if (text.compare(0, n, prefix) != 0) return false;
    rest = text.substr(n);
    return true;
}

} // namespace

// The exchange stores the new errno and yields the old one in a single step, so of several threads
// hitting the same error one prints. Only the latest errno is remembered, so alternating errors
// print each time.
void Port::reportTxError(int err, uint32_t len) {
    // One message per kind of failure; the counter keeps the rest.
    if (lastTxErrno.exchange(err, std::memory_order_relaxed) == err) return;
    std::fprintf(stderr, "vantl-host: port %d (%s): transmit of %u bytes failed: %s\n", number,
                 name.c_str(), len, std::strerror(err));
}

void Port::countTxBusy(uint64_t n) {
    counters.txBusy.fetch_add(n, std::memory_order_relaxed);
    if (!busyReported.exchange(true, std::memory_order_relaxed))
        std::fprintf(stderr,
                     "vantl-host: port %d (%s): transmit queue full, frames dropped "
                     "(counted in host_tx_busy)\n",
                     number, name.c_str());
}

// The host:: qualifier is needed: inside the class the member of the same name hides the free
// function.
int Port::linkState() { return host::linkState(name); }
int Port::setLinkUp(bool up, std::string &error) { return host::setLinkUp(name, up, error); }
int Port::setLinkMtu(int mtu, std::string &error) { return host::setLinkMtu(name, mtu, error); }
void Port::appendStats(char *buf, const char *prefix, int32_t *len, int32_t limit) {
    appendKernelStats(name, buf, prefix, len, limit);
}
void Port::appendXcvrs(char *buf, const char *prefix, int32_t *len, int32_t limit) {
    appendDriverInfo(name, buf, prefix, len, limit);
}

// Always returns false, so a bool open function can fail in one statement. An err of 0 leaves out
// the system's error text.
bool openFailure(std::string &error, const char *what, int err) {
    error = std::string(what) + (err ? std::string(": ") + std::strerror(err) : "");
    return false;
}

std::unique_ptr<Port> openPort(const std::string &text, int number, const PortSetup &setup,
                               std::string &error) {
    std::unique_ptr<Port> port;
    std::string rest;
    if (prefixed(text, "tap:", rest))
        port = openTapPort(rest, error);
    else if (prefixed(text, "xdp:", rest))
        port = openXdpPort(rest, setup, false, error);
    else if (prefixed(text, "packet:", rest))
        port = openPacketPort(rest, setup, error);
    else if (prefixed(text, "dpdk:", rest))
        port = openDpdkPort(rest, error);
    else {
        // A failed AF_XDP attempt on a plain name is not an error yet, so its message is dropped
        // and error describes the AF_PACKET attempt alone. An explicit prefix has no such
        // fallback.
        std::string ignored;
        // Not on veth, a bridge or a TAP, whose local senders hand over
        // partially checksummed frames that AF_XDP cannot repair.
        if (isDevice(text)) port = openXdpPort(text, setup, true, ignored);
        if (!port) port = openPacketPort(text, setup, error);
    }
    if (port) port->number = number;
    return port;
}

} // namespace host

#if !VANTL_HAVE_DPDK
namespace host {
// Keeps "dpdk:N" a valid request in builds without DPDK: openPort still links and the user gets a
// reason.
std::unique_ptr<Port> openDpdkPort(const std::string &, std::string &error) {
    openFailure(error, "this vantl-host was built without DPDK (cmake -DVANTL_DPDK=ON)", 0);
    return nullptr;
}
} // namespace host
#endif
