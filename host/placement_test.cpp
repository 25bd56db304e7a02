// The --cpus list syntax: ranges and single cores, each core once.
#include <gtest/gtest.h>

#include "placement.h"

namespace {

struct CpuListCase {
    const char *text;
    bool ok;
    std::vector<int> cpus;
};

TEST(CpuList, ParsesRangesAndRefusesOverlapsAndStrayCommas) {
    // "1," fails because a number must follow each comma; "99999" is well formed but not below
    // CPU_SETSIZE.
    const CpuListCase cases[] = {
        {"3", true, {3}},     {"0-3,8,10-11", true, {0, 1, 2, 3, 8, 10, 11}},
        {"5-5", true, {5}},   {"", false, {}},
        {"1,1", false, {}},   {"0-2,1", false, {}},
        {"3-1", false, {}},   {"1,", false, {}},
        {",1", false, {}},    {"1-", false, {}},
        {"a", false, {}},     {"1 2", false, {}},
        {"99999", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<int> cpus;
        EXPECT_EQ(host::parseCpuList(c.text, cpus), c.ok) << c.text;
        // A refused list can leave cores behind, so the contents are not compared: "0-2,1" fails
        // after 0, 1 and 2 were stored.
        if (c.ok) {
            EXPECT_EQ(cpus, c.cpus) << c.text;
        }
    }
}

} // namespace
