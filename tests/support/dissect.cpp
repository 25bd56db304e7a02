/*
 * Gives tests a second opinion on frames by writing them to a pcap, running tshark or scapy on it
 * in a child process, and parsing the printed text back into per-frame field maps. Results keep
 * the order of the frames passed in, and an empty result means that a tool or a temporary file
 * failed, with the reason on stderr. One embedded Python script serves both dissecting a capture
 * and building bytes from an expression. The checksum comparison works on scapy's output, because
 * it needs the recomputed values that the script adds.
 */
#include "dissect.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "process.h"

namespace dissect {
namespace {

// Shifting out the low byte first fixes the file's byte order whatever the host's: 0xa1b2c3d4
// becomes d4 c3 b2 a1, and 0x00040002 becomes 02 00 04 00, the 16-bit major 2 followed by minor 4.
void put32le(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(char(v >> (8 * i)));
}

// Keeps empty parts, so that column positions hold: "a,,b" gives three parts. An empty string
// gives none at all.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline reports no part after a final separator, so it is added here: "a," gives "a" and "".
    // Without it a blank last column would vanish.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// A temporary file name ending in `suffix`, created empty.
std::string tempFile(const char *suffix) { return testhost::tempFile("vantl-dissect-", suffix); }

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Prints "frame<TAB>Layer.field<TAB>value" for every field of every layer
// (byte strings in hex), "Layer.raw" with the layer's bytes and all it
// carries, "layers" with the layer names in order, and "Layer.chksum.scapy"
// with the value scapy computes once the field is deleted and the frame
// built again. With "build EXPRESSION" it prints the bytes of the expression
// instead.
const char *kScapyScript = R"PY(
import sys
from scapy.all import Ether, IP, IPv6, UDP, NoPayload, Raw, Padding, raw, rdpcap
from scapy.contrib.mpls import MPLS  # noqa: F401 (binds ethertype 0x8847)
from scapy.contrib.bier import BIER  # noqa: F401
from scapy.contrib.nsh import NSH  # noqa: F401 (binds ethertype 0x894F)

if sys.argv[1] == "build":
    print(raw(eval(sys.argv[2])).hex())
    sys.exit(0)

def layers(p):
    out = []
    while p is not None and not isinstance(p, (NoPayload, Raw, Padding)):
        out.append(p)
        p = p.payload
    return out

for i, p in enumerate(rdpcap(sys.argv[1])):
    print(f"{i}\tlayers\t{':'.join(type(l).__name__ for l in layers(p))}")
    for depth, layer in enumerate(layers(p)):
        name = type(layer).__name__
        print(f"{i}\t{name}.raw\t{raw(layer).hex()}")
        for f in layer.fields_desc:
            v = layer.getfieldval(f.name)
            if isinstance(v, list):
                continue
            print(f"{i}\t{name}.{f.name}\t{v.hex() if isinstance(v, bytes) else v}")
        for ck in ("chksum", "cksum"):
            if ck not in layer.fields:
                continue
            q = Ether(raw(p))
            delattr(layers(q)[depth], ck)
            again = layers(Ether(raw(q)))[depth]
            print(f"{i}\t{name}.{ck}.scapy\t{again.getfieldval(ck)}")
)PY";

} // namespace

// A field that is absent yields a shared empty list, so callers can test for it without a lookup
// first, and the map is not changed.
const Values &Dissected::operator[](const std::string &field) const {
    static const Values none;
    auto it = fields.find(field);
    return it != fields.end() ? it->second : none;
}

bool writePcap(const std::string &path, const std::vector<std::vector<uint8_t>> &frames) {
    std::string out;
    // Classic pcap, little-endian: magic, version 2.4, zone, accuracy, snap length, Ethernet.
    for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 262144u, 1u})
        put32le(out, v);
    for (const auto &f : frames) {
        // The 16-byte record header: a zero timestamp in two words, then the captured and the
        // original length, equal because frames are written whole.
        for (uint32_t v : {0u, 0u, uint32_t(f.size()), uint32_t(f.size())})
            put32le(out, v);
        out.append(f.begin(), f.end());
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), std::streamsize(out.size()));
    return bool(file);
}

