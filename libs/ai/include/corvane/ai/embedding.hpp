// The two towers of a model pack, which map photos and texts into one vector space. Every vector
// they give has unit length (unless the model gave only zeros), so similarity is a dot product.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/ai/model_pack.hpp"
#include "corvane/ai/onnx.hpp"
#include "corvane/ai/unigram.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

class TextEmbedder {
  public:
    virtual ~TextEmbedder() = default;
    virtual const std::string& model_id() const = 0;
    virtual size_t dim() const = 0;
    virtual core::Result<std::vector<float>> embed_text(std::string_view text) = 0;
};

class ImageEmbedder {
  public:
    virtual ~ImageEmbedder() = default;
    virtual const std::string& model_id() const = 0;
    virtual size_t dim() const = 0;
    virtual core::Result<std::vector<float>> embed_image(const image::Image& image) = 0;
};

class OnnxTextEmbedder final : public TextEmbedder {
  public:
    static core::Result<std::shared_ptr<OnnxTextEmbedder>> load(const ModelPack& pack,
                                                                OnnxOptions options = {});
    const std::string& model_id() const override { return model_id_; }
    size_t dim() const override { return dim_; }
    core::Result<std::vector<float>> embed_text(std::string_view text) override;
    const UnigramTokenizer& tokenizer() const { return tokenizer_; }

  private:
    OnnxTextEmbedder(UnigramTokenizer t, std::string id, size_t dim, std::unique_ptr<OnnxModel> m)
        : tokenizer_(std::move(t)), model_id_(std::move(id)), dim_(dim), model_(std::move(m)) {}
    UnigramTokenizer tokenizer_;
    std::string model_id_;
    size_t dim_;
    std::mutex lock_;
    bool poisoned_ = false;  // set when a prediction ended in an unexpected failure
    std::unique_ptr<OnnxModel> model_;
};

class OnnxImageEmbedder final : public ImageEmbedder {
  public:
    static core::Result<std::shared_ptr<OnnxImageEmbedder>> load(const ModelPack& pack,
                                                                 OnnxOptions options = {});
    const std::string& model_id() const override { return model_id_; }
    size_t dim() const override { return dim_; }
    core::Result<std::vector<float>> embed_image(const image::Image& image) override;

  private:
    OnnxImageEmbedder(const Manifest& m, std::unique_ptr<OnnxModel> model)
        : model_id_(m.model_id),
          dim_(m.dim),
          image_size_(m.image_size),
          mean_(m.image_mean),
          std_(m.image_std),
          model_(std::move(model)) {}
    std::string model_id_;
    size_t dim_;
    uint32_t image_size_;
    std::array<float, 3> mean_;
    std::array<float, 3> std_;
    std::mutex lock_;
    bool poisoned_ = false;
    std::unique_ptr<OnnxModel> model_;
};

// The image tower's input: the picture stretched (not cropped) to size x size with Catmull-Rom,
// as 8-bit RGB, then (v / 255 - mean) / std per channel, all red values first, then green, blue.
core::Result<std::vector<float>> image_tensor(const image::Image& image, uint32_t size,
                                              const std::array<float, 3>& mean,
                                              const std::array<float, 3>& std);

// Divides by the length, summed in order in single precision; an all-zero vector stays as it is.
void normalize_unit(std::vector<float>& v);

// The k rows with the highest dot product, best first, ties by row; none for a query of another length.
std::vector<std::pair<size_t, float>> top_k(const core::db::EmbeddingMatrix& matrix,
                                            std::span<const float> query, size_t k);

}  // namespace corvane::ai
