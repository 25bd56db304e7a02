// Link control and link information of the host's ports through the kernel's
// interface ioctls and sysfs: what the library's state, mtu, stats and xcvrs
// commands reach.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Opens the socket the ioctls go through; call before privileges drop.
bool openLinkControl(std::string &error);

int linkState(const std::string &ifname);                              // 1 up and running, 0 not
int setLinkUp(const std::string &ifname, bool up, std::string &error); // 0 done
int setLinkMtu(const std::string &ifname, int mtu, std::string &error);

// Appends "prefix name value\r\n" lines to buf at *len, never past `limit`.
void appendKernelStats(const std::string &ifname, char *buf, const char *prefix, int32_t *len,
                       int32_t limit);
void appendDriverInfo(const std::string &ifname, char *buf, const char *prefix, int32_t *len,
                      int32_t limit);

// True when a device stands behind the interface (a NIC; not veth, a bridge
// or a TAP).
bool isDevice(const std::string &ifname);
// The receive queues the kernel has for the interface (at least 1).
int rxQueueCount(const std::string &ifname);

// snprintf-style append of one line; false when it did not fit.
bool appendLine(char *buf, int32_t *len, int32_t limit, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace host