// Returns one element per frame, or none if the run failed.
std::vector<Dissected> tshark(const std::vector<std::vector<uint8_t>> &frames,
                              const std::vector<std::string> &fields,
                              const std::vector<std::string> &decodeAs,
                              const std::vector<std::string> &options) {
    std::string pcap = tempFile(".pcap"), errors = tempFile(".err");
    std::vector<Dissected> result;
    if (pcap.empty() || errors.empty() || !writePcap(pcap, frames)) {
        std::fprintf(stderr, "dissect: cannot write a capture file\n");
        return result;
    }
    // Name resolution is off and both checksum checks are set here, so the output does not hang on
    // the user's own tshark settings. With occurrence=a a field found in several layers prints all
    // its values, joined by commas.
    std::string command =
        "tshark -n -r '" + pcap +
        "' -T fields -E occurrence=a -E aggregator=, -E separator=/t"
        " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -e frame.protocols";
    for (const std::string &f : fields)
        command += " -e '" + f + "'";
    for (const std::string &rule : decodeAs)
        command += " -d '" + rule + "'";
    for (const std::string &option : options)
        command += " -o '" + option + "'";
    command += " 2>'" + errors + "'";
    int status;
    std::string output = testhost::commandOutput(command, status);
    std::vector<std::string> lines = split(output, '\n');
    // The newline that ends the last line leaves an empty part after the split; it must go before
    // lines are counted against frames.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (status != 0 || lines.size() != frames.size()) {
        std::fprintf(stderr, "dissect: %s\nstatus %d, %zu lines for %zu frames\n%s\n",
                     command.c_str(), status, lines.size(), frames.size(),
                     readFile(errors).c_str());
    } else {
        for (const std::string &line : lines) {
            std::vector<std::string> columns = split(line, '\t');
            Dissected d;
            d.protocols = columns.empty() ? "" : columns[0];
            for (size_t i = 0; i < fields.size(); i++) {
                // Column 0 is frame.protocols, so fields[i] stands in column i + 1. A blank column
                // leaves the field out of the map, and "1,2" becomes two values.
                std::string column = i + 1 < columns.size() ? columns[i + 1] : "";
                if (!column.empty()) d.fields[fields[i]] = split(column, ',');
            }
            result.push_back(std::move(d));
        }
    }
    std::remove(pcap.c_str());
    std::remove(errors.c_str());
    return result;
}

std::vector<Dissected> scapy(const std::vector<std::vector<uint8_t>> &frames) {
    std::string script = tempFile(".py"), pcap = tempFile(".pcap"), errors = tempFile(".err");
    std::vector<Dissected> result;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python starts.
    std::ofstream(script) << kScapyScript;
    if (script.empty() || pcap.empty() || errors.empty() || !writePcap(pcap, frames)) {
        std::fprintf(stderr, "dissect: cannot write a capture file\n");
        return result;
    }
    std::string command = "/usr/bin/python3 '" + script + "' '" + pcap + "' 2>'" + errors + "'";
    int status;
    std::string output = testhost::commandOutput(command, status);
    if (status != 0) {
        std::fprintf(stderr, "dissect: %s\nstatus %d\n%s\n", command.c_str(), status,
                     readFile(errors).c_str());
    } else {
        result.resize(frames.size());
        for (const std::string &line : split(output, '\n')) {
            std::vector<std::string> columns = split(line, '\t');
            // Skips what is not frame, name and value, such as the empty part after the last
            // newline.
            if (columns.size() != 3) continue;
            size_t i = std::stoul(columns[0]);
            // Each value is a one-element list, and a later line with the same name replaces the
            // earlier one: for IP in IP, "IP.src" ends up as the inner address.
            if (i < result.size()) result[i].fields[columns[1]] = {columns[2]};
        }
    }
    std::remove(script.c_str());
    std::remove(pcap.c_str());
    std::remove(errors.c_str());
    return result;
}

// The expression is evaluated in Python with the names the script imports. An empty result means
// failure.
std::vector<uint8_t> scapyBuild(const std::string &expression) {
    std::string script = tempFile(".py");
    std::vector<uint8_t> bytes;
    std::ofstream(script) << kScapyScript;
    // The expression travels between single quotes on the shell command line, so one that contains
    // such a quote is refused; strings inside it need double quotes.
    if (script.empty() || expression.find('\'') != std::string::npos) return bytes;
    int status;
    std::string output = testhost::commandOutput(
        "/usr/bin/python3 '" + script + "' build '" + expression + "'", status);
    std::remove(script.c_str());
    if (status != 0) {
        std::fprintf(stderr, "dissect: scapy could not build %s\n", expression.c_str());
        return bytes;
    }
    // Reads two hex digits per byte up to the newline: "0a1f" gives 0x0a and 0x1f.
    for (size_t i = 0; i + 1 < output.size() && output[i] != '\n'; i += 2)
        bytes.push_back(uint8_t(std::stoi(output.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> checksumFaults(const Dissected &d) {
    std::vector<std::string> faults;
    const std::string suffix = ".scapy";
    for (const auto &[name, computed] : d.fields) {
        // The length test comes first because the unsigned subtraction after it would wrap for a
        // shorter name.
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string field = name.substr(0, name.size() - suffix.size());
        // "IP.chksum.scapy" is compared with "IP.chksum"; if that is absent, the empty text
        // differs and is reported.
        std::string sent = d[field].empty() ? "" : d[field][0], want = computed[0];
        bool udp = field.rfind("UDP.", 0) == 0;
        // A UDP checksum of 0 means that the sender computed none, so it is no fault.
        if (sent == want || (udp && sent == "0")) continue;
        // In ones' complement 0 and 65535 are both zero, so either passes for the other. UDP is
        // excepted, as there 0 has its own meaning: 65535 sent where scapy has 0 is reported.
        bool zeros = (sent == "0" || sent == "65535") && (want == "0" || want == "65535");
        if (zeros && !udp) continue;
        faults.push_back(field + " " + sent + ", scapy " + want);
    }
    return faults;
}

} // namespace dissect
