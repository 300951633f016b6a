/*
 * Turns text and pictures into unit-length float vectors through two ONNX models, and ranks stored
 * rows against such a vector. Each embedder is built from a model pack by its load; an embed call
 * prepares its input before taking the lock, then runs the model and scales the result under it.
 * An exception in that section marks the object as poisoned, and later calls return an error
 * instead of running the model. top_k needs no model: it scores matrix rows by dot product and
 * returns row numbers with scores, best first.
 */
#include "corvane/ai/embedding.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

AppError vips_failure(const char* what) {
    // Copy the text before clearing, because the pointer refers to libvips' own buffer. Without
    // the clear, the next failure would report this text again along with its own.
    std::string text = vips_error_buffer();
    vips_error_clear();
    return AppError::with_details(AppErrorCode::InternalError, what, text);
}

// Total order of floats, high first, as a strict weak ordering usable by stable_sort.
bool higher(float a, float b) {
    // Plain > is false both ways for NaN, which would make it tie with every number and break the
    // ordering that the sorts in top_k require.
    if (std::isnan(a) || std::isnan(b)) {
        // NaN with a clear sign bit sorts above +inf in the total order; with a set bit below -inf.
        auto key = [](float f) {
            if (std::isnan(f)) return std::signbit(f) ? -2.0 : 2.0;
            return std::isinf(f) ? (f > 0 ? 1.0 : -1.0) : 0.0;
        };
        const double ka = key(a), kb = key(b);
        if (ka != kb) return ka > kb;
        return false;
    }
    return a > b;
}

}  // namespace

// Scales v in place to length 1: {3, 4} has sum 25 and norm 5, giving {0.6, 0.8}. An empty or
// all-zero vector, or one whose sum is NaN, fails the test on sum and stays as it is, which also
// avoids dividing by zero.
void normalize_unit(std::vector<float>& v) {
    float sum = 0.0f;
    for (const float x : v)
        sum += x * x;
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (float& x : v)
            x /= norm;
    }
}

Result<std::shared_ptr<OnnxTextEmbedder>> OnnxTextEmbedder::load(const ModelPack& pack, OnnxOptions options) {
    CV_ASSIGN(auto tokenizer, UnigramTokenizer::from_file(pack.file("tokenizer")));
    const auto& m = pack.manifest();
    // A tokenizer of another length is refused here, before the ONNX model is loaded.
    if (tokenizer.seq_len() != m.seq_len)
        return AppError::make(AppErrorCode::InternalError, "Tokenizer and manifest disagree on length");
    CV_ASSIGN(auto model, OnnxModel::load(pack.file("text"), options));
    return std::shared_ptr<OnnxTextEmbedder>(
        new OnnxTextEmbedder(std::move(tokenizer), m.model_id, m.dim, std::move(model)));
}

Result<std::vector<float>> OnnxTextEmbedder::embed_text(std::string_view text) {
    const auto ids = tokenizer_.encode(text);
    std::vector<int32_t> input(ids.begin(), ids.end());  // same bits
    std::lock_guard lock(lock_);
    if (poisoned_) return AppError::make(AppErrorCode::InternalError, "Text tower lock poisoned");
    try {
        CV_ASSIGN(auto v, model_->predict_ids("input_ids", input, dim_, "ONNX text tower: "));
        normalize_unit(v);
        return v;
    } catch (const std::exception& e) {
        // The guard was taken outside the try block, so the flag is still written under lock_.
        // Nothing here resets it: the embedder has to be loaded again.
        poisoned_ = true;
        return AppError::make(AppErrorCode::InternalError, std::string("ONNX text tower: ") + e.what());
    }
}

Result<std::shared_ptr<OnnxImageEmbedder>> OnnxImageEmbedder::load(const ModelPack& pack,
                                                                   OnnxOptions options) {
    CV_ASSIGN(auto model, OnnxModel::load(pack.file("image"), options));
    return std::shared_ptr<OnnxImageEmbedder>(new OnnxImageEmbedder(pack.manifest(), std::move(model)));
}

