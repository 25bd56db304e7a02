#include "port.h"

#include <cstdio>
#include <cstring>

#include "backends.h"

namespace host {

void Port::reportTxError(int err, uint32_t len) {
    // One message per kind of failure; the counter keeps the rest.
    if (lastTxErrno.exchange(err, std::memory_order_relaxed) == err) return;
    std::fprintf(stderr, "vantl-host: port %d (%s): transmit of %u bytes failed: %s\n", number,
                 name.c_str(), len, std::strerror(err));
}

bool openFailure(std::string &error, const char *what, int err) {
    error = std::string(what) + (err ? std::string(": ") + std::strerror(err) : "");
    return false;
}

std::unique_ptr<Port> openPort(const std::string &text, int number, int queues,
                               std::string &error) {
    std::unique_ptr<Port> port;
    if (text.rfind("tap:", 0) == 0)
        port = openTapPort(text.substr(4), error);
    else if (text.rfind("xdp:", 0) == 0)
        port = openXdpPort(text.substr(4), error);
    else
        port = openPacketPort(text, queues, error);
    if (port) port->number = number;
    return port;
}

} // namespace host
