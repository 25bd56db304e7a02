// The frames a scenario table sends into the router, read by tshark, so that
// no fault of a test's own frame builders makes the test and the library
// agree on a wrong format:
//
//   auto d = readback::checkFrames(inputCases(), {{.name = "lcp_over_l3tp",
//                                                  .protocols = "eth:ethertype:ip:l2tp:lcp",
//                                                  .fields = {{"ppp.protocol", {"0xc021"}}}}});
//
// Every frame must have good IPv4 header checksums and good UDP ones (or
// none, where IPv4 allows it), and tshark must warn of nothing but the
// warning its row names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dissect.h"
#include "scenario.h"

namespace readback {

struct Expected {
    std::string name;      // of the scenario that sends the frame
    std::string protocols; // frame.protocols
    std::map<std::string, dissect::Values> fields;
    std::string warning = ""; // text in the one expert item of severity warning or worse
};

// Dissects the frames the scenarios named by `rows` send, asking tshark for
// every row's fields and `more`, and checks each against its row; returns
// the dissections, one per row, for the caller's own checks (empty, with a
// failure, when a name is missing or tshark fails).
inline std::vector<dissect::Dissected> checkFrames(const std::vector<testhost::Scenario> &cases,
                                                   const std::vector<Expected> &rows,
                                                   const std::vector<std::string> &more = {},
                                                   const std::vector<std::string> &decodeAs = {}) {
    std::map<std::string, frames::Bytes> sent;
    for (const testhost::Scenario &s : cases)
        sent[s.name] = s.frame;
    std::vector<frames::Bytes> toRead;
    std::vector<std::string> fields = {"ip.checksum.status", "udp.checksum.status",
                                       "_ws.expert.severity", "_ws.expert.message"};
    fields.insert(fields.end(), more.begin(), more.end());
    for (const Expected &row : rows) {
        if (sent.count(row.name) == 0) {
            ADD_FAILURE() << "no scenario " << row.name;
            return {};
        }
        toRead.push_back(sent[row.name]);
        for (const auto &[field, values] : row.fields)
            if (std::find(fields.begin(), fields.end(), field) == fields.end())
                fields.push_back(field);
    }
    std::vector<dissect::Dissected> d = dissect::tshark(toRead, fields, decodeAs);
    if (d.size() != rows.size()) {
        ADD_FAILURE() << "tshark read " << d.size() << " of " << rows.size() << " frames";
        return {};
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const Expected &row = rows[i];
        SCOPED_TRACE(row.name + " " + d[i].protocols);
        EXPECT_EQ(d[i].protocols, row.protocols);
        for (const auto &[field, values] : row.fields)
            EXPECT_EQ(d[i][field], values) << field;
        for (const std::string &status : d[i]["ip.checksum.status"])
            EXPECT_EQ(status, "1") << "an IPv4 header checksum";
        for (const std::string &status : d[i]["udp.checksum.status"])
            EXPECT_TRUE(status == "1" || status == "3") << "a UDP checksum of status " << status;
        // Severities from "warning" (0x600000) up; the messages cannot be
        // paired with them (a message may hold the separating comma).
        bool warned = false;
        for (const std::string &severity : d[i]["_ws.expert.severity"])
            warned = warned || std::stol(severity) >= 0x600000;
        std::string messages;
        for (const std::string &m : d[i]["_ws.expert.message"])
            messages += m + "; ";
        EXPECT_EQ(warned, !row.warning.empty()) << messages;
        EXPECT_NE(messages.find(row.warning), std::string::npos) << messages;
    }
    return d;
}

} // namespace readback
