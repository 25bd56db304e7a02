// Frames dissected by scapy, which recomputes every checksum from scratch:
// the judge, independent of the library, of the checksums it adjusts.
//
//   auto d = testhost::dissectWithScapy({out[0].bytes});
//   EXPECT_EQ(d[0].get("IP.src"), "192.0.2.1");
//   EXPECT_EQ(testhost::checksumFaults(d[0]), std::vector<std::string>{});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testhost {

struct Dissected {
    // Every field of every layer as scapy names it ("IP.src", "TCP.sport",
    // "ICMPv6EchoRequest.id", "MPLS.label"), and for each checksum field the
    // value scapy computes for it ("TCP.chksum.scapy").
    std::map<std::string, std::string> fields;
    // The field's text, or "" when the frame has no such field.
    std::string get(const std::string &name) const;
};

// One run of /usr/bin/python3 with scapy for all the frames (Ethernet).
std::vector<Dissected> dissectWithScapy(const std::vector<std::vector<uint8_t>> &frames);

// The checksum fields whose value is not the one scapy computes, as
// "TCP.chksum 4660, scapy 4661". 0 and 65535 are the same one's complement
// sum, so either passes where scapy computes the other, except in UDP, where
// 0 means "no checksum" (a UDP checksum of 0 is absent and passes).
std::vector<std::string> checksumFaults(const Dissected &d);

} // namespace testhost
