// Runs a shell command line for the tests' independent peers and dissectors.
#pragma once

#include <cstdio>
#include <string>

namespace testhost {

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
