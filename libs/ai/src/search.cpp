/*
 * Ranks photos for a text query in two ways, by indexed words and by embedding similarity, and
 * merges the two lists. A meaning query turns its text into a vector, scores it against the
 * embedding matrix of the scope and cuts the tail off by score. A word query first brings the
 * index up to date, then searches it. The query vectors and the last matrix are cached under
 * separate mutexes, held for lookup and store but not while a model or the database works.
 */
#include "corvane/ai/search.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/ai/embedding.hpp"
#include "corvane/ai/tagger.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/model/words.hpp"
#include "corvane/core/words.hpp"

namespace corvane::ai {

using core::Result;
using core::db::Connection;
using core::db::EmbeddingMatrix;
using core::db::EmbeddingRepository;
using core::db::SearchHit;
using core::db::SearchIndexRepository;

namespace {

constexpr int64_t kWordHitLimit = core::db::kSearchHitLimit;

// Roman numerals and fractions such as ½ count as well as decimal digits.
bool is_numeric(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Gives floats, NaN included, a strict integer order, which a sort needs and plain float
// comparison lacks. The bits of negative floats grow with magnitude, so the lower 31 are flipped:
// -0.0f becomes -1, just below +0.0f at 0.
int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FusedHit& hit) {
    auto fields = nlohmann::ordered_json::array();
    for (const auto field : hit.fields)
        fields.push_back(std::string(core::model::to_word(field)));
    out = nlohmann::ordered_json::object();
    out["assetId"] = hit.asset_id;
    out["score"] = hit.score;
    out["fields"] = std::move(fields);
    out["byMeaning"] = hit.by_meaning;
}

size_t count_alphanumeric(std::string_view text) {
    // Walking by g_utf8_next_char needs valid UTF-8, so the walk uses a repaired copy that g_free
    // must release. The replacement character put in for bad bytes is neither letter nor number.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    size_t n = 0;
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalpha(c) || is_numeric(c)) ++n;
    }
    g_free(valid);
    return n;
}

// Expects the best score first. A best of 0.30 gives 0.25; a best of 0.06 would give 0.01, so the
// floor of 0.03 applies, as it does for an empty list or a NaN.
float meaning_cutoff(const std::vector<std::pair<size_t, float>>& ranked) {
    if (ranked.empty() || std::isnan(ranked.front().second)) return 0.03f;
    return std::max(ranked.front().second - 0.05f, 0.03f);
}

bool SearchEngine::has_meaning() {
    return models_ && models_->get() != nullptr;
}

Result<std::vector<std::string>> SearchEngine::scope_ids(const Scope& scope) {
    return db_->with_read([&](Connection& conn) { return SearchIndexRepository::assets_in(conn, scope); });
}

Result<std::shared_ptr<const std::vector<float>>> SearchEngine::query_vector(TextEmbedder& text,
                                                                             const std::string& normal) {
    // The zero byte keeps model id and text apart, so no two different pairs join into one key by
    // shifting letters between them.
    std::string key = text.model_id();
    key.push_back('\0');
    key += normal;
    {
        std::lock_guard guard(query_lock_);
        for (const auto& [k, v] : query_cache_)
            if (k == key) return v;
    }
    // Runs unlocked, so two threads missing the same key may both embed it. Both entries hold the
    // same query, and the lookup takes the newer.
    CV_ASSIGN(auto embedded, text.embed_text(normal));
    ++query_embeds_;
    auto vector = std::make_shared<const std::vector<float>>(std::move(embedded));
    std::lock_guard guard(query_lock_);
    query_cache_.emplace_front(std::move(key), vector);
    // Eviction goes by insertion age: a hit does not move its entry to the front.
    while (query_cache_.size() > kQueryCacheSize)
        query_cache_.pop_back();
    return vector;
}

Result<std::shared_ptr<const EmbeddingMatrix>> SearchEngine::matrix(const std::vector<std::string>& ids,
                                                                    const std::string& model_id) {
    // Read before the load on purpose: if the generation moves in between, the matrix is filed
    // under the older number and the next call loads again.
    CV_ASSIGN(const auto generation,
              db_->with_read([](Connection& conn) { return EmbeddingRepository::generation(conn); }));
    {
        std::lock_guard guard(scope_lock_);
        if (scope_cache_ && scope_cache_->generation == generation && scope_cache_->model_id == model_id &&
            scope_cache_->ids == ids)
            return scope_cache_->matrix;
    }
    CV_ASSIGN(auto loaded, db_->with_read([&](Connection& conn) {
        return EmbeddingRepository::load_ids(conn, model_id, ids);
    }));
    ++matrix_loads_;
    auto shared = std::make_shared<const EmbeddingMatrix>(std::move(loaded));
    std::lock_guard guard(scope_lock_);
    // One scope is kept at a time. Callers still using the replaced matrix keep it alive through
    // their shared pointer.
    scope_cache_ = CachedScope{ids, generation, model_id, shared};
    return shared;
}

