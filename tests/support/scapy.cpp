/*
 * Runs a Python script under scapy and turns its text output into C++ values. Dissecting writes
 * the frames as hex lines to a temporary file, has the script print one tab-separated line per
 * layer and a blank line per frame, and parses that back into layers; building passes an
 * expression on the command line and reads back one line of hex. Both go through the same runner,
 * which writes the script out afresh for each call and removes it afterwards. Failures come back
 * as empty results, not exceptions.
 */
#include "scapy.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "process.h"

namespace scapy {
namespace {

// Reads one frame per line (hex) from the file named in argv[1] and writes
// per frame one line per layer: the name, then the raw bytes, then
// name=value pairs, tab-separated; an empty line ends a frame.
constexpr const char *kScript = R"PY(
import sys
from scapy.all import Ether, conf
import scapy.contrib.mpls, scapy.contrib.bier, scapy.contrib.nsh
conf.verb = 0
def text(v):
    if isinstance(v, (bytes, bytearray)):
        return v.hex()
    if isinstance(v, list):
        return ",".join(text(x) for x in v)
    if hasattr(v, "fields"):
        return bytes(v).hex()
    return str(v)
if sys.argv[1] == "build":
    from scapy.all import IP, IPv6, UDP
    from scapy.contrib.mpls import MPLS
    from scapy.contrib.bier import BIER
    from scapy.contrib.nsh import NSH
    print(bytes(eval(sys.argv[2])).hex())
    sys.exit(0)
for line in open(sys.argv[1]):
    p = Ether(bytes.fromhex(line.strip()))
    layer = p
    while layer is not None and layer.__class__.__name__ != "NoPayload":
        cells = [layer.name, bytes(layer).hex()]
        for f in layer.fields_desc:
            if f.name in layer.fields:
                cells.append("%s=%s" % (f.name, text(layer.getfieldval(f.name))))
        print("\t".join(cells))
        layer = layer.payload
    print("")
)PY";

std::string hexOf(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Runs the script with `args` (each quoted) and returns its standard output;
// false when it fails.
bool runScript(const std::string &args, std::string &output) {
    std::string script = testprocess::tempFile("vantl-scapy-", ".py");
    if (script.empty()) return false;
    {
        // The inner scope closes the stream, which flushes the script to disk before python3 opens
        // it.
        std::ofstream py(script);
        py << kScript;
    }
    std::string command = "/usr/bin/python3 '" + script + "' " + args;
    int status = testprocess::capture(command, output);
    std::remove(script.c_str());
    if (status != 0)
        std::fprintf(stderr, "scapy: %s ended with status %d\n", command.c_str(), status);
    return status == 0;
}

} // namespace

// Returns a reference, so a missing field needs an empty string that outlives the call, hence the
// static.
const std::string &Layer::at(const std::string &field) const {
    static const std::string none;
    auto it = fields.find(field);
    return it != fields.end() ? it->second : none;
}

const Layer *Dissected::find(const std::string &name, int nth) const {
    // `nth` drops only on a name match, since && stops before it otherwise. With Ethernet, MPLS,
    // MPLS and nth = 1, the first MPLS lowers it to 0 and the second is returned. The pointer
    // leads into `layers` and lasts only as long as that vector is unchanged.
    for (const Layer &l : layers)
        if (l.name == name && nth-- == 0) return &l;
    return nullptr;
}

std::string Dissected::names() const {
    std::string out;
    for (const Layer &l : layers)
        out += (out.empty() ? "" : ":") + l.name;
    return out;
}

// The expression travels inside single shell quotes, which a single quote would end, so one
// containing it is refused; write Python strings in it with double quotes.
std::vector<uint8_t> build(const std::string &expression) {
    std::string output;
    if (expression.find('\'') != std::string::npos ||
        !runScript("build '" + expression + "'", output))
        return {};
    std::vector<uint8_t> bytes;
    // Takes whole digit pairs up to the newline: "4500\n" gives 0x45, 0x00.
    for (size_t i = 0; i + 1 < output.size() && output[i] != '\n'; i += 2)
        bytes.push_back(uint8_t(std::stoi(output.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<Dissected> dissect(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<Dissected> result;
    std::string input = testprocess::tempFile("vantl-scapy-", ".hex");
    if (input.empty()) return result;
    {
        std::ofstream in(input);
        for (const auto &f : frames)
            in << hexOf(f) << "\n";
    }
    std::string output;
    bool ran = runScript("'" + input + "'", output);
    std::remove(input.c_str());
    if (!ran) return result;
    // Collects layers until a blank line closes the frame; only then does it join the result.
    Dissected current;
    for (const std::string &line : testprocess::split(output, '\n')) {
        if (line.empty()) {
            if (current.layers.empty()) continue; // the end of the output
            result.push_back(std::move(current));
            current = Dissected{};
            continue;
        }
        std::vector<std::string> cells = testprocess::split(line, '\t');
        Layer l;
        l.name = cells[0];
        if (cells.size() > 1) l.raw = cells[1];
        for (size_t i = 2; i < cells.size(); i++) {
            // Splits at the first '=' only, so a value may itself contain one.
            size_t eq = cells[i].find('=');
            if (eq != std::string::npos) l.fields[cells[i].substr(0, eq)] = cells[i].substr(eq + 1);
        }
        current.layers.push_back(std::move(l));
    }
    // All or nothing: with a result missing or extra, result[i] could no longer be matched to
    // frames[i].
    if (result.size() != frames.size()) {
        std::fprintf(stderr, "scapy: %zu results for %zu frames\n", result.size(), frames.size());
        result.clear();
    }
    return result;
}

} // namespace scapy
