// A vision provider of the tests' own, and small photos for it to look at.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/ai/vision.hpp"
#include "corvane/image/image.hpp"

namespace corvane::test {

using ai::VisionAnalysis;
using ai::VisionProvider;

// Answers from what the test set: a failure for some asset ids, the upright
// guess, the text; counts its calls and can raise the cancel flag on the n-th analysis.
class FakeVision final : public VisionProvider {
  public:
    const std::string& provider_name() const override { return names[0]; }
    const std::string& model_name() const override { return names[1]; }
    const std::string& model_version() const override { return names[2]; }

    core::Result<VisionAnalysis> analyze(const std::string& asset_id, const image::Image&) const override {
        const int n = ++analysed;
        if (cancel_at && n == cancel_at->first) cancel_at->second->store(true);
        if (on_analyze) on_analyze(n);
        if (failing.count(asset_id))
            return core::AppError::make(core::AppErrorCode::InternalError, "vision refused " + asset_id);
        VisionAnalysis out;
        out.sharpness = sharpness;
        out.quality = 55.0f;
        out.person_count = 1;
        out.has_closed_eyes = eyes;
        core::model::FaceData face;
        face.id = asset_id + "-face";
        face.asset_id = asset_id;
        face.width = face.height = 0.5f;
        out.faces.push_back(face);
        return out;
    }
    std::vector<core::model::SceneLabel> classify(const image::Image& img) const override {
        return {{"wide", static_cast<float>(img.width())}};
    }
    std::optional<std::string> recognize_text(const image::Image& img) const override {
        ++read;
        if (cancel_after_read && read == cancel_after_read->first) cancel_after_read->second->store(true);
        if (img.width() > img.height()) return std::string("ЛЬВІВ street");
        return std::nullopt;
    }
    int32_t detect_orientation(const image::Image&) const override { return orientation; }

    const std::string names[3] = {"fake_vision", "fake_model", "fake_1"};
    // What the test set and what the calls counted; the provider's methods are const, as they are
    // shared between workers, so the counters are mutable.
    mutable std::atomic<int> analysed{0};
    mutable std::atomic<int> read{0};
    std::set<std::string> failing;
    int orientation = -1;
    uint8_t eyes = ai::kEyesSomeClosed;  // the eye summary of every analysis
    float sharpness = 42.0f;             // the sharpness of every analysis
    std::optional<std::pair<int, std::atomic<bool>*>> cancel_at;
    std::optional<std::pair<int, std::atomic<bool>*>> cancel_after_read;
    std::function<void(int)> on_analyze;  // called with the number of the analysis, on the worker
};

// A PNG (or a JPEG) of w x h pixels.
inline std::vector<uint8_t> photo_bytes(uint32_t w, uint32_t h, bool jpeg = false) {
    image::Pixels px{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (size_t i = 0; i < px.data.size(); ++i)
        px.data[i] = static_cast<uint8_t>((i * 37) % 251);
    auto img = image::Image::from_pixels(px);
    EXPECT_TRUE(img.ok());
    auto png = jpeg ? image::encode_jpeg(*img, 90) : image::encode_png(*img);
    EXPECT_TRUE(png.ok());
    return png.ok() ? *png : std::vector<uint8_t>{};
}

}  // namespace corvane::test
