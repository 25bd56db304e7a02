/*
 * Writes the frames to a temporary pcap file, runs tshark over it as a child process and turns
 * each output line into a map from field name to text. Rows belong to frames by position alone, so
 * a run counts as good only when tshark exits with 0 and prints one line per frame. The temporary
 * file is removed before that check, so a failed dissection does not leave it behind.
 */
#include "tshark.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace tshark {
namespace {

// The shifts fix the byte order in the file to little-endian whatever the host's own order is.
void putLe32(FILE *f, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void putLe16(FILE *f, uint16_t v) {
    unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

// The classic pcap format: global header, then a record header per frame.
void writePcap(const std::string &path, const std::vector<frames::Bytes> &frames) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    putLe32(f, 0xa1b2c3d4);
    putLe16(f, 2);
    putLe16(f, 4);
    putLe32(f, 0);      // time zone
    putLe32(f, 0);      // accuracy
    putLe32(f, 262144); // snapshot length
    putLe32(f, 1);      // Ethernet
    // Each record gets its own second, so timestamps rise in frame order.
    uint32_t second = 1;
    for (const frames::Bytes &b : frames) {
        putLe32(f, second++);
        putLe32(f, 0);
        putLe32(f, uint32_t(b.size()));
        putLe32(f, uint32_t(b.size()));
        std::fwrite(b.data(), 1, b.size(), f);
    }
    std::fclose(f);
}

// Starting with one empty part keeps empty fields in place: "a", tab, tab, "b" gives "a", "", "b".
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

} // namespace

std::vector<Fields> dissect(const std::vector<frames::Bytes> &frames,
                            const std::vector<std::string> &fields,
                            const std::vector<std::string> &decodeAs) {
    char path[] = "/tmp/vantl-dissect-XXXXXX";
    // mkstemp fills in the X's and creates the file, so parallel runs don't collide; writePcap
    // then reopens it by name.
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    writePcap(path, frames);
    std::vector<std::string> asked = {"frame.protocols"};
    asked.insert(asked.end(), fields.begin(), fields.end());
    std::string cmd = std::string("tshark -n -r ") + path +
                      " -T fields -E separator=/t -E occurrence=a -E aggregator=, -E quote=n";
    for (const std::string &d : decodeAs)
        cmd += " -d '" + d + "'";
    for (const std::string &a : asked)
        cmd += " -e " + a;
    cmd += " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run tshark");
    std::vector<Fields> out;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        std::vector<std::string> values = split(line, '\t');
        Fields row;
        for (size_t i = 0; i < asked.size(); i++)
            row[asked[i]] = i < values.size() ? values[i] : "";
        out.push_back(row);
        line.clear();
    }
    int status = pclose(p);
    unlink(path);
    if (status != 0 || out.size() != frames.size())
        throw std::runtime_error("tshark failed on " + std::to_string(frames.size()) + " frames");
    return out;
}

} // namespace tshark