Result<std::vector<float>> OnnxImageEmbedder::embed_image(const image::Image& image) {
    CV_ASSIGN(auto pixels, image_tensor(image, image_size_, mean_, std_));
    std::lock_guard lock(lock_);
    if (poisoned_) return AppError::make(AppErrorCode::InternalError, "Image tower lock poisoned");
    try {
        CV_ASSIGN(auto v,
                  model_->predict_pixels("pixel_values", pixels, image_size_, dim_, "ONNX image tower: "));
        normalize_unit(v);
        return v;
    } catch (const std::exception& e) {
        poisoned_ = true;
        return AppError::make(AppErrorCode::InternalError, std::string("ONNX image tower: ") + e.what());
    }
}

// Builds the image model's input: size x size pixels, three colour planes one after another, each
// value (byte / 255 - mean) / std with the mean and std of its channel. With mean and std both
// 0.5, byte 0 becomes -1 and byte 255 becomes 1.
Result<std::vector<float>> image_tensor(const image::Image& picture, uint32_t size,
                                        const std::array<float, 3>& mean, const std::array<float, 3>& std) {
    if (picture.empty() || size == 0 || picture.width() == 0 || picture.height() == 0)
        return AppError::make(AppErrorCode::InvalidInput, "No picture to embed");
    // Each axis has its own scale, so the picture is stretched to the square, not cropped or
    // padded: 400 x 200 at size 224 gives 0.56 and 1.12.
    const double hscale = static_cast<double>(size) / picture.width();
    const double vscale = static_cast<double>(size) / picture.height();
    VipsImage* resized = nullptr;
    if (vips_resize(picture.get(), &resized, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_CUBIC,
                    nullptr) != 0)
        return vips_failure("Could not resize the picture");
    image::Image scaled(resized);
    // Rounding can leave the result one pixel off the side; trim or repeat the edge to land exactly.
    if (scaled.width() != size || scaled.height() != size) {
        VipsImage* fitted = nullptr;
        if (vips_gravity(scaled.get(), &fitted, VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(size),
                         static_cast<int>(size), "extend", VIPS_EXTEND_COPY, nullptr) != 0)
            return vips_failure("Could not resize the picture");
        // The fitted image holds its own reference to its source, so replacing the wrapper does
        // not cut off the pixels it is still to be computed from.
        scaled = image::Image(fitted);
    }
    CV_ASSIGN(auto rgb, scaled.rgb8());
    const size_t plane = static_cast<size_t>(size) * size;
    std::vector<float> out(plane * 3);
    for (uint32_t c = 0; c < 3; ++c) {
        const float m = mean[c], s = std[c];
        float* dst = out.data() + c * plane;
        // Reads interleaved RGB and writes planar: at size 224 a plane is 50176 floats, so the
        // green of pixel 2 moves from byte 7 to float 50178.
        for (size_t i = 0; i < plane; ++i)
            dst[i] = (rgb.data[i * 3 + c] / 255.0f - m) / s;
    }
    return out;
}

std::vector<std::pair<size_t, float>> top_k(const core::db::EmbeddingMatrix& matrix,
                                            std::span<const float> query, size_t k) {
    std::vector<std::pair<size_t, float>> out;
    // A query of the wrong length gives an empty list, the same as no rows or k of 0, so callers
    // cannot tell these apart.
    if (k == 0 || matrix.rows() == 0 || query.size() != matrix.dim) return out;
    std::vector<float> scores(matrix.rows());
    core::db::dot_products(matrix, query, scores);
    std::vector<size_t> order(matrix.rows());
    std::iota(order.begin(), order.end(), 0);
    const size_t keep = std::min(k, order.size());
    // Equal scores fall back to the lower row number. No two rows then compare equal, so the
    // result is repeatable although neither sort below is stable.
    auto better = [&](size_t a, size_t b) {
        if (higher(scores[a], scores[b])) return true;
        if (higher(scores[b], scores[a])) return false;
        return a < b;
    };
    // With fewer rows wanted than present, only the first keep places are put in order and the
    // rest is dropped.
    if (keep < order.size()) {
        std::partial_sort(order.begin(), order.begin() + keep, order.end(), better);
        order.resize(keep);
    } else {
        std::sort(order.begin(), order.end(), better);
    }
    out.reserve(keep);
    for (const size_t r : order)
        out.emplace_back(r, scores[r]);
    return out;
}

}  // namespace corvane::ai
