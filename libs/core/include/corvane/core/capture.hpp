// What the catalogue keeps of a photo's capture facts: the capture instant and the camera data
// with its display texts for shutter speed, aperture and focal length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/core/exif.hpp"
#include "corvane/core/model/asset.hpp"

namespace corvane::core::capture {

// Reads the local time zone anew (the TZ variable or the system's zone file). Local capture times
// use the zone read last; a run of registrations calls this once before its first photo.
void read_time_zone();

// Milliseconds since the Unix epoch of DateTimeOriginal, at its recorded offset, else in the
// local time zone (the earlier instant of a repeated hour; no value for a skipped one).
std::optional<int64_t> capture_time_ms(const exif::CaptureInfo& info);

model::AssetMetadata asset_metadata(const std::string& asset_id, const exif::CaptureInfo& info);

// "1/250", "0.8", "30" or "0".
std::string shutter_speed_text(exif::Rational exposure_time);
// "f/2.8".
std::string aperture_text(exif::Rational f_number);
// "50 mm".
std::string focal_length_text(exif::Rational focal_length);

}  // namespace corvane::core::capture
