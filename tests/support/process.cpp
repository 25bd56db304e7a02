#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace testprocess {

std::string tempFile(const char *prefix, const char *suffix) {
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr ? dir : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
    int fd = mkstemps(path.data(), int(std::char_traits<char>::length(suffix)));
    if (fd < 0) return "";
    close(fd);
    return path;
}

int capture(const std::string &command, std::string &output) {
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0)
        output.append(chunk, n);
    return pclose(p);
}

} // namespace testprocess
