#include "corvane/core/db/repository/search_index_repository.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/words.hpp"

namespace corvane::core::db {

namespace {

using model::AssetFile;
using model::AssetMetadata;
using model::FileRole;

// ---- Reading a photo -------------------------------------------------------------------------------
// These read the same columns with the same checks as the asset repository's get_asset and
// get_metadata, so a row those cannot read fails the index build as well, and the photo stays queued.

constexpr std::string_view kAssetSql =
    "SELECT id, created_at, imported_at, rating, selection_state, color_label, aspect_ratio, status "
    "FROM assets WHERE id = ?1";
constexpr std::string_view kFilesSql =
    "SELECT id, asset_id, file_role, file_path, file_size, file_hash, width, height, orientation, "
    "modified_at "
    "FROM asset_files WHERE asset_id = ?1 ORDER BY file_role";
constexpr std::string_view kMetadataSql =
    "SELECT asset_id, camera_make, camera_model, lens, iso, shutter_speed, aperture, focal_length, "
    "capture_date "
    "FROM asset_metadata WHERE asset_id = ?1";
constexpr std::string_view kTagIdsSql = "SELECT tag_id FROM asset_tags WHERE asset_id = ?1";
constexpr std::string_view kPeopleSql =
    "SELECT DISTINCT p.label FROM face_prints AS f JOIN persons AS p ON p.id = f.person_id "
    "WHERE f.asset_id = ?1 AND p.label IS NOT NULL AND trim(p.label) <> '' "
    "ORDER BY p.label COLLATE BINARY";
constexpr std::string_view kPhotoTextSql = "SELECT photo_text FROM asset_ai_analysis WHERE asset_id = ?1";

Result<bool> asset_exists(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(kAssetSql));
    stmt->bind(1, asset_id);
    CV_ASSIGN(const bool found, stmt->step());
    if (!found) return false;
    Row row = stmt->row();
    (void)row.text(0);
    (void)row.i64(1);
    (void)row.i64(2);
    (void)row.u8(3);
    (void)row.text(4);
    (void)row.text(5);
    (void)row.f32(6);
    (void)row.text(7);
    CV_TRY(row.status());
    return true;
}

Result<std::vector<AssetFile>> read_files(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(kFilesSql));
    stmt->bind(1, asset_id);
    std::vector<AssetFile> files;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) break;
        Row row = stmt->row();
        AssetFile file;
        file.id = row.text(0);
        file.asset_id = row.text(1);
        file.file_role = model::from_word_or(row.text(2), FileRole::Raster);
        file.file_path = row.text(3);
        file.file_size = row.i64(4);
        file.file_hash = row.opt_text(5);
        file.width = row.u32(6);
        file.height = row.u32(7);
        file.orientation = row.u32(8);
        file.modified_at = row.i64(9);
        CV_TRY(row.status());
        files.push_back(std::move(file));
    }
    return files;
}

Result<std::optional<AssetMetadata>> read_metadata(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(kMetadataSql));
    stmt->bind(1, asset_id);
    CV_ASSIGN(const bool found, stmt->step());
    if (!found) return std::optional<AssetMetadata>();
    Row row = stmt->row();
    AssetMetadata meta;
    meta.asset_id = row.text(0);
    meta.camera_make = row.opt_text(1);
    meta.camera_model = row.opt_text(2);
    meta.lens = row.opt_text(3);
    meta.iso = row.opt_u32(4);
    meta.shutter_speed = row.opt_text(5);
    meta.aperture = row.opt_text(6);
    meta.focal_length = row.opt_text(7);
    meta.capture_date = row.opt_i64(8);
    CV_TRY(row.status());
    return std::optional<AssetMetadata>(std::move(meta));
}

// The last component of a stored path, as a path library counts components: trailing separators
// and "." components are skipped, and a path ending in ".." or made of separators alone has none.
std::optional<std::string_view> last_component(std::string_view path) {
    while (true) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return last;
    }
}

void append_word(std::string& out, std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
}

Result<std::string> name_text(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(const auto files, read_files(conn, asset_id));
    std::string out;
    for (const auto& file : files) {
        if (file.file_role == FileRole::Sidecar) continue;
        if (const auto name = last_component(file.file_path)) append_word(out, text::sanitize_utf8(*name));
    }
    CV_ASSIGN(const auto meta, read_metadata(conn, asset_id));
    if (meta) {
        if (const auto camera = meta->camera_label()) append_word(out, *camera);
        if (meta->lens && !text::trim(*meta->lens).empty()) append_word(out, *meta->lens);
    }
    return out;
}

