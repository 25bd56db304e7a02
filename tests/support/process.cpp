/*
 * Small independent helpers that create temporary files, run shell commands and split strings.
 */
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace testprocess {

std::string tempFile(const char *prefix, const char *suffix) {
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr ? dir : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
    // mkstemps needs the suffix length to find the XXXXXX it replaces in path. The file stays on
    // disk after the close, so the caller removes it.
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
    // This is a wait status, not the bare exit code.
    return pclose(p);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline drops an empty last field, so "a,b," needs this to give three parts; an empty string
    // gives none.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

} // namespace testprocess
