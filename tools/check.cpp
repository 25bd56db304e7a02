/*
 * Judges command lines by the dataplane's grammar and gathers them from files or standard input.
 * refusalOf() runs tokenize, findCommand and checkTokens on its own copy of the line and turns a
 * refusal into text. readCommandLines() appends to the caller's list, so several sources can be
 * collected in order.
 */
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "control/line.h"
#include "path/grammar.h"

namespace tools {

std::string refusalOf(const std::string &line) {
    std::vector<unsigned char> buf(vantl::kLineSize, 0);
    // At most kLineSize - 1 bytes go into the zeroed buffer, so a 0 byte ends the text. A longer
    // line is still tokenized, since its refusal names the first token.
    size_t n = std::min(line.size(), size_t(vantl::kLineSize - 1));
    std::memcpy(buf.data(), line.data(), n);
    vantl::Command cmd;
    vantl::tokenize(buf.data(), cmd);
    char text[256];
    if (line.size() > size_t(vantl::kLineSize - 1)) {
        vantl::refusalText(text, sizeof(text), cmd.tok[0], -1, vantl::kLineTooLong);
        return text;
    }
    if (vantl::blankLine(cmd)) return "";
    cmd.del = std::strcmp(cmd.tok[1], "del") == 0;
    vantl::Refusal r;
    if (vantl::checkTokens(cmd, vantl::findCommand(cmd.tok[0]), r)) return "";
    vantl::refusalText(text, sizeof(text), cmd.tok[0], r.token, r.why);
    return text;
}

bool readCommandLines(const std::string &name, std::vector<FileLine> &out) {
    std::ifstream file;
    if (name != "-") {
        file.open(name);
        if (!file) {
            std::fprintf(stderr, "vantl-ctl: %s: %s\n", name.c_str(), std::strerror(errno));
            return false;
        }
    }
    std::istream &in = name == "-" ? std::cin : file;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        // Without a line end find_first_of gives npos, and min keeps the whole line.
        line.resize(std::min(line.size(), line.find_first_of("\r\n")));
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        out.push_back({name, number, line.substr(start)});
    }
    return true;
}

} // namespace tools