Result<std::string> tags_text(Connection& conn, const std::string& asset_id, const TagWords& tag_words) {
    std::vector<std::string> tag_ids;
    {
        CV_ASSIGN(auto stmt, conn.prepare_cached(kTagIdsSql));
        stmt->bind(1, asset_id);
        while (true) {
            CV_ASSIGN(const bool more, stmt->step());
            if (!more) break;
            Row row = stmt->row();
            auto tag_id = row.text(0);
            CV_TRY(row.status());
            tag_ids.push_back(std::move(tag_id));
        }
    }
    // The tag words are asked for only after the statement is done, so the caller's function may
    // itself read the catalogue.
    std::string out;
    for (const auto& tag_id : tag_ids) {
        if (!tag_words) break;
        for (const auto& word : tag_words(tag_id))
            append_word(out, word);
    }
    return out;
}

Result<std::string> people_text(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(kPeopleSql));
    stmt->bind(1, asset_id);
    std::string out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) break;
        Row row = stmt->row();
        auto label = row.text(0);
        CV_TRY(row.status());
        append_word(out, label);
    }
    return out;
}

Result<std::string> photo_text(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(kPhotoTextSql));
    stmt->bind(1, asset_id);
    CV_ASSIGN(const bool found, stmt->step());
    if (!found) return std::string();
    Row row = stmt->row();
    auto value = row.opt_text(0);
    CV_TRY(row.status());
    return value.value_or(std::string());
}

// ---- Folders -----------------------------------------------------------------------------------------

// The folder as stored paths spell it, without trailing separators; "/" becomes "", whose prefix
// "/" every absolute path has. Paths compare as exact bytes: the file system tells "/L/A" from "/L/a".
std::string folder_prefix(const std::filesystem::path& folder) {
    std::string text = text::sanitize_utf8(folder.native());
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// `col >= p || '/' AND col < p || '0'` holds exactly for the paths that begin with "p/" ('0' follows
// '/'), and it is a range the path index answers.
constexpr std::string_view kPhotoCountSql =
    "SELECT COUNT(DISTINCT asset_id) FROM asset_files WHERE file_role IN ('raw', 'raster')";
constexpr std::string_view kPhotoCountInSql =
    "SELECT COUNT(DISTINCT asset_id) FROM asset_files WHERE file_role IN ('raw', 'raster') "
    "AND file_path >= ?1 || '/' AND file_path < ?1 || '0'";
constexpr std::string_view kAllAssetsSql = "SELECT id FROM assets ORDER BY id";
constexpr std::string_view kAssetsInSql =
    "SELECT DISTINCT asset_id FROM asset_files WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0' "
    "ORDER BY asset_id";

Result<std::vector<std::string>> read_ids(Statement& stmt) {
    std::vector<std::string> ids;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return ids;
        Row row = stmt.row();
        auto id = row.text(0);
        CV_TRY(row.status());
        ids.push_back(std::move(id));
    }
}

// ---- Queries -----------------------------------------------------------------------------------------

// Ranking inside the index alone: bm25 and the limit decide which rows are hits, and only the rows
// kept are joined to their photos, so a word found in every photo costs its ranking. Where the
// words matched comes from the instances the ranking read already. The cross join keeps the ranked
// rows the outer loop: the planner would otherwise walk every key. A search in one shoot has to
// filter before the limit, so it joins first.
constexpr std::string_view kSearchSql =
    "SELECT k.asset_id, r.score, r.columns FROM ("
    "SELECT rowid AS id, library_bm25(asset_search) AS score, matched_columns(asset_search) AS columns "
    "FROM asset_search WHERE asset_search MATCH ?1 ORDER BY score LIMIT ?2) AS r "
    "CROSS JOIN asset_search_keys AS k ON k.id = r.id ORDER BY r.score";
constexpr std::string_view kSessionSearchSql =
    "SELECT k.asset_id, library_bm25(asset_search), matched_columns(asset_search) "
    "FROM asset_search JOIN asset_search_keys AS k ON k.id = asset_search.rowid "
    "WHERE asset_search MATCH ?1 "
    "AND k.asset_id IN (SELECT asset_id FROM session_assets WHERE session_id = ?2) "
    "ORDER BY library_bm25(asset_search) LIMIT ?3";

