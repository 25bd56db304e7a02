#include "peer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace peer {
namespace {

std::string script() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + "crypto_peer.py";
}

} // namespace

json ask(const json &request) {
    char path[] = "/tmp/vantl-peer-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    close(fd);
    std::ofstream(path) << request.dump();
    std::string command = "/usr/bin/python3 '" + script() + "' < '" + path + "'";
    std::string output;
    int status = -1;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0)
            output.append(chunk, n);
        status = pclose(p);
    }
    std::remove(path);
    if (status != 0) {
        std::fprintf(stderr, "peer: %s failed (status %d)\n", command.c_str(), status);
        return nullptr;
    }
    return json::parse(output, nullptr, false);
}

} // namespace peer
