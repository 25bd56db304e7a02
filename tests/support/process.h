// Runs a shell command line for the tests' independent peers and dissectors,
// and makes the temporary files they read and write.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testhost {

// A new, empty temporary file named `prefix` + a unique part + `suffix`, in
// $TMPDIR or /tmp; empty when it cannot be made.
inline std::string tempFile(const std::string &prefix, const std::string &suffix) {
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr ? dir : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
    int fd = mkstemps(path.data(), int(suffix.size()));
    if (fd < 0) return "";
    close(fd);
    return path;
}

// The standard output of `command` (run by /bin/sh), its exit status in `status`.
inline std::string commandOutput(const std::string &command, int &status) {
    std::string output;
    status = -1;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0)
            output.append(chunk, n);
        status = pclose(p);
    }
    return output;
}

} // namespace testhost
