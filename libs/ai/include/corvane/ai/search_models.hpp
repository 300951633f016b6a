// The image tower, text tower and tagger of the installed pack, and the one shared slot through
// which the application reaches them: loaded on first use, exactly once; a failure is remembered
// as "search by meaning is off" until a reload names a new pack.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/ai/embedding.hpp"
#include "corvane/ai/tagger.hpp"
#include "corvane/core/result.hpp"

namespace corvane::ai {

struct SearchModels {
    std::shared_ptr<ImageEmbedder> image;
    std::shared_ptr<TextEmbedder> text;
    std::shared_ptr<Tagger> tagger;

    static core::Result<std::shared_ptr<const SearchModels>> load(const std::filesystem::path& dir,
                                                                  OnnxOptions options = {});
    static core::Result<std::shared_ptr<const SearchModels>> from_parts(std::shared_ptr<ImageEmbedder> image,
                                                                        std::shared_ptr<TextEmbedder> text,
                                                                        std::shared_ptr<Tagger> tagger);
};

class LazySearchModels {
  public:
    explicit LazySearchModels(std::optional<std::filesystem::path> dir, OnnxOptions options = {})
        : dir_(std::move(dir)), options_(options) {}

    // The loaded models, or none when search by meaning is off; never fails.
    std::shared_ptr<const SearchModels> get();
    std::optional<std::filesystem::path> dir();
    // The next get loads this folder; holders of the old models keep them.
    void reload(std::filesystem::path dir);

  private:
    std::mutex lock_;
    bool tried_ = false;
    std::shared_ptr<const SearchModels> models_;
    std::optional<std::filesystem::path> dir_;
    OnnxOptions options_;
};

}  // namespace corvane::ai
