/*
 * Stores one embedding vector per asset as packed 16-bit floats and turns stored rows back into
 * float matrices that can be scored against a query. Saving checks and packs a vector; both
 * loaders read rows of one model, pass them through the same acceptance test and append the
 * survivors to one flat array, with the ids in matching order. The scoring function at the end
 * walks that array row by row and needs no database. Every save also raises the newest creation
 * time in the table, so a caller who keeps a loaded matrix can compare generations to learn that
 * it has gone stale.
 */
#include "corvane/core/db/repository/embedding_repository.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <unordered_map>

#include <fp16/fp16.h>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// Each id takes one bound parameter and the model id one more, so a full chunk binds 501, below
// SQLite's smallest default limit of 999. A request for 1200 ids runs as chunks of 500, 500 and
// 200.
constexpr size_t kIdChunk = 500;

// A stored row is usable only when its blob holds exactly `dim` halves and, once the matrix has a
// width (`width` > 0), `dim` equals it; the first usable row sets the width. A zero width is
// refused: one empty row first in order would otherwise fix the width at 0 and push every real row
// out of the matrix.
bool accept(size_t& width, int64_t dim, std::span<const uint8_t> blob) {
    // The sign test comes first because the cast would turn a negative dim into a huge unsigned
    // number. Odd sizes are refused apart because the division hides the spare byte: 1024 and 1025
    // bytes both halve to 512, and only the first matches a dim of 512 exactly.
    if (dim <= 0 || blob.size() % 2 != 0 || static_cast<uint64_t>(dim) != blob.size() / 2) return false;
    if (width == 0) {
        width = static_cast<size_t>(dim);
        return true;
    }
    return static_cast<size_t>(dim) == width;
}

// The span borrows the vector's memory, so the blob has to stay alive and unresized while the span
// is in use.
std::span<const uint8_t> as_bytes(const std::vector<uint8_t>& blob) {
    return {blob.data(), blob.size()};
}

}  // namespace

// Rounds to the nearest half, which keeps 11 significant bits: 0.1 comes back as about 0.09998.
// Magnitudes of 65520 and more become infinity.
uint16_t float_to_half(float value) {
    return fp16_ieee_from_fp32_value(value);
}
float half_to_float(uint16_t bits) {
    return fp16_ieee_to_fp32_value(bits);
}

// Writes the low byte first whatever the machine's own byte order, so the stored blob is portable.
// 1.0 is the half 0x3C00 and is stored as 00 3C. unpack_halves_into relies on this order.
std::vector<uint8_t> pack_halves(std::span<const float> values) {
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t h = float_to_half(values[i]);
        out[2 * i] = static_cast<uint8_t>(h & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
    return out;
}

// Appends to `out` instead of replacing it, so load_scope can grow one matrix row by row without a
// temporary vector per row. A spare last byte is ignored.
void unpack_halves_into(std::span<const uint8_t> bytes, std::vector<float>& out) {
    const size_t n = bytes.size() / 2;
    const size_t base = out.size();
    out.resize(base + n);
    // Taken after the resize, which may move the storage and leave an earlier pointer dangling.
    float* dst = out.data() + base;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = half_to_float(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
}

std::vector<float> unpack_halves(std::span<const uint8_t> bytes) {
    std::vector<float> out;
    unpack_halves_into(bytes, out);
    return out;
}

Status EmbeddingRepository::save(Connection& conn, const std::string& asset_id, const std::string& model_id,
                                 std::span<const float> vector) {
    // all_of is true for an empty range, so emptiness needs its own test below. One NaN or
    // infinity in a stored row would spoil the score computed from that row.
    const bool finite = std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); });
    if (vector.empty() || !finite) {
        return AppError::make(AppErrorCode::InternalError,
                              "Embedding of " + asset_id + " is empty or not finite");
    }
    const auto blob = pack_halves(vector);
    // The conflict key is the asset alone, so saving under another model replaces the former
    // model's vector. For the time, with a newest stored value of 1000, a clock at 990 gives 1001
    // and a clock at 1500 gives 1500. Insert and update both leave tags_version at 0.
    CV_ASSIGN(auto stmt,
              conn.prepare("INSERT INTO asset_embeddings (asset_id, model_id, dim, vector, created_at, "
                           "tags_version) VALUES (?1, ?2, ?3, ?4, "
                           // Strictly later than every stored vector, even within one millisecond or
                           // after the clock went back, so that each save changes the generation.
                           "MAX(?5, COALESCE((SELECT MAX(created_at) FROM asset_embeddings), 0) + 1), 0) "
                           "ON CONFLICT(asset_id) DO UPDATE SET model_id = excluded.model_id, "
                           "dim = excluded.dim, vector = excluded.vector, "
                           "created_at = excluded.created_at, tags_version = 0"));
    // dim counts floats while the blob holds two bytes for each; accept checks this relation when
    // the row is read back.
    stmt.bind(1, asset_id)
        .bind(2, model_id)
        .bind(3, static_cast<int64_t>(vector.size()))
        .bind_blob(4, blob.data(), blob.size())
        .bind(5, now_ms());
    return stmt.run();
}

