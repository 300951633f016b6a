/*
 * Pins the clock helpers to fixed time points, then draws a hundred ids to check their form and
 * that none repeats.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

using namespace corvane::core;
using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(Clock, MillisecondsSinceTheEpochAndZeroBeforeIt) {
    EXPECT_EQ(to_epoch_ms(system_clock::time_point(milliseconds(1'700'000'000'123))), 1'700'000'000'123);
    EXPECT_EQ(to_epoch_ms(system_clock::time_point(std::chrono::microseconds(1'999))), 1);  // floored
    // A day before the epoch gives 0, not -86400000.
    EXPECT_EQ(to_epoch_ms(system_clock::time_point(milliseconds(-86'400'000))), 0);
    EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(Uuid, RandomVersionFourInLowerCase) {
    // The third group opens with 4, the version; the fourth opens with 8, 9, a or b, the variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}
