// What a video's container says about it, as far as the probe could read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::core::model {

struct VideoInfo {
    std::optional<int64_t> duration_ms;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<double> fps;  // two decimals
    std::optional<std::string> codec;
    std::optional<int64_t> created_ms;

    bool operator==(const VideoInfo&) const = default;
};

}  // namespace corvane::core::model
