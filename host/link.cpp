/*
 * Reads and changes interface state through ioctls on one process-wide socket, and turns sysfs
 * counters and ethtool driver details into text lines. openLinkControl must succeed before the
 * ioctl functions can work; those that only read sysfs do not need it. The text functions share
 * the caller's buffer and length, which appendLine moves forward by whole lines only.
 */
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace host {
namespace {

int ctlSock = -1;

ifreq request(const std::string &ifname) {
    ifreq ifr{};
    // Copying one byte less than the field holds keeps the zero at its end.
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    return ifr;
}

// Reads errno, so it must run straight after the failed call. The constant -1 lets callers fail in
// one return statement.
int failWith(std::string &error, const char *what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return -1;
}

bool readValue(const std::string &path, char *out, size_t cap) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    bool ok = std::fgets(out, int(cap), f) != nullptr;
    std::fclose(f);
    if (ok) out[std::strcspn(out, "\r\n")] = 0;
    return ok;
}

} // namespace

// The terminator needs a byte of its own: with 10 bytes left, 9 characters fit and 10 do not. A
// line that does not fit is cut off again by restoring the terminator at the old length.
bool appendLine(char *buf, int32_t *len, int32_t limit, const char *fmt, ...) {
    if (*len >= limit) return false;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + *len, size_t(limit - *len), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= limit - *len) {
        buf[*len] = 0;
        return false;
    }
    *len += n;
    return true;
}

bool openLinkControl(std::string &error) {
    ctlSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The comma drops failWith's -1, which would convert to true, and returns false.
    if (ctlSock < 0) return failWith(error, "cannot open the link control socket"), false;
    return true;
}

int linkState(const std::string &ifname) {
    ifreq ifr = request(ifname);
    if (ioctl(ctlSock, SIOCGIFFLAGS, &ifr) != 0) return 0;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

int setLinkUp(const std::string &ifname, bool up, std::string &error) {
    ifreq ifr = request(ifname);
    if (ioctl(ctlSock, SIOCGIFFLAGS, &ifr) != 0) return failWith(error, "cannot read link flags");
    // The ioctl replaces the whole flag word, so only IFF_UP is changed in the value just read.
    ifr.ifr_flags = short(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
    if (ioctl(ctlSock, SIOCSIFFLAGS, &ifr) != 0)
        return failWith(error, up ? "cannot set link up" : "cannot set link down");
    return 0;
}

int setLinkMtu(const std::string &ifname, int mtu, std::string &error) {
    ifreq ifr = request(ifname);
    ifr.ifr_mtu = mtu;
    if (ioctl(ctlSock, SIOCSIFMTU, &ifr) != 0) return failWith(error, "cannot set the MTU");
    return 0;
}

void appendKernelStats(const std::string &ifname, char *buf, const char *prefix, int32_t *len,
                       int32_t limit) {
    std::string dir = "/sys/class/net/" + ifname + "/statistics";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        appendLine(buf, len, limit, "%sno kernel statistics\r\n", prefix);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order; sorting keeps the lines in the same order from call to call.
    std::sort(names.begin(), names.end());
    char value[64];
    // A counter that cannot be read is skipped, while the first line that does not fit ends the
    // listing.
    for (const auto &n : names)
        if (readValue(dir + "/" + n, value, sizeof(value)) &&
            !appendLine(buf, len, limit, "%s%s %s\r\n", prefix, n.c_str(), value))
            return;
}

void appendDriverInfo(const std::string &ifname, char *buf, const char *prefix, int32_t *len,
                      int32_t limit) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr = request(ifname);
    // The kernel writes its answer through this pointer, so info must outlive the ioctl.
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    if (ioctl(ctlSock, SIOCETHTOOL, &ifr) != 0) {
        appendLine(buf, len, limit, "%sno transceiver information: %s\r\n", prefix,
                   std::strerror(errno));
        return;
    }
    appendLine(buf, len, limit, "%sdriver %s\r\n", prefix, info.driver);
    appendLine(buf, len, limit, "%sversion %s\r\n", prefix, info.version);
    if (info.fw_version[0])
        appendLine(buf, len, limit, "%sfirmware %s\r\n", prefix, info.fw_version);
    if (info.bus_info[0]) appendLine(buf, len, limit, "%sbus %s\r\n", prefix, info.bus_info);
}

bool isDevice(const std::string &ifname) {
    struct stat st;
    return stat(("/sys/class/net/" + ifname + "/device").c_str(), &st) == 0;
}

int rxQueueCount(const std::string &ifname) {
    int n = 0;
    if (DIR *d = opendir(("/sys/class/net/" + ifname + "/queues").c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "rx-", 3) == 0) n++;
        closedir(d);
    }
    // A missing directory or one without rx- entries counts as one queue.
    return n > 0 ? n : 1;
}

} // namespace host
