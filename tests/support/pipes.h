// Reading what a forked child wrote to a pipe or socket.
#pragma once

#include <string>
#include <unistd.h>

namespace testhost {

// Everything readable from `fd` until end of file or an error.
inline std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

} // namespace testhost