// An asset without an embedding and an asset whose embedding belongs to another model both give an
// empty optional; only database failures are errors.
Result<std::optional<std::vector<float>>> EmbeddingRepository::get(Connection& conn,
                                                                   const std::string& asset_id,
                                                                   const std::string& model_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT vector FROM asset_embeddings WHERE asset_id = ?1 AND model_id = ?2"));
    stmt.bind(1, asset_id).bind(2, model_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::vector<float>>();
    auto row = stmt.row();
    const auto blob = row.blob(0);
    // The column reads hand back plain values, so their failures are asked for here, once, before
    // the blob is used.
    CV_TRY(row.status());
    return std::optional<std::vector<float>>(unpack_halves(as_bytes(blob)));
}

// Covers the embeddings of all models. Replacing a vector keeps the count but raises the time,
// while deleting an older row keeps the time but lowers the count. With three rows and a newest
// time of 1000, saving one of them again turns (3, 1000) into (3, 1001) or later. An empty table
// gives (0, 0), since COALESCE replaces the NULL that MAX returns.
Result<std::pair<int64_t, int64_t>> EmbeddingRepository::generation(Connection& conn) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT COUNT(*), COALESCE(MAX(created_at), 0) FROM asset_embeddings"));
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::pair<int64_t, int64_t>(0, 0);
    auto row = stmt.row();
    const auto count = row.i64(0);
    const auto newest = row.i64(1);
    CV_TRY(row.status());
    return std::pair(count, newest);
}

// Without a session the whole model is loaded. The order by asset id makes the row order
// repeatable and also settles which row fixes the width: with dims 512, 768 and 512 in that order,
// the second row is left out.
Result<EmbeddingMatrix> EmbeddingRepository::load_scope(Connection& conn, const std::string& model_id,
                                                        const std::optional<std::string>& session_id) {
    const char* sql =
        session_id
            ? "SELECT asset_id, dim, vector FROM asset_embeddings WHERE model_id = ?1 AND asset_id IN "
              "(SELECT asset_id FROM session_assets WHERE session_id = ?2) ORDER BY asset_id"
            : "SELECT asset_id, dim, vector FROM asset_embeddings WHERE model_id = ?1 ORDER BY asset_id";
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, model_id);
    // The second parameter exists only in the session form of the query.
    if (session_id) stmt.bind(2, *session_id);

    EmbeddingMatrix matrix;
    matrix.model_id = model_id;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) break;
        auto row = stmt.row();
        auto id = row.text(0);
        const auto dim = row.i64(1);
        const auto blob = row.blob(2);
        CV_TRY(row.status());
        // Runs before anything is appended, so a refused row leaves neither an id nor values
        // behind. That keeps ids[r] matched to the floats from values[r * dim] on.
        if (!accept(matrix.dim, dim, as_bytes(blob))) continue;
        matrix.ids.push_back(std::move(id));
        unpack_halves_into(as_bytes(blob), matrix.values);
    }
    return matrix;
}