Result<std::optional<SemanticResult>> SearchEngine::semantic(std::string_view query, const Scope& scope) {
    // No value means that meaning search did not run, unlike a result with no hits. "a 1!" has two
    // countable characters and stops here.
    if (count_alphanumeric(query) < 3) return std::optional<SemanticResult>();
    auto models = models_ ? models_->get() : nullptr;
    if (!models) return std::optional<SemanticResult>();
    const auto normal = core::words::meaning_text(query);
    CV_ASSIGN(auto vector, query_vector(*models->text, normal));
    CV_ASSIGN(auto ids, scope_ids(scope));
    CV_ASSIGN(const auto total, db_->with_read([&](Connection& conn) {
        return SearchIndexRepository::photo_count(conn, scope);
    }));
    CV_ASSIGN(auto m, matrix(ids, models->image->model_id()));
    // Every row is ranked, so the cutoff alone decides how many hits remain.
    const auto ranked = top_k(*m, *vector, m->rows());
    const float cutoff = meaning_cutoff(ranked);
    SemanticResult result;
    for (const auto& [row, score] : ranked) {
        // The negated test also stops at a NaN score, which a plain less-than would let through.
        if (!(score >= cutoff)) break;
        result.hits.push_back(SemanticHit{m->ids[row], score});
    }
    result.embedded = m->rows();
    result.total = total;
    return std::optional<SemanticResult>(std::move(result));
}

Result<std::vector<SearchHit>> SearchEngine::lexical(std::string_view query, const Scope& scope) {
    CV_ASSIGN(const auto dirty,
              db_->with_read([](Connection& conn) { return SearchIndexRepository::dirty_count(conn); }));
    // A failed reindex fails the query instead of answering from old words.
    if (dirty > 0) CV_TRY(reindex_dirty(*db_));
    return db_->with_read([&](Connection& conn) {
        return scope ? SearchIndexRepository::search_in_folder(conn, query, *scope, kWordHitLimit)
                     : SearchIndexRepository::search(conn, query, std::nullopt, kWordHitLimit);
    });
}

std::vector<FusedHit> fuse(const std::vector<SearchHit>& words, const std::vector<SemanticHit>* meaning) {
    std::vector<FusedHit> out;
    // Rank 0 scores 1/61. A photo third in both lists gets 2/63, about 0.032, and beats one that
    // is first in a single list with about 0.016.
    auto rr = [](size_t rank) { return 1.0f / (static_cast<float>(rank + 60) + 1.0f); };
    std::unordered_map<std::string_view, size_t> place;  // asset id -> index in out
    out.reserve(words.size() + (meaning ? meaning->size() : 0));
    for (size_t r = 0; r < words.size(); ++r) {
        // A repeated id keeps its first, best rank.
        if (place.emplace(words[r].asset_id, out.size()).second)
            out.push_back(FusedHit{words[r].asset_id, rr(r), words[r].fields, false});
    }
    if (meaning) {
        for (size_t r = 0; r < meaning->size(); ++r) {
            const auto& id = (*meaning)[r].asset_id;
            const auto [it, added] = place.emplace(id, out.size());
            if (added) {
                out.push_back(FusedHit{id, rr(r), {}, true});
            } else {
                out[it->second].score += rr(r);
                out[it->second].by_meaning = true;
            }
        }
    }
    // Equal scores are common, such as the first hit of each list, so the id settles the order and
    // repeated queries list photos alike.
    std::stable_sort(out.begin(), out.end(), [](const FusedHit& a, const FusedHit& b) {
        const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        return a.asset_id < b.asset_id;
    });
    return out;
}

std::vector<std::string> tag_words(std::string_view tag_id) {
    const auto* tag = Taxonomy::bundled()->find(tag_id);
    if (!tag) return {};
    std::vector<std::string> words = tag->uk;
    words.insert(words.end(), tag->en.begin(), tag->en.end());
    return words;
}

// Works in batches, each in its own transaction, so an error keeps the batches before it. The loop
// ends only on an empty read, so reindex must clear the dirty mark of its photo.
Result<uint64_t> reindex_dirty(core::db::Database& db) {
    const core::db::TagWords words = [](const std::string& id) { return tag_words(id); };
    uint64_t done = 0;
    for (;;) {
        CV_ASSIGN(const auto batch, db.with_read([](Connection& conn) {
            return SearchIndexRepository::dirty(conn, core::db::kReindexBatch);
        }));
        if (batch.empty()) return done;
        CV_TRY(db.with_conn([&](Connection& conn) {
            return core::db::transaction(conn, [&]() -> core::Status {
                for (const auto& id : batch)
                    CV_TRY(SearchIndexRepository::reindex(conn, id, words));
                return {};
            });
        }));
        done += batch.size();
    }
}

}  // namespace corvane::ai
