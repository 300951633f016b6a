// The built-in bilingual tag taxonomy and the tagger that gives photos its tags: each tag's English
// prompts, embedded by the text tower, make one unit vector; a photo gets the tags whose vector is
// close enough to its image embedding (the tag's own threshold), a few per group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/ai/embedding.hpp"
#include "corvane/core/result.hpp"

namespace corvane::ai {

struct TagDef {
    std::string id;
    std::vector<std::string> prompts;
    std::vector<std::string> uk;  // the first is the display name, all are searchable
    std::vector<std::string> en;
    std::optional<float> min_cos;  // none: the tag is never given
};

struct TagGroup {
    std::string id;
    std::string uk;
    std::string en;
    uint32_t max = 0;
    bool needs_faces = false;
    std::vector<TagDef> tags;
};

struct Taxonomy {
    int32_t version = 0;
    std::vector<TagGroup> groups;
    uint64_t hash = 0;  // FNV-1a 64 of the exact JSON bytes

    static core::Result<Taxonomy> parse(std::string_view json_text);
    // Parsed once for the life of the process.
    static std::shared_ptr<const Taxonomy> bundled();
    size_t tag_count() const;
    // The first tag with the id, groups and tags in order.
    const TagDef* find(std::string_view tag_id) const;
};

std::string_view bundled_taxonomy_text();
uint64_t fnv1a64(std::string_view bytes);

class Tagger {
  public:
    static core::Result<std::shared_ptr<Tagger>> build(Taxonomy taxonomy,
                                                       const std::shared_ptr<TextEmbedder>& text,
                                                       const std::optional<std::filesystem::path>& cache_dir);
    // (tag id, cosine), group by group in taxonomy order.
    std::vector<std::pair<std::string, float>> tag(std::span<const float> embedding,
                                                   uint32_t face_count) const;
    std::vector<float> cosines(std::span<const float> embedding) const;
    const Taxonomy& taxonomy() const { return taxonomy_; }
    size_t dim() const { return dim_; }
    const std::vector<float>& vectors() const { return vectors_; }

    static std::string cache_name(const Taxonomy& taxonomy, const std::string& model_id);

  private:
    Tagger(Taxonomy t, std::vector<float> v, size_t dim)
        : taxonomy_(std::move(t)), vectors_(std::move(v)), dim_(dim) {}
    Taxonomy taxonomy_;
    std::vector<float> vectors_;
    size_t dim_;
};

}  // namespace corvane::ai
