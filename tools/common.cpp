/*
 * Opens the listening socket, accepts a peer, and moves bytes, lines, numbers and files for the
 * tools. A caller passes the socket from listenOn() to acceptOne() and owns both descriptors;
 * bytes read from the peer go through a LineBuffer, and writeAll() serves sockets and files alike.
 * Failures come back as -1 or false, in some functions with a text in `error`.
 */
#include "common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {
namespace {

// The last colon separates the port, so "[::1]:9080" gives host "::1" and port "9080". An empty
// host or port is refused.
bool split(const std::string &text, std::string &host, std::string &port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

} // namespace

int listenOn(const std::string &text, std::string &error) {
    std::string host, port;
    if (!split(text, host, port)) {
        error = "expected ADDR:PORT or [ADDR]:PORT";
        return -1;
    }
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps getaddrinfo from asking a name server: a host name is an error here,
    // not a lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
              bind(fd, list->ai_addr, list->ai_addrlen) == 0 && listen(fd, 1) == 0;
    freeaddrinfo(list);
    if (ok) return fd;
    error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
}

int acceptOne(int listenFd, int timeoutMs, std::string &error) {
    pollfd p{listenFd, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc == 0) {
        error = "no dataplane connected in time";
        return -1;
    }
    // A signal makes poll fail with EINTR, which is returned as an error, so the caller gets to
    // look at its stop flag.
    int fd = rc < 0 ? -1 : accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        // write may take only part of the data or be interrupted before taking any; the loop goes
        // on from the first unsent byte. On false a part may already be out.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

bool LineBuffer::next(std::string &line) {
    // Call until false: "a\r\nb" gives "a" and keeps "b" until its line end is appended.
    size_t pos = pending_.find('\n');
    if (pos == std::string::npos) return false;
    line.assign(pending_, 0, pos);
    pending_.erase(0, pos + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool parseNumber(const char *text, long min, long max, long &out) {
    // strtol itself would skip leading blanks and take a '+', so the first character is checked
    // here.
    if (text == nullptr || !(*text == '-' || (*text >= '0' && *text <= '9'))) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

bool optionNumber(const char *program, const char *opt, const char *text, long min, long max,
                  long &out) {
    if (parseNumber(text, min, max, out)) return true;
    std::fprintf(stderr, "%s: bad %s '%s': expected a whole number from %ld to %ld\n", program, opt,
                 text, min, max);
    return false;
}

bool writeFileAtomic(const std::string &path, const std::string &data, std::string &error) {
    // mkstemp replaces the six X in place, so `temp` then holds the real name for rename and
    // unlink.
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; other users (a collector) read it.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, data.data(), data.size());
    // close stands first in the condition so that it runs even after a failed write; its own
    // failure also prevents the rename.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
        unlink(temp.c_str());
    }
    return ok;
}

} // namespace tools
