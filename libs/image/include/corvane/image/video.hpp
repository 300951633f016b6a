// Facts and poster frames of video files, read with FFmpeg in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::image {

struct VideoInfo {
    std::optional<int64_t> duration_ms;
    // Display size: a video recorded sideways with a quarter-turn matrix reports its upright size.
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    // Rounded to two decimals.
    std::optional<double> fps;
    // The four-character code, such as "avc1" or "hvc1", white space trimmed.
    std::optional<std::string> codec;
    // Milliseconds since the Unix epoch; absent for none or a time before 1970.
    std::optional<int64_t> created_ms;

    bool operator==(const VideoInfo&) const = default;
};

// No value when the file has no readable video stream.
std::optional<VideoInfo> video_info(const std::string& path);

// A JPEG (quality 82) of the frame a tenth into the video (at most one second in), turned as the
// player shows it and bounded to max x max; no value when no frame can be decoded.
std::optional<std::vector<uint8_t>> video_poster_jpeg(const std::string& path, uint32_t max);

// The codec text of a four-character code, most significant byte first ('a'<<24|'v'<<16|'c'<<8|'1'
// reads "avc1"); no value for 0 or a byte outside printable ASCII.
std::optional<std::string> codec_from_fourcc(uint32_t fourcc);

}  // namespace corvane::image
