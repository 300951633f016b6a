// Image embeddings of photos: one vector per photo, stored as little-endian half floats with the
// model that made it, loaded as one flat float matrix for ranking by dot product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// The vectors of one model, row after row; `ids[i]` names the photo of row i.
struct EmbeddingMatrix {
    std::string model_id;
    std::vector<std::string> ids;
    std::vector<float> values;
    size_t dim = 0;  // 0 when no row was loaded

    size_t rows() const { return ids.size(); }
    // Row i must exist; asking for one past the end is a programming error.
    std::span<const float> row(size_t i) const {
        return std::span<const float>(values).subspan(i * dim, dim);
    }
};

struct EmbeddingRepository {
    // Inserts or replaces the photo's vector; a new vector always needs tagging again, so the tag
    // version goes back to 0. Refuses an empty or non-finite vector without writing.
    static Status save(Connection& conn, const std::string& asset_id, const std::string& model_id,
                       std::span<const float> vector);
    static Result<std::optional<std::vector<float>>> get(Connection& conn, const std::string& asset_id,
                                                         const std::string& model_id);
    // (number of rows, newest created_at or 0): compared with an earlier pair to tell a cached
    // matrix is stale.
    static Result<std::pair<int64_t, int64_t>> generation(Connection& conn);
    // Every vector of the model, or of the shoot's photos, ordered by asset id.
    static Result<EmbeddingMatrix> load_scope(Connection& conn, const std::string& model_id,
                                              const std::optional<std::string>& session_id);
    // The vectors of the given photos in the order given; photos without a usable vector are left
    // out and a repeated id is used once, at its first place.
    static Result<EmbeddingMatrix> load_ids(Connection& conn, const std::string& model_id,
                                            const std::vector<std::string>& asset_ids);
    // Analysed, present photos with a picture file that still lack a vector of the model, oldest first.
    static Result<std::vector<std::string>> photos_without(Connection& conn, const std::string& model_id,
                                                           const std::optional<std::string>& session_id);
};

// IEEE binary16 conversions: round to nearest, ties to even; overflow gives infinity, underflow a
// signed zero, subnormals stay subnormal. Widening is exact.
uint16_t float_to_half(float value);
float half_to_float(uint16_t bits);
// The stored blob: two bytes per element, little-endian, no header.
std::vector<uint8_t> pack_halves(std::span<const float> values);
// Decodes floor(size / 2) halves; a trailing odd byte is ignored.
std::vector<float> unpack_halves(std::span<const uint8_t> bytes);
// Appends the decoded halves to `out` (the loaders' hot path).
void unpack_halves_into(std::span<const uint8_t> bytes, std::vector<float>& out);

// scores[r] = dot(row r, query) for every row; query and scores must hold dim and rows() values.
void dot_products(const EmbeddingMatrix& matrix, std::span<const float> query, std::span<float> scores);

}  // namespace corvane::core::db