// Each matched row asks the path index whether its photo has a file under the folder: what that
// costs follows the hits the ranking reads anyway, never the size of the folder, and a word many
// photos elsewhere hold still leaves the folder's own hits to the limit.
constexpr std::string_view kFolderSearchSql =
    "SELECT k.asset_id, library_bm25(asset_search), matched_columns(asset_search) "
    "FROM asset_search JOIN asset_search_keys AS k ON k.id = asset_search.rowid "
    "WHERE asset_search MATCH ?1 "
    "AND EXISTS (SELECT 1 FROM asset_files AS f WHERE f.asset_id = k.asset_id "
    "AND f.file_path >= ?2 || '/' AND f.file_path < ?2 || '0') "
    "ORDER BY library_bm25(asset_search) LIMIT ?3";

constexpr std::array<SearchField, 4> kColumnFields = {SearchField::Name, SearchField::Tag,
                                                      SearchField::Person, SearchField::Text};

// Every query term as a quoted prefix phrase: a quoted FTS5 string ends only at a lone double
// quote, so doubling each one keeps the whole word a phrase, whatever operators, columns or
// brackets it spells.
std::vector<std::string> query_phrases(std::string_view input) {
    std::vector<std::string> phrases;
    for (const auto& term : words::query_terms(input)) {
        std::string phrase = "\"";
        for (char c : term) {
            if (c == '"') phrase.push_back('"');
            phrase.push_back(c);
        }
        phrase.append("\"*");
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

// Rows of (asset id, library_bm25, matched_columns), best first.
Result<std::vector<SearchHit>> read_hits(Statement& stmt) {
    std::vector<SearchHit> hits;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return hits;
        Row row = stmt.row();
        SearchHit hit;
        hit.asset_id = row.text(0);
        hit.score = -row.f64(1);
        // A hit matched every phrase somewhere; a column counts for it when any phrase occurs
        // there, which is where a highlight of the row would mark a term.
        const int64_t columns = row.i64(2);
        CV_TRY(row.status());
        for (size_t column = 0; column < kColumnFields.size(); ++column) {
            if ((columns >> column) & 1) hit.fields.push_back(kColumnFields[column]);
        }
        hits.push_back(std::move(hit));
    }
}

}  // namespace

std::optional<std::string> match_query(std::string_view input) {
    const auto phrases = query_phrases(input);
    if (phrases.empty()) return std::nullopt;
    std::string expression;
    for (const auto& phrase : phrases) {
        if (!expression.empty()) expression.push_back(' ');
        expression.append(phrase);
    }
    return expression;
}

void to_json(nlohmann::ordered_json& out, const SearchHit& hit) {
    auto fields = nlohmann::ordered_json::array();
    for (const auto field : hit.fields)
        fields.push_back(std::string(model::to_word(field)));
    out = nlohmann::ordered_json::object();
    out["assetId"] = hit.asset_id;
    out["score"] = hit.score;
    out["fields"] = std::move(fields);
}

// ---- The index ---------------------------------------------------------------------------------------

Result<std::optional<SearchDoc>> SearchIndexRepository::library_doc(Connection& conn,
                                                                    const std::string& asset_id,
                                                                    const TagWords& tag_words) {
    CV_ASSIGN(const bool exists, asset_exists(conn, asset_id));
    if (!exists) return std::optional<SearchDoc>();
    SearchDoc doc;
    CV_ASSIGN(doc.name, name_text(conn, asset_id));
    CV_ASSIGN(doc.tags, tags_text(conn, asset_id, tag_words));
    CV_ASSIGN(doc.people, people_text(conn, asset_id));
    CV_ASSIGN(doc.text, photo_text(conn, asset_id));
    return std::optional<SearchDoc>(std::move(doc));
}

Result<int64_t> SearchIndexRepository::key(Connection& conn, const std::string& asset_id) {
    {
        CV_ASSIGN(auto insert,
                  conn.prepare_cached("INSERT OR IGNORE INTO asset_search_keys (asset_id) VALUES (?1)"));
        insert->bind(1, asset_id);
        CV_TRY(insert->run());
    }
    CV_ASSIGN(auto select, conn.prepare_cached("SELECT id FROM asset_search_keys WHERE asset_id = ?1"));
    select->bind(1, asset_id);
    CV_ASSIGN(const bool found, select->step());
    if (!found) return AppError::database("search key of asset '" + asset_id + "' vanished after its insert");
    Row row = select->row();
    const int64_t id = row.i64(0);
    CV_TRY(row.status());
    return id;
}

