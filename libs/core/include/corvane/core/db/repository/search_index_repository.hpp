// The word index of the catalogue: one full-text row per photo (file names with camera and lens,
// tag words, people's names, recognised text), kept current through the re-index queue that the
// catalogue's triggers fill, and the words search over it. Stateless; every operation runs on the
// connection the caller holds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/words.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// The four texts of one photo's index row, in column order.
struct SearchDoc {
    std::string name;
    std::string tags;
    std::string people;
    std::string text;

    bool operator==(const SearchDoc&) const = default;
};

// The index column a hit matched in, in column order.
enum class SearchField { Name, Tag, Person, Text };

struct SearchHit {
    std::string asset_id;
    // bm25 negated: larger is better.
    double score = 0.0;
    // Columns holding at least one matched term, in column order, each once.
    std::vector<SearchField> fields;

    bool operator==(const SearchHit&) const = default;
};

// The words of a tag id; the search service gives the tag's names from the taxonomy.
using TagWords = std::function<std::vector<std::string>(const std::string& tag_id)>;

// The most hits the search service asks for.
inline constexpr int64_t kSearchHitLimit = 5000;
// The most queued ids the indexer takes per transaction.
inline constexpr uint32_t kReindexBatch = 500;

struct SearchIndexRepository {
    // The photo's row texts, or none when the photo does not exist.
    static Result<std::optional<SearchDoc>> library_doc(Connection& conn, const std::string& asset_id,
                                                        const TagWords& tag_words);
    // The photo's stable integer key, created when missing.
    static Result<int64_t> key(Connection& conn, const std::string& asset_id);
    // Replaces the photo's row with the folded texts of doc.
    static Status put(Connection& conn, const std::string& asset_id, const SearchDoc& doc);
    // Rebuilds the photo's row, or removes its key (and so its row) when the photo is gone.
    static Status refresh(Connection& conn, const std::string& asset_id, const TagWords& tag_words);
    // refresh, then takes the photo off the queue; only inside the caller's write transaction, so a
    // failure anywhere in a batch leaves the whole batch queued.
    static Status reindex(Connection& conn, const std::string& asset_id, const TagWords& tag_words);

    static Result<std::vector<std::string>> dirty(Connection& conn, uint32_t limit);
    static Result<uint64_t> dirty_count(Connection& conn);

    // Best first. A query without a usable word gives no hits and reads nothing.
    static Result<std::vector<SearchHit>> search(Connection& conn, std::string_view query,
                                                 const std::optional<std::string>& session_id, int64_t limit);
    // The best hits among the photos with any file under the folder (assets_in's photos): the folder
    // narrows the hits before the limit takes the best of them.
    static Result<std::vector<SearchHit>> search_in_folder(Connection& conn, std::string_view query,
                                                           const std::filesystem::path& folder,
                                                           int64_t limit);

    // Photos with a RAW or raster file, under the folder when one is given.
    static Result<uint64_t> photo_count(Connection& conn, const std::optional<std::filesystem::path>& folder);
    // Ids of the assets with any file under the folder, or of every asset; ascending.
    static Result<std::vector<std::string>> assets_in(Connection& conn,
                                                      const std::optional<std::filesystem::path>& folder);
};

// The FTS5 expression for search-box text: every query term (words.hpp) becomes a quoted prefix
// phrase, all of which must match. Input never reaches FTS5 as
// syntax. None when no word is left.
std::optional<std::string> match_query(std::string_view text);

// {"assetId":…,"score":…,"fields":[…]}
void to_json(nlohmann::ordered_json& out, const SearchHit& hit);

}  // namespace corvane::core::db

namespace corvane::core::model {

template <>
struct WordsOf<db::SearchField> {
    static constexpr std::array<std::string_view, 4> words = {"name", "tag", "person", "text"};
};

}  // namespace corvane::core::model