// Rows follow the order of `asset_ids`, not the database's. The chunks first fill a map, then the
// request is walked in order. Ids without a usable row are dropped, and a repeated id gives one
// row at its first place: b, a, b yields b, a.
Result<EmbeddingMatrix> EmbeddingRepository::load_ids(Connection& conn, const std::string& model_id,
                                                      const std::vector<std::string>& asset_ids) {
    EmbeddingMatrix matrix;
    matrix.model_id = model_id;
    if (asset_ids.empty()) return matrix;

    size_t width = 0;  // carries over from chunk to chunk
    std::unordered_map<std::string, std::vector<float>> found;
    found.reserve(asset_ids.size());
    for (size_t start = 0; start < asset_ids.size(); start += kIdChunk) {
        const size_t count = std::min(kIdChunk, asset_ids.size() - start);
        // "+model_id" keeps SQLite off the model index: with it the planner scans every vector of the
        // model once per chunk instead of looking up the chunk's ids by primary key.
        CV_ASSIGN(auto stmt,
                  conn.prepare("SELECT asset_id, dim, vector FROM asset_embeddings WHERE +model_id = ? "
                               "AND asset_id IN (" +
                               placeholders(count) + ")"));
        stmt.bind(1, model_id);
        // Parameter 1 is the model, so the chunk's first id goes to parameter 2.
        for (size_t i = 0; i < count; ++i)
            stmt.bind(static_cast<int>(i + 2), asset_ids[start + i]);
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) break;
            auto row = stmt.row();
            auto id = row.text(0);
            const auto dim = row.i64(1);
            const auto blob = row.blob(2);
            CV_TRY(row.status());
            if (!accept(width, dim, as_bytes(blob))) continue;
            found.insert_or_assign(std::move(id), unpack_halves(as_bytes(blob)));
        }
    }

    // Stays 0 when no row was usable, which leaves a matrix with no rows.
    matrix.dim = width;
    matrix.values.reserve(found.size() * matrix.dim);
    for (const auto& id : asset_ids) {
        auto it = found.find(id);
        if (it == found.end()) continue;
        matrix.ids.push_back(id);
        matrix.values.insert(matrix.values.end(), it->second.begin(), it->second.end());
        // Erasing the entry is what makes a later repeat of the same id find nothing.
        found.erase(it);
    }
    return matrix;
}

// An asset embedded only under another model is still listed, because the last condition looks for
// this model's row. Oldest assets come first, and the id settles equal times.
Result<std::vector<std::string>> EmbeddingRepository::photos_without(
    Connection& conn, const std::string& model_id, const std::optional<std::string>& session_id) {
    std::string sql =
        "SELECT a.id FROM assets a JOIN asset_ai_analysis ai ON ai.asset_id = a.id "
        "WHERE ai.status = 'completed' AND a.status != 'missing' "
        "AND EXISTS (SELECT 1 FROM asset_files f WHERE f.asset_id = a.id AND f.file_role != 'video') "
        "AND NOT EXISTS (SELECT 1 FROM asset_embeddings e WHERE e.asset_id = a.id AND e.model_id = ?1)";
    if (session_id) sql += " AND a.id IN (SELECT asset_id FROM session_assets WHERE session_id = ?2)";
    sql += " ORDER BY a.created_at, a.id";
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, model_id);
    if (session_id) stmt.bind(2, *session_id);
    std::vector<std::string> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) break;
        auto row = stmt.row();
        auto id = row.text(0);
        CV_TRY(row.status());
        out.push_back(std::move(id));
    }
    return out;
}

// Ranking streams the whole matrix once per query, so it is bound by memory bandwidth as long as the
// arithmetic keeps up. Thirty-two independent partial sums (four AVX2 registers, eight SSE2 ones)
// let the compiler use full vector registers without reassociating a single sum (which it may not
// do for floats); the clones add an AVX2 body chosen at load time on machines that have it.
__attribute__((target_clones("avx2", "default"))) static void dot_rows(const float* rows, size_t count,
                                                                       size_t dim, const float* query,
                                                                       float* out) {
    constexpr size_t kLanes = 32;
    // The largest multiple of 32 within dim: for 100 it is 96, and the last 4 products go through
    // the plain loop. Below 32 it is 0 and the plain loop does everything.
    const size_t body = dim - dim % kLanes;
    for (size_t r = 0; r < count; ++r) {
        const float* row = rows + r * dim;
        float acc[kLanes] = {};
        for (size_t i = 0; i < body; i += kLanes) {
            for (size_t j = 0; j < kLanes; ++j)
                acc[j] += row[i + j] * query[i + j];
        }
        float sum = 0.0f;
        for (size_t i = body; i < dim; ++i)
            sum += row[i] * query[i];
        for (size_t j = 0; j < kLanes; ++j)
            sum += acc[j];
        out[r] = sum;
    }
}

// Gives plain dot products, which equal cosine similarity only when both sides have unit length.
// The sizes are checked by assert alone, so in builds without asserts the caller must guarantee
// one query value per column and one score slot per row.
void dot_products(const EmbeddingMatrix& matrix, std::span<const float> query, std::span<float> scores) {
    assert(query.size() == matrix.dim && scores.size() == matrix.rows());
    if (matrix.dim == 0) {
        std::fill(scores.begin(), scores.end(), 0.0f);
        return;
    }
    dot_rows(matrix.values.data(), matrix.rows(), matrix.dim, query.data(), scores.data());
}

}  // namespace corvane::core::db
