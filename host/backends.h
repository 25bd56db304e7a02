// The port back-ends behind openPort().
#pragma once

#include <memory>
#include <string>
#include <sys/socket.h>

#include "port.h"

namespace host {

std::unique_ptr<Port> openPacketPort(const std::string &ifname, const PortSetup &setup,
                                     std::string &error);
std::unique_ptr<Port> openTapPort(const std::string &ifname, std::string &error);
// `nativeOnly`: fail unless the driver runs XDP itself (no generic XDP).
std::unique_ptr<Port> openXdpPort(const std::string &ifname, const PortSetup &setup,
                                  bool nativeOnly, std::string &error);
// DPDK port `id` (when built with DPDK; the EAL was started by startDpdk()).
std::unique_ptr<Port> openDpdkPort(const std::string &id, std::string &error);

// Sets `error` to `what`, followed by the system's text for `err` unless it
// is 0, and returns false: the one way the back-ends report an open failure.
bool openFailure(std::string &error, const char *what, int err);

// setsockopt() of one int: 0 done.
inline int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

} // namespace host
