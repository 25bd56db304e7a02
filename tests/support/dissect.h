// Frames as an independent dissector reads them: tshark over a capture file
// the test writes, with the IPv4 header checksum check switched on.
//
//   auto d = dissect::tshark({frame}, {"ip.ttl", "gre.proto"});
//   EXPECT_EQ(d[0].protocols, "eth:ethertype:ip:gre:ip:udp:data");
//   EXPECT_EQ(d[0].all("ip.ttl"), (std::vector<std::string>{"255", "63"}));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "frames.h"

namespace dissect {

struct Dissected {
    std::string protocols; // frame.protocols: the layers from outside in, "eth:ethertype:ip:..."
    std::map<std::string, std::vector<std::string>> fields;

    // Every value of a field in the order of the layers (outer first); empty when absent.
    std::vector<std::string> all(const std::string &name) const;
    // Its first value, or "" when absent.
    std::string operator[](const std::string &name) const;
    // Whether every IPv4 header of the frame has a checksum tshark found good.
    bool ipv4ChecksumsGood() const;
};

// Runs tshark over Ethernet `frames` and reads `fields` (tshark -e names;
// "ip.checksum.status" is always read). `options` are further tshark
// options, such as {"-d", "udp.port==4789,vxlan"}.
std::vector<Dissected> tshark(const std::vector<frames::Bytes> &frames,
                              const std::vector<std::string> &fields,
                              const std::vector<std::string> &options = {});

} // namespace dissect
