// Search by words and by meaning over the catalogue. Words run on the catalogue's full-text index;
// meaning ranks the stored image embeddings of the scope against the query's text embedding; the
// two lists are merged by reciprocal-rank fusion. The engine keeps the last scope's embedding
// matrix and the most recent query vectors.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/ai/search_models.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/repository/search_index_repository.hpp"
#include "corvane/core/result.hpp"

namespace corvane::ai {

using Scope = std::optional<std::filesystem::path>;

struct SemanticHit {
    std::string asset_id;
    float score = 0.0f;
};

struct SemanticResult {
    std::vector<SemanticHit> hits;
    uint64_t embedded = 0;
    uint64_t total = 0;
};

struct FusedHit {
    std::string asset_id;
    float score = 0.0f;
    std::vector<core::db::SearchField> fields;
    bool by_meaning = false;
};

// {"assetId", "score", "fields", "byMeaning"}
void to_json(nlohmann::ordered_json& out, const FusedHit& hit);

inline constexpr size_t kQueryCacheSize = 64;

class SearchEngine {
  public:
    SearchEngine(std::shared_ptr<core::db::Database> db, std::shared_ptr<LazySearchModels> models)
        : db_(std::move(db)), models_(std::move(models)) {}

    bool has_meaning();
    // None: too short a query (fewer than 3 letters or digits) or no models.
    core::Result<std::optional<SemanticResult>> semantic(std::string_view query, const Scope& scope);
    core::Result<std::vector<core::db::SearchHit>> lexical(std::string_view query, const Scope& scope);

    core::Result<std::shared_ptr<const core::db::EmbeddingMatrix>> matrix(const std::vector<std::string>& ids,
                                                                          const std::string& model_id);
    core::Result<std::vector<std::string>> scope_ids(const Scope& scope);
    // The query vector, from the cache when the same model and normalised words were embedded lately.
    core::Result<std::shared_ptr<const std::vector<float>>> query_vector(TextEmbedder& text,
                                                                         const std::string& normal);

    // How many times the matrix and query vectors were computed rather than reused (for tests and the bench).
    uint64_t matrix_loads() const { return matrix_loads_; }
    uint64_t query_embeds() const { return query_embeds_; }

  private:
    struct CachedScope {
        std::vector<std::string> ids;
        std::pair<int64_t, int64_t> generation;
        std::string model_id;
        std::shared_ptr<const core::db::EmbeddingMatrix> matrix;
    };
    std::shared_ptr<core::db::Database> db_;
    std::shared_ptr<LazySearchModels> models_;
    std::mutex scope_lock_;
    std::optional<CachedScope> scope_cache_;
    std::mutex query_lock_;
    std::deque<std::pair<std::string, std::shared_ptr<const std::vector<float>>>> query_cache_;
    std::atomic<uint64_t> matrix_loads_{0};
    std::atomic<uint64_t> query_embeds_{0};
};

// Letters and digits of the query (Unicode alphabetic or numeric).
size_t count_alphanumeric(std::string_view text);
// The lowest score a meaning hit may have: 0.05 below the best, never under 0.03.
float meaning_cutoff(const std::vector<std::pair<size_t, float>>& ranked);

std::vector<FusedHit> fuse(const std::vector<core::db::SearchHit>& words,
                           const std::vector<SemanticHit>* meaning);

// Brings the word index up to date for photos marked dirty, 500 per transaction; gives the count.
core::Result<uint64_t> reindex_dirty(core::db::Database& db);
// The words the index gives a tag: its Ukrainian names, then its English ones; none for an unknown id.
std::vector<std::string> tag_words(std::string_view tag_id);

}  // namespace corvane::ai
