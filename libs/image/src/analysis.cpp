/*
 * Prepares pictures for analysis: one function decodes a file into an upright image held in
 * memory, the other scores how sharp a pixel buffer is. They share no state; a caller passes
 * pixels, not the image, to the second.
 */
#include "corvane/image/analysis.hpp"

#include "corvane/core/log.hpp"
#include "render_chain.hpp"
#include "vips_support.hpp"

namespace corvane::image {

using core::Result;

namespace {
constexpr std::string_view kLogTarget = "corvane_image::analysis";
}

Result<Image> load_analysis_image(const std::string& path, uint32_t max, OrientationHint hint) {
    Image out;
    std::string decoder_error;
    auto opened = detail::UserFile::open(path);
    core::Status done = opened ? core::ok() : core::Status(opened.error());
    if (!opened) decoder_error = opened.error().message;
    if (opened) {
        const auto file = std::make_shared<const detail::UserFile>(std::move(opened).value());
        done = detail::walk_chain(
            file, path, max, detail::resolve_orientation(*file, hint),
            [&](const Image& upright, detail::Source) -> core::Status {
                // Read the pixels now, while the file and any preview bytes are at hand: the image is
                // handed to other threads and must not go back to the file later.
                VipsImage* copied = vips_image_copy_memory(upright.get());
                if (!copied) return detail::internal(detail::take_vips_error("image decoding failed"));
                // Takes over the copy's reference and carries the picture out of the callback, so
                // it outlives the walk.
                out = Image(copied);
                return core::ok();
            },
            decoder_error);
    }
    if (done) return out;
    core::log::warn(kLogTarget, "Could not decode image for AI analysis",
                    {{"file", path}, {"error", decoder_error}});
    return detail::internal("Failed to decode image for analysis: " + decoder_error);
}

// Variance of each inner pixel's four neighbours minus four times itself. In a 4 x 3 picture of
// zeros with 10 at (1,1), the values are -40 and 10, so 1700 / 2 - 15 * 15 = 625.
float calculate_laplacian_sharpness(const Pixels& grey) {
    const uint32_t w = grey.width;
    const uint32_t h = grey.height;
    const uint32_t c = grey.channels == 0 ? 1 : grey.channels;
    // Below 3 x 3 no pixel has all four neighbours and n could be zero; the 0 returned equals a
    // flat picture's score.
    if (w < 3 || h < 3 || grey.data.size() < static_cast<size_t>(w) * h * c) return 0.0f;
    auto p = [&](uint32_t x, uint32_t y) -> int { return grey.data[(static_cast<size_t>(y) * w + x) * c]; };
    double sum = 0.0;
    double sumsq = 0.0;
    for (uint32_t y = 1; y + 1 < h; ++y) {
        for (uint32_t x = 1; x + 1 < w; ++x) {
            const int l = p(x, y - 1) + p(x, y + 1) + p(x - 1, y) + p(x + 1, y) - 4 * p(x, y);
            sum += l;
            sumsq += static_cast<double>(l) * l;
        }
    }
    const double n = static_cast<double>(w - 2) * (h - 2);
    const double mean = sum / n;
    const double variance = sumsq / n - mean * mean;
    // Rounding can push a variance near zero slightly negative.
    return static_cast<float>(variance < 0.0 ? 0.0 : variance);
}

}  // namespace corvane::image
