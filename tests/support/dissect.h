// An independent reading of the frames the library emitted: tshark (or
// scapy) dissects them from a pcap file the test writes, and the test
// asserts on their fields instead of bytes it derived itself.
//
//   auto d = dissect::tshark({out[0].bytes}, {"mpls.label", "mpls.bottom", "eth.type"});
//   ASSERT_EQ(d.size(), 1u);
//   EXPECT_EQ(d[0]["mpls.label"], (dissect::Values{"300"}));
//
// A field's values come in the order tshark meets them, outer layers first
// (a stack of two labels gives two mpls.label values, an Ethernet frame
// inside a pseudowire a second eth.dst). tshark checks IPv4 header and UDP
// checksums: "ip.checksum.status" and "udp.checksum.status" are 1 for a good
// one, 0 for a bad one; a UDP checksum 0 is 3 (absent) over IPv4, 4 (not
// allowed) over IPv6.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dissect {

using Values = std::vector<std::string>;

struct Dissected {
    std::string protocols; // frame.protocols, e.g. "eth:ethertype:mpls:ip:udp:data"
    std::map<std::string, Values> fields;

    // The values of `field`; empty when the frame has no such field.
    const Values &operator[](const std::string &field) const;
};

// Writes `frames` (Ethernet, from the destination MAC on) into a pcap file.
bool writePcap(const std::string &path, const std::vector<std::vector<uint8_t>> &frames);

// Dissects `frames` with `tshark -T fields`, one result per frame in order;
// `decodeAs` holds tshark -d rules, e.g. "mpls.label==40,pwethnocw" (an
// Ethernet pseudowire without control word below label 40), `options` tshark
// -o preferences (the keys of an ESP security association, say). On any
// failure tshark's error text goes to standard error and the result is empty.
std::vector<Dissected> tshark(const std::vector<std::vector<uint8_t>> &frames,
                              const std::vector<std::string> &fields,
                              const std::vector<std::string> &decodeAs = {},
                              const std::vector<std::string> &options = {});

// The same frames dissected by scapy (scapy.contrib.mpls, .bier and .nsh
// loaded), which recomputes every checksum from scratch: every field of
// every layer as scapy names it ("IP.src", "TCP.sport",
// "ICMPv6EchoRequest.id", "MPLS.label", "BIER.BFRID", "NSH.spi"), one value
// each (the innermost layer's when a name repeats; byte strings in hex),
// "Layer.raw" the layer's bytes with all it carries in hex, "layers" the
// layer names in order ("Ether:MPLS:BIER:IP:UDP"), and for each checksum
// field the value scapy computes once it is cleared ("TCP.chksum.scapy").
// protocols stays empty. On any failure scapy's error text goes to standard
// error and the result is empty.
std::vector<Dissected> scapy(const std::vector<std::vector<uint8_t>> &frames);

// The bytes scapy builds from a Python expression over its layers, e.g.
// "NSH(mdtype=2, nextproto=3, spi=10, si=5)", for a header scapy writes
// right but reads wrong; empty on failure.
std::vector<uint8_t> scapyBuild(const std::string &expression);

// The checksum fields of a scapy dissection whose value is not the one scapy
// computes, as "TCP.chksum 4660, scapy 4661". 0 and 65535 are the same one's
// complement sum, so either passes where scapy computes the other, except in
// UDP, where 0 means "no checksum" (a UDP checksum of 0 passes as absent).
std::vector<std::string> checksumFaults(const Dissected &d);

} // namespace dissect
