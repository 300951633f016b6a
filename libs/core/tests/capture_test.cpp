/*
 * Checks how camera metadata becomes capture times, display texts and asset fields. A capture time
 * is worked out from the date, the offset and the sub-seconds, with the computer's local zone used
 * when no valid offset is given. The zone is process-wide state held in the TZ variable, so tests
 * that depend on it run on the LocalZone fixture, which sets a known zone and restores the old one
 * afterwards. The text tests need no zone.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "corvane/core/capture.hpp"

using namespace corvane::core;
using corvane::core::exif::CaptureInfo;
using corvane::core::exif::Rational;

namespace {

// Central European rules as a POSIX TZ string, so the tests need no time-zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Runs a test in Berlin time and puts the caller's zone back, so that later tests in the same
// process are not affected.
class LocalZone : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copies the value, because the pointer from getenv may no longer hold it after setenv. An
        // empty optional records that TZ was not set, which differs from being set to an empty
        // string.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        use(kBerlin);
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Changing the variable alone does not update the C library's zone data; tzset reads it
        // again, whichever branch ran.
        tzset();
    }
    static void use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

CaptureInfo taken(std::optional<std::string> date, std::optional<std::string> offset = std::nullopt,
                  std::optional<std::string> sub_sec = std::nullopt) {
    CaptureInfo info;
    info.date_time_original = std::move(date);
    info.offset_time_original = std::move(offset);
    info.sub_sec_time_original = std::move(sub_sec);
    return info;
}

}  // namespace

TEST_F(LocalZone, CaptureInstantFromDateOffsetAndSubSeconds) {
    constexpr int64_t kNoonUtc = 1717243200000;  // 2024-06-01 12:00:00 UTC
    // Berlin is two hours ahead of UTC in June, so noon there comes two hours before noon UTC.
    constexpr int64_t kNoonInBerlin = kNoonUtc - 2 * 3600000;
    struct Case {
        const char* name;
        CaptureInfo info;
        std::optional<int64_t> expected;
    };
    // Bad parts are treated differently. A malformed offset falls back to local time and malformed
    // sub-seconds count as none, but a malformed or impossible date gives no time at all. Offsets
    // are subtracted: noon at +03:00 with sub-seconds "5" is noon UTC minus three hours plus 500
    // ms. Sub-seconds are a decimal fraction, so "5" means 500 ms, "12" means 120 ms, and "123456"
    // is cut to 123 ms. A local hour skipped by the clock change has no instant.
    const Case cases[] = {
        {"offset east with tenths", taken("2024:06:01 12:00:00", "+03:00", "5"),
         kNoonUtc - 3 * 3600000 + 500},
        {"offset west with minutes", taken("2024:06:01 12:00:00", "-03:30"),
         kNoonUtc + 3 * 3600000 + 1800000},
        {"offset padded with blanks", taken("2024:06:01 12:00:00", " +01:00 "), kNoonUtc - 3600000},
        {"largest offset", taken("2024:06:01 12:00:00", "+23:59"), kNoonUtc - 86340000},
        {"offset without colon uses local time", taken("2024:06:01 12:00:00", "+05"), kNoonInBerlin},
        {"offset without sign uses local time", taken("2024:06:01 12:00:00", "05:00"), kNoonInBerlin},
        {"offset of a full day uses local time", taken("2024:06:01 12:00:00", "+24:00"), kNoonInBerlin},
        {"offset with empty minutes uses local time", taken("2024:06:01 12:00:00", "+03:"), kNoonInBerlin},
        {"hours carry their own sign", taken("2024:06:01 12:00:00", "+-3:00"), kNoonUtc + 3 * 3600000},
        {"hours with two signs", taken("2024:06:01 12:00:00", "++-3:00"), kNoonInBerlin},
        {"offset with signed minutes", taken("2024:06:01 12:00:00", "+03:+30"),
         kNoonUtc - 3 * 3600000 - 1800000},
        {"no offset uses local time", taken("2024:06:01 12:00:00"), kNoonInBerlin},
        {"winter local time", taken("2024:01:15 10:00:00"), 1705309200000},
        {"sub-seconds in hundredths", taken("2024:06:01 12:00:00", "+00:00", "12"), kNoonUtc + 120},
        {"sub-seconds cut to milliseconds", taken("2024:06:01 12:00:00", "+00:00", "123456"), kNoonUtc + 123},
        {"sub-seconds with blanks", taken("2024:06:01 12:00:00", "+00:00", " 7 "), kNoonUtc + 700},
        {"sub-seconds not digits", taken("2024:06:01 12:00:00", "+00:00", "1a"), kNoonUtc},
        {"sub-seconds empty", taken("2024:06:01 12:00:00", "+00:00", ""), kNoonUtc},
        {"leap day", taken("2024:02:29 00:00:00", "+00:00"), 1709164800000},
        {"repeated hour takes its first occurrence", taken("2024:10:27 02:30:00"), 1729989000000},
        {"skipped hour", taken("2024:03:31 02:30:00"), std::nullopt},
        {"no date", taken(std::nullopt, "+00:00"), std::nullopt},
        {"impossible day", taken("2024:02:30 10:00:00", "+00:00"), std::nullopt},
        {"all zeros", taken("0000:00:00 00:00:00", "+00:00"), std::nullopt},
        {"dashes", taken("2024-06-01 12:00:00", "+00:00"), std::nullopt},
        {"trailing text", taken("2024:06:01 12:00:00 PM", "+00:00"), std::nullopt},
        {"hour 24", taken("2024:06:01 24:00:00", "+00:00"), std::nullopt},
        {"second 60", taken("2024:06:01 12:00:60", "+00:00"), std::nullopt},
        {"T between date and time", taken("2024:06:01T12:00:00", "+00:00"), std::nullopt},
        {"empty date", taken("", "+00:00"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture::capture_time_ms(c.info), c.expected) << c.name;
    }
}

TEST_F(LocalZone, LocalTimeFollowsTheZoneAndReachesBeforeTheEpoch) {
    use("UTC0");
    // One second before the epoch is -1 in seconds, the same value mktime returns on failure, so
    // that value alone cannot be taken as an error.
    EXPECT_EQ(capture::capture_time_ms(taken("1969:12:31 23:59:59")), -1000);
    EXPECT_EQ(capture::capture_time_ms(taken("2024:06:01 12:00:00")), 1717243200000);
    // POSIX zone strings count hours west of UTC as positive, so EST5 is UTC-5 and summer noon
    // falls at 16:00 UTC.
    use("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(capture::capture_time_ms(taken("2024:06:01 12:00:00")), 1717243200000 + 4 * 3600000);
    // 01:30 on 2024-11-03 happens twice in New York; the first is still daylight time.
    EXPECT_EQ(capture::capture_time_ms(taken("2024:11:03 01:30:00")), 1730611800000);
}

TEST_F(LocalZone, LocalTimeInZonesFarFromUtcAndWithHalfHourChanges) {
    constexpr int64_t kNoonUtc = 1717243200000;  // 2024-06-01 12:00:00 UTC
    struct Case {
        const char* zone;
        const char* date;
        std::optional<int64_t> expected;
    };
    // Lord Howe Island: +10:30, and +11 from the first Sunday of October to the first of April, its
    // clocks moving by half an hour at 02:00.
    constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
    // The sign in the zone string is the reverse of the usual one, so "<+14>-14" is fourteen hours
    // ahead of UTC. On Lord Howe the clocks fall back from 02:00 to 01:30 in April, which makes
    // 01:45 occur twice, and jump from 02:00 to 02:30 in October, which removes 02:15 and makes
    // 02:30 the first valid time.
    const Case cases[] = {
        {"<+14>-14", "2024:06:01 12:00:00", kNoonUtc - 14 * 3600000},
        {"<-12>12", "2024:06:01 12:00:00", kNoonUtc + 12 * 3600000},
        {kLordHowe, "2024:06:01 12:00:00", kNoonUtc - 10 * 3600000 - 1800000},
        {kLordHowe, "2024:01:15 12:00:00", 1705280400000},  // 2024-01-15 01:00:00 UTC
        // 01:45 on 2024-04-07 happens twice; the first is still summer time.
        {kLordHowe, "2024:04:07 01:45:00", 1712414700000},
        // 02:15 on 2024-10-06 never happens.
        {kLordHowe, "2024:10:06 02:15:00", std::nullopt},
        {kLordHowe, "2024:10:06 02:30:00", 1728142200000},  // 2024-10-05 15:30:00 UTC
    };
    for (const auto& c : cases) {
        use(c.zone);
        EXPECT_EQ(capture::capture_time_ms(taken(c.date)), c.expected) << c.zone << " " << c.date;
    }
}

TEST_F(LocalZone, TheZoneReadLastIsTheOneUsed) {
    use("UTC0");
    // Sets the variable directly and not through use(), which leaves it to read_time_zone to pick
    // up the change. Noon at +05 is then 07:00 UTC.
    setenv("TZ", "<+05>-5", 1);
    capture::read_time_zone();
    EXPECT_EQ(capture::capture_time_ms(taken("2024:06:01 12:00:00")), 1717243200000 - 5 * 3600000);
}

TEST(CaptureTexts, ShutterSpeedApertureAndFocalLength) {
    struct Case {
        Rational value;
        const char* shutter;
        const char* aperture;
        const char* focal;
    };
    // Every value goes through all three formats. Shutter times up to a half become 1 over the
    // rounded reciprocal, so 3/1000 gives 1/333 and 2/5 gives 1/3; from 2/3 upwards they print as
    // decimals. Aperture keeps one decimal, and the exact tie 0.25 becomes 0.2, while focal length
    // rounds halves up, so 24.5 becomes 25 mm.
    const Case cases[] = {
        {{1, 250}, "1/250", "f/0.0", "0 mm"},
        {{10, 2500}, "1/250", "f/0.0", "0 mm"},
        {{3, 1000}, "1/333", "f/0.0", "0 mm"},
        {{1, 3}, "1/3", "f/0.3", "0 mm"},
        {{1, 2}, "1/2", "f/0.5", "1 mm"},
        {{2, 5}, "1/3", "f/0.4", "0 mm"},
        {{2, 3}, "0.6666666666666666", "f/0.7", "1 mm"},
        {{4, 5}, "0.8", "f/0.8", "1 mm"},
        {{1, 1}, "1", "f/1.0", "1 mm"},
        {{5, 2}, "2.5", "f/2.5", "3 mm"},
        {{28, 10}, "2.8", "f/2.8", "3 mm"},
        {{30, 1}, "30", "f/30.0", "30 mm"},
        {{0, 1}, "0", "f/0.0", "0 mm"},
        {{245, 10}, "24.5", "f/24.5", "25 mm"},
        {{247, 10}, "24.7", "f/24.7", "25 mm"},
        {{25, 100}, "1/4", "f/0.2", "0 mm"},
        {{4294967295u, 1}, "4294967295", "f/4294967295.0", "4294967295 mm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value.numerator) + "/" + std::to_string(c.value.denominator));
        EXPECT_EQ(capture::shutter_speed_text(c.value), c.shutter);
        EXPECT_EQ(capture::aperture_text(c.value), c.aperture);
        EXPECT_EQ(capture::focal_length_text(c.value), c.focal);
    }
}

TEST_F(LocalZone, MetadataFieldsFollowTheirOwnSources) {
    CaptureInfo info = taken("2024:06:01 12:00:00", "+03:00", "5");
    info.model = "X-T5";
    info.iso = 160;
    info.f_number = Rational{8, 1};
    const auto m = capture::asset_metadata("asset-1", info);
    model::AssetMetadata expected;
    expected.asset_id = "asset-1";
    expected.camera_model = "X-T5";
    expected.iso = 160;
    expected.aperture = "f/8.0";
    // Noon minus the three-hour offset plus 500 ms. The camera's own offset is used here, not the
    // Berlin zone of the fixture.
    expected.capture_date = 1717232400500;
    // Comparing whole records also proves that fields without a source, such as the lens, stay at
    // their defaults.
    EXPECT_EQ(m, expected);

    CaptureInfo full;
    full.make = "Canon";
    full.model = "EOS R5";
    full.lens_model = "RF50mm F1.2";
    full.exposure_time = Rational{1, 250};
    full.focal_length = Rational{50, 1};
    const auto f = capture::asset_metadata("asset-2", full);
    EXPECT_EQ(f.camera_make, "Canon");
    EXPECT_EQ(f.lens, "RF50mm F1.2");
    EXPECT_EQ(f.shutter_speed, "1/250");
    EXPECT_EQ(f.focal_length, "50 mm");
    // The f-number and the date were not given, so both fields stay empty and no placeholder text
    // such as "f/0.0" appears.
    EXPECT_EQ(f.aperture, std::nullopt);
    EXPECT_EQ(f.capture_date, std::nullopt);
    model::AssetMetadata bare;
    bare.asset_id = "a";
    EXPECT_EQ(capture::asset_metadata("a", CaptureInfo{}), bare);
}
