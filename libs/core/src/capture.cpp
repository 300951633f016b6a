/*
 * Turns a photo's EXIF capture fields into an AssetMetadata: a capture time in milliseconds since
 * 1970-01-01 UTC, and display texts for shutter speed, aperture and focal length. For the time,
 * capture_time_ms parses the date text strictly, then places it in UTC by the recorded offset or,
 * failing that, by the local time zone. That zone is process-wide state, which read_time_zone
 * loads. A date that is absent or cannot be read leaves the capture time unset and does not affect
 * the other fields.
 */
#include "corvane/core/capture.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "corvane/core/text.hpp"

namespace corvane::core::capture {

namespace {

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `min_digits` to `max_digits` decimal digits at text[pos].
std::optional<int64_t> digits(std::string_view text, size_t& pos, size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int64_t value = 0;
    while (pos + n < text.size() && n < max_digits && is_digit(text[pos + n])) {
        value = value * 10 + (text[pos + n] - '0');
        ++n;
    }
    if (n < min_digits) return std::nullopt;
    pos += n;
    return value;
}

bool literal(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// "%Y:%m:%d %H:%M:%S", the whole text, naming a real date and time.
std::optional<CivilTime> parse_date_time(std::string_view text) {
    size_t pos = 0;
    CivilTime t{};
    const auto year = digits(text, pos, 4, 4);
    if (!year || !literal(text, pos, ':')) return std::nullopt;
    const auto month = digits(text, pos, 1, 2);
    if (!month || !literal(text, pos, ':')) return std::nullopt;
    const auto day = digits(text, pos, 1, 2);
    if (!day || !literal(text, pos, ' ')) return std::nullopt;
    const auto hour = digits(text, pos, 1, 2);
    if (!hour || !literal(text, pos, ':')) return std::nullopt;
    const auto minute = digits(text, pos, 1, 2);
    if (!minute || !literal(text, pos, ':')) return std::nullopt;
    const auto second = digits(text, pos, 1, 2);
    if (!second || pos != text.size()) return std::nullopt;
    t = CivilTime{*year, int(*month), int(*day), int(*hour), int(*minute), int(*second)};
    // The month test has to come before days_in_month, which indexes a table by it. 2023:02:29 is
    // refused here, and so is the all-zero date 0000:00:00.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month))
        return std::nullopt;
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return t;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end of the year. For
    // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
    // - 719468 = 0.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted first: January of year
    // 0 has y = -1 and must land in era -1, which makes yoe 399 and not -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t naive_seconds(const CivilTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Reads the digits as a decimal fraction: "5" is 500 ms, "05" is 50 and "123456" is cut to 123.
// Absent, blank or non-digit text counts as 0, so it does not cost the photo its capture time.
int sub_second_ms(const std::optional<std::string>& text) {
    if (!text) return 0;
    const auto digits_text = text::trim(*text);
    if (digits_text.empty()) return 0;
    for (char c : digits_text) {
        if (!is_digit(c)) return 0;
    }
    const std::string padded = std::string(digits_text) + "000";
    return (padded[0] - '0') * 100 + (padded[1] - '0') * 10 + (padded[2] - '0');
}

// A signed decimal integer as a whole text: an optional sign, then digits.
std::optional<int32_t> signed_integer(std::string_view text) {
    // from_chars takes a leading minus but not a plus, so the plus is removed here; without the
    // inner check "+-5" would then pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "+03:00" → 10800; no value unless signed, with a colon, and within a day either way.
std::optional<int64_t> offset_seconds(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = text::trim(*text);
    if (t.empty() || (t.front() != '+' && t.front() != '-')) return std::nullopt;
    const int64_t sign = t.front() == '-' ? -1 : 1;
    const auto rest = t.substr(1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hours = signed_integer(rest.substr(0, colon));
    const auto minutes = signed_integer(rest.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    // The sign covers hours and minutes alike: "-05:30" gives -(18000 + 1800) = -19800. Working in
    // 64 bits keeps a huge hour count from overflowing before the range check.
    const int64_t seconds = sign * (int64_t{*hours} * 3600 + int64_t{*minutes} * 60);
    if (seconds < -86399 || seconds > 86399) return std::nullopt;
    return seconds;
}

bool shows_local_time(time_t instant, const CivilTime& t) {
    struct tm local {};
    if (localtime_r(&instant, &local) == nullptr) return false;
    return local.tm_year + int64_t{1900} == t.year && local.tm_mon + 1 == t.month && local.tm_mday == t.day &&
           local.tm_hour == t.hour && local.tm_min == t.minute && local.tm_sec == t.second;
}

// Every instant whose local clock reads `t`: none in a skipped hour, two in a repeated one. Such an
// instant is `t` read as UTC less the offset in force then, and any offset in force within the 14
// hours an offset can span shows at one of the probes; each candidate is checked against
// localtime_r. Only localtime_r is called: mktime would re-read the zone file at every call.
std::optional<int64_t> local_instant(const CivilTime& t) {
    const int64_t naive = naive_seconds(t);
    std::optional<int64_t> earliest;
    for (int64_t probe :
         {naive - 86400, naive - 43200, naive - 21600, naive, naive + 21600, naive + 43200, naive + 86400}) {
        const auto probe_time = static_cast<time_t>(probe);
        struct tm local {};
        if (localtime_r(&probe_time, &local) == nullptr) continue;
        const auto candidate = static_cast<time_t>(naive - local.tm_gmtoff);
        if (!shows_local_time(candidate, t)) continue;
        // Where clocks go back from UTC+2 to UTC+1, a repeated 02:30 has the candidates naive -
        // 7200 and naive - 3600; keeping the smaller picks its first occurrence.
        if (!earliest || candidate < *earliest) earliest = candidate;
    }
    return earliest;
}

int64_t round_half_away(double value) {
    return static_cast<int64_t>(std::round(value));
}

}  // namespace

// localtime_r is not required to reread the zone setting, so call this before local capture times
// are worked out, and again for a changed zone to take effect.
void read_time_zone() {
    tzset();
}

std::optional<int64_t> capture_time_ms(const exif::CaptureInfo& info) {
    if (!info.date_time_original) return std::nullopt;
    const auto civil = parse_date_time(*info.date_time_original);
    if (!civil) return std::nullopt;
    const int ms = sub_second_ms(info.sub_sec_time_original);

    std::optional<int64_t> seconds;
    // An unreadable offset is treated like an absent one. With "+03:00", 12:00:00 becomes 09:00:00
    // UTC; on the local path, a time inside a skipped hour yields no capture time.
    if (const auto offset = offset_seconds(info.offset_time_original)) {
        seconds = naive_seconds(*civil) - *offset;
    } else {
        seconds = local_instant(*civil);
    }
    if (!seconds) return std::nullopt;
    return *seconds * 1000 + ms;
}

std::string shutter_speed_text(exif::Rational e) {
    if (e.numerator == 0) return "0";
    // This is a whole-number division, which the zero check above protects. 10/2500 gives 250 and
    // shows as "1/250", while 3/2 gives 0 and shows as "1.5". 2/5 gives 2, so it takes the
    // fraction form, where 2.5 rounds to "1/3".
    if (e.denominator / e.numerator < 2) {
        // The shortest decimal that reads back as the same double, never with an exponent.
        char buffer[64];
        const double seconds = double(e.numerator) / double(e.denominator);
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
        if (ec == std::errc()) return std::string(buffer, end);
        return std::to_string(seconds);
    }
    return "1/" + std::to_string(round_half_away(double(e.denominator) / double(e.numerator)));
}

std::string aperture_text(exif::Rational f) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "f/%.1f", double(f.numerator) / double(f.denominator));
    return buffer;
}

// Halves round away from zero, so 185/10 shows as "19 mm".
std::string focal_length_text(exif::Rational f) {
    return std::to_string(round_half_away(double(f.numerator) / double(f.denominator))) + " mm";
}

model::AssetMetadata asset_metadata(const std::string& asset_id, const exif::CaptureInfo& info) {
    model::AssetMetadata out;
    out.asset_id = asset_id;
    out.camera_make = info.make;
    out.camera_model = info.model;
    out.lens = info.lens_model;
    out.iso = info.iso;
    if (info.exposure_time) out.shutter_speed = shutter_speed_text(*info.exposure_time);
    if (info.f_number) out.aperture = aperture_text(*info.f_number);
    if (info.focal_length) out.focal_length = focal_length_text(*info.focal_length);
    out.capture_date = capture_time_ms(info);
    return out;
}

}  // namespace corvane::core::capture
