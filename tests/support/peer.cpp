/*
 * Passes a JSON request to a Python script on standard input, through a temporary file, and parses
 * what the script prints.
 */
#include "peer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "process.h"

namespace peer {
namespace {

std::string script() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + "crypto_peer.py";
}

} // namespace

json ask(const json &request) {
    std::string path = testhost::tempFile("vantl-peer-", "");
    if (path.empty()) return nullptr;
    // The unnamed stream closes at the end of this statement, so the data is on disk before the
    // command reads it.
    std::ofstream(path) << request.dump();
    std::string command = "/usr/bin/python3 '" + script() + "' < '" + path + "'";
    int status = -1;
    std::string output = testhost::commandOutput(command, status);
    std::remove(path.c_str());
    if (status != 0) {
        std::fprintf(stderr, "peer: %s failed (status %d)\n", command.c_str(), status);
        return nullptr;
    }
    // With exceptions off, malformed output yields a discarded value instead of a throw.
    return json::parse(output, nullptr, false);
}

} // namespace peer
