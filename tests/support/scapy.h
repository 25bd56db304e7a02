// A second independent reading of emitted frames: scapy's own layers
// (scapy.contrib.mpls, .bier and .nsh loaded) dissect each frame from its
// Ethernet header on, and the test asserts on the layers and fields scapy
// found. scapy runs as /usr/bin/python3.
//
//   auto d = scapy::dissect({out[0].bytes});
//   ASSERT_EQ(d.size(), 1u);
//   const scapy::Layer *nsh = d[0].find("NSH");
//   EXPECT_EQ(nsh->at("spi"), "100");
//
// Integer fields read as decimal text, byte fields as lower-case hex.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scapy {

struct Layer {
    std::string name; // scapy's layer name: "Ethernet", "MPLS", "BIER", ...
    std::map<std::string, std::string> fields; // every field scapy decoded
    std::string raw;                           // the layer's own bytes and all it carries, as hex

    // A field's text; empty when the layer has no such field.
    const std::string &at(const std::string &field) const;
};

struct Dissected {
    std::vector<Layer> layers; // outermost first

    // The `nth` layer named `name` (0 the outermost), or null.
    const Layer *find(const std::string &name, int nth = 0) const;
    // The layer names in order, joined with ':' ("Ethernet:MPLS:BIER:Raw").
    std::string names() const;
};

// Dissects `frames`; one result per frame, empty on any failure (scapy's
// error text goes to standard error).
std::vector<Dissected> dissect(const std::vector<std::vector<uint8_t>> &frames);

// The bytes scapy builds from a Python expression over its layers, e.g.
// "NSH(mdtype=2, nextproto=3, spi=10, si=5)", for headers scapy writes
// right but reads wrong; empty on failure.
std::vector<uint8_t> build(const std::string &expression);

} // namespace scapy
