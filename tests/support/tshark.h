// Wire formats checked by an independent dissector: frames written to a pcap
// file (Ethernet link type) and read back by tshark, field by field.
//
//   auto layers = tshark::dissect({frame}, {"mpls.label", "mpls.bottom"},
//                                 {"mpls.label==200,pwethnocw"});
//   EXPECT_EQ(layers[0]["mpls.label"], "100,200");
//
// Every occurrence of a field in a frame is listed in order, joined by ','
// (a field the frame lacks reads as ""); "frame.protocols" is always asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "frames.h"

namespace tshark {

using Fields = std::map<std::string, std::string>;

// One Fields per frame, in order; `decodeAs` entries are tshark's -d rules.
std::vector<Fields> dissect(const std::vector<frames::Bytes> &frames,
                            const std::vector<std::string> &fields,
                            const std::vector<std::string> &decodeAs = {});

} // namespace tshark