Status SearchIndexRepository::put(Connection& conn, const std::string& asset_id, const SearchDoc& doc) {
    CV_ASSIGN(const int64_t rowid, key(conn, asset_id));
    {
        CV_ASSIGN(auto remove, conn.prepare_cached("DELETE FROM asset_search WHERE rowid = ?1"));
        remove->bind(1, rowid);
        CV_TRY(remove->run());
    }
    CV_ASSIGN(auto insert,
              conn.prepare_cached(
                  "INSERT INTO asset_search (rowid, name, tags, people, text) VALUES (?1, ?2, ?3, ?4, ?5)"));
    insert->bind(1, rowid)
        .bind(2, words::fold(doc.name))
        .bind(3, words::fold(doc.tags))
        .bind(4, words::fold(doc.people))
        .bind(5, words::fold(doc.text));
    return insert->run();
}

Status SearchIndexRepository::refresh(Connection& conn, const std::string& asset_id,
                                      const TagWords& tag_words) {
    CV_ASSIGN(const auto doc, library_doc(conn, asset_id, tag_words));
    if (doc) return put(conn, asset_id, *doc);
    // The key's delete trigger takes the index row with it.
    CV_ASSIGN(auto remove, conn.prepare_cached("DELETE FROM asset_search_keys WHERE asset_id = ?1"));
    remove->bind(1, asset_id);
    return remove->run();
}

Status SearchIndexRepository::reindex(Connection& conn, const std::string& asset_id,
                                      const TagWords& tag_words) {
    CV_TRY(refresh(conn, asset_id, tag_words));
    CV_ASSIGN(auto dequeue, conn.prepare_cached("DELETE FROM asset_search_dirty WHERE asset_id = ?1"));
    dequeue->bind(1, asset_id);
    return dequeue->run();
}

Result<std::vector<std::string>> SearchIndexRepository::dirty(Connection& conn, uint32_t limit) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT asset_id FROM asset_search_dirty LIMIT ?1"));
    stmt->bind(1, limit);
    return read_ids(*stmt);
}

Result<uint64_t> SearchIndexRepository::dirty_count(Connection& conn) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT COUNT(*) FROM asset_search_dirty"));
    CV_TRY(stmt->step());
    Row row = stmt->row();
    const uint64_t count = row.u64(0);
    CV_TRY(row.status());
    return count;
}

Result<std::vector<SearchHit>> SearchIndexRepository::search(Connection& conn, std::string_view query,
                                                             const std::optional<std::string>& session_id,
                                                             int64_t limit) {
    const auto expression = match_query(query);
    if (!expression) return std::vector<SearchHit>();
    CV_ASSIGN(auto stmt, conn.prepare_cached(session_id ? kSessionSearchSql : kSearchSql));
    stmt->bind(1, *expression);
    if (session_id)
        stmt->bind(2, *session_id).bind(3, limit);
    else
        stmt->bind(2, limit);
    return read_hits(*stmt);
}

Result<std::vector<SearchHit>> SearchIndexRepository::search_in_folder(Connection& conn,
                                                                       std::string_view query,
                                                                       const std::filesystem::path& folder,
                                                                       int64_t limit) {
    const auto expression = match_query(query);
    if (!expression) return std::vector<SearchHit>();
    CV_ASSIGN(auto stmt, conn.prepare_cached(kFolderSearchSql));
    stmt->bind(1, *expression).bind(2, folder_prefix(folder)).bind(3, limit);
    return read_hits(*stmt);
}

Result<uint64_t> SearchIndexRepository::photo_count(Connection& conn,
                                                    const std::optional<std::filesystem::path>& folder) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(folder ? kPhotoCountInSql : kPhotoCountSql));
    if (folder) stmt->bind(1, folder_prefix(*folder));
    CV_TRY(stmt->step());
    Row row = stmt->row();
    const uint64_t count = row.u64(0);
    CV_TRY(row.status());
    return count;
}

Result<std::vector<std::string>> SearchIndexRepository::assets_in(
    Connection& conn, const std::optional<std::filesystem::path>& folder) {
    CV_ASSIGN(auto stmt, conn.prepare_cached(folder ? kAssetsInSql : kAllAssetsSql));
    if (folder) stmt->bind(1, folder_prefix(*folder));
    return read_ids(*stmt);
}

}  // namespace corvane::core::db
