// Frames to a pcap file, scapy over it, its dissection back.
#include "recompute.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testhost {
namespace {

// Prints "frame<TAB>Layer.field<TAB>value" for every field of every layer,
// and "Layer.chksum.scapy" with the value scapy computes once the field is
// deleted and the frame built again.
const char *kScript = R"PY(
import sys
from scapy.all import Ether, NoPayload, Raw, Padding, raw, rdpcap
import scapy.contrib.mpls  # noqa: F401 (binds ethertype 0x8847)

def layers(p):
    out = []
    while p is not None and not isinstance(p, (NoPayload, Raw, Padding)):
        out.append(p)
        p = p.payload
    return out

for i, p in enumerate(rdpcap(sys.argv[1])):
    for depth, layer in enumerate(layers(p)):
        name = type(layer).__name__
        for f in layer.fields_desc:
            v = layer.getfieldval(f.name)
            if isinstance(v, (bytes, list)):
                continue
            print(f"{i}\t{name}.{f.name}\t{v}")
        for ck in ("chksum", "cksum"):
            if ck not in layer.fields:
                continue
            q = Ether(raw(p))
            delattr(layers(q)[depth], ck)
            again = layers(Ether(raw(q)))[depth]
            print(f"{i}\t{name}.{ck}.scapy\t{again.getfieldval(ck)}")
)PY";

// Emits the lowest byte first on a host of either byte order: 0xa1b2c3d4 goes out as d4 c3 b2 a1,
// and from that order a pcap reader learns that every header field is little-endian.
void put32le(std::FILE *f, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// Writes `contents` to a new file and returns its path. The file outlives the call, so the caller
// has to unlink it.
std::string tempFile(const char *suffix, const std::string &contents) {
    std::string name = "/tmp/vantl-scapy-XXXXXX";
    name += suffix;
    // mkstemps rewrites the six X's inside `name` itself, and needs the suffix length to find
    // them: 3 for ".py", 5 for ".pcap".
    int fd = mkstemps(name.data(), int(std::string(suffix).size()));
    if (fd < 0) throw std::runtime_error("mkstemps failed");
    if (write(fd, contents.data(), contents.size()) != ssize_t(contents.size()))
        throw std::runtime_error("write failed");
    close(fd);
    return name;
}

std::string pcapOf(const std::vector<std::vector<uint8_t>> &frames) {
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *f = open_memstream(&buf, &len);
    put32le(f, 0xa1b2c3d4);
    // Two 16-bit fields in one write: 2 | 4 << 16 is 0x00040002, stored as 02 00 04 00, major
    // before minor.
    put32le(f, 2 | 4u << 16); // version 2.4
    put32le(f, 0);
    put32le(f, 0);
    put32le(f, 65535);
    put32le(f, 1); // Ethernet
    for (const auto &frame : frames) {
        // Each record starts with a zero timestamp (seconds, then the fraction), then the captured
        // and the original length, equal because no frame is cut short.
        put32le(f, 0);
        put32le(f, 0);
        put32le(f, uint32_t(frame.size()));
        put32le(f, uint32_t(frame.size()));
        std::fwrite(frame.data(), 1, frame.size(), f);
    }
    // open_memstream settles `buf` and `len` only on a flush or close, so the stream is closed
    // before they are read; the buffer is then ours to free.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

} // namespace

std::string Dissected::get(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
}

// The result has one entry per frame, in the order given; a frame for which the script printed
// nothing keeps an empty map. A script that fails throws with its output, error text included, as
// the message.
std::vector<Dissected> dissectWithScapy(const std::vector<std::vector<uint8_t>> &frames) {
    std::string script = tempFile(".py", kScript), pcap = tempFile(".pcap", pcapOf(frames));
    std::string command = "/usr/bin/python3 " + script + " " + pcap + " 2>&1";
    std::FILE *p = popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    for (size_t n; p != nullptr && (n = std::fread(chunk, 1, sizeof(chunk), p)) > 0;)
        output.append(chunk, n);
    // A failed popen skips the read loop and becomes status -1, so it takes the same throw as a
    // failing script, after both files are removed.
    int status = p == nullptr ? -1 : pclose(p);
    unlink(script.c_str());
    unlink(pcap.c_str());
    if (status != 0) throw std::runtime_error("scapy failed: " + output);
    std::vector<Dissected> out(frames.size());
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        size_t i = std::stoul(line.substr(0, a));
        // Layers print outermost first, so when a frame has two of the same name, as in an MPLS
        // stack, the inner one's values replace the outer one's.
        if (i < out.size()) out[i].fields[line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
    }
    return out;
}

std::vector<std::string> checksumFaults(const Dissected &d) {
    std::vector<std::string> faults;
    const std::string suffix = ".scapy";
    for (const auto &[name, computed] : d.fields) {
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // "TCP.chksum.scapy" less its 6-character suffix is "TCP.chksum", the key of the value
        // that was sent.
        std::string field = name.substr(0, name.size() - suffix.size());
        std::string sent = d.get(field);
        bool udp = field.rfind("UDP.", 0) == 0;
        if (sent == computed || (udp && sent == "0")) continue;
        // For UDP a sent 0 has already passed above, so the pair left here is 65535 sent against 0
        // computed, and that one is reported.
        bool zeros = (sent == "0" || sent == "65535") && (computed == "0" || computed == "65535");
        if (zeros && !udp) continue;
        faults.push_back(field + " " + sent + ", scapy " + computed);
    }
    return faults;
}

} // namespace testhost
