#include "dissect.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace dissect {
namespace {

void put32le(std::FILE *out, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, out);
}

void put16le(std::FILE *out, uint16_t v) {
    unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, out);
}

// A classic pcap file of Ethernet frames (link type 1).
std::string writeCapture(const std::vector<frames::Bytes> &frames) {
    char path[] = "/tmp/vantl-dissect-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::FILE *out = fdopen(fd, "wb");
    put32le(out, 0xa1b2c3d4);
    put16le(out, 2);
    put16le(out, 4);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 262144);
    put32le(out, 1);
    for (size_t i = 0; i < frames.size(); i++) {
        put32le(out, uint32_t(i));
        put32le(out, 0);
        put32le(out, uint32_t(frames[i].size()));
        put32le(out, uint32_t(frames[i].size()));
        std::fwrite(frames[i].data(), 1, frames[i].size(), out);
    }
    std::fclose(out);
    return path;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + 1)
        parts.push_back(s.substr(at, next - at));
    parts.push_back(s.substr(at));
    return parts;
}

} // namespace

std::vector<std::string> Dissected::all(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::vector<std::string>{} : it->second;
}

std::string Dissected::operator[](const std::string &name) const {
    std::vector<std::string> v = all(name);
    return v.empty() ? "" : v[0];
}

bool Dissected::ipv4ChecksumsGood() const {
    std::vector<std::string> v = all("ip.checksum.status");
    if (v.empty()) return false;
    for (const std::string &s : v)
        if (s != "1") return false; // 1: good, 0: bad, 2: not verified
    return true;
}

std::vector<Dissected> tshark(const std::vector<frames::Bytes> &frames,
                              const std::vector<std::string> &fields,
                              const std::vector<std::string> &options) {
    std::string path = writeCapture(frames);
    std::vector<std::string> names = {"frame.protocols", "ip.checksum.status"};
    names.insert(names.end(), fields.begin(), fields.end());
    std::string cmd = "tshark -n -r " + path +
                      " -o ip.check_checksum:TRUE -T fields -E occurrence=a -E aggregator=,"
                      " -E separator=/t";
    for (const std::string &o : options)
        cmd += " '" + o + "'";
    for (const std::string &n : names)
        cmd += " -e " + n;
    cmd += " 2>/dev/null";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("tshark did not start");
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), p)) > 0;)
        text.append(chunk, n);
    int status = pclose(p);
    unlink(path.c_str());
    if (status != 0) throw std::runtime_error("tshark failed: " + cmd);
    std::vector<Dissected> out;
    for (const std::string &line : split(text, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> values = split(line, '\t');
        Dissected d;
        for (size_t i = 0; i < names.size() && i < values.size(); i++)
            if (!values[i].empty()) d.fields[names[i]] = split(values[i], ',');
        d.protocols = d["frame.protocols"];
        out.push_back(d);
    }
    if (out.size() != frames.size()) throw std::runtime_error("tshark read other frames");
    return out;
}

} // namespace dissect
