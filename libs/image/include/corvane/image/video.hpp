// Facts and poster frames of video files, read with FFmpeg in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/video.hpp"

namespace corvane::image {

// Duration, display size (a video recorded sideways with a quarter-turn matrix reports its upright
// size), frame rate to two decimals, four-character codec and creation time; the catalogue keeps
// these facts as they are.
using VideoInfo = core::model::VideoInfo;

// No value when the file has no readable video stream.
std::optional<VideoInfo> video_info(const std::string& path);

// A JPEG (quality 82) of the frame a tenth into the video (at most one second in), turned as the
// player shows it and bounded to max x max; no value when no frame can be decoded.
std::optional<std::vector<uint8_t>> video_poster_jpeg(const std::string& path, uint32_t max);

// The codec text of a four-character code, most significant byte first ('a'<<24|'v'<<16|'c'<<8|'1'
// reads "avc1"); no value for 0 or a byte outside printable ASCII.
std::optional<std::string> codec_from_fourcc(uint32_t fourcc);

}  // namespace corvane::image
