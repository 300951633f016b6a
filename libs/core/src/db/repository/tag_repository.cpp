/*
 * Stores the scored tags of an asset and reads them back for one session or for the whole
 * catalogue. After writing the tags, replace stamps the asset's embedding row with the taxonomy
 * version, and untagged finds its work by comparing that stamp. No transaction is opened here.
 */
#include "corvane/core/db/repository/tag_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

Status TagRepository::replace(Connection& conn, const std::string& asset_id,
                              const std::vector<PhotoTag>& tags, int32_t taxonomy_version) {
    // The old tags go first so that the new list replaces them instead of adding to them. A caller
    // that needs them kept when a later statement fails must hold a transaction around the call.
    CV_ASSIGN(auto remove, conn.prepare("DELETE FROM asset_tags WHERE asset_id = ?1"));
    remove.bind(1, asset_id);
    CV_TRY(remove.run());

    if (!tags.empty()) {
        CV_ASSIGN(auto insert,
                  conn.prepare("INSERT INTO asset_tags (asset_id, tag_id, score, taxonomy_version) "
                               "VALUES (?1, ?2, ?3, ?4)"));
        for (const auto& [tag_id, score] : tags) {
            CV_TRY(insert.reset());
            insert.bind(1, asset_id)
                .bind(2, tag_id)
                .bind(3, static_cast<double>(score))
                .bind(4, taxonomy_version);
            CV_TRY(insert.run());
        }
    }

    // The stamp is set for an empty list too, so an asset for which no tag was found is not
    // offered by untagged again at this version.
    CV_ASSIGN(auto mark, conn.prepare("UPDATE asset_embeddings SET tags_version = ?2 WHERE asset_id = ?1"));
    mark.bind(1, asset_id).bind(2, taxonomy_version);
    return mark.run();
}

Result<std::vector<std::string>> TagRepository::untagged(Connection& conn, const std::string& model_id,
                                                         int32_t taxonomy_version) {
    // Any difference counts, not just an older stamp: a row stamped 3 is listed when version 2 is
    // asked for.
    CV_ASSIGN(auto stmt, conn.prepare("SELECT asset_id FROM asset_embeddings WHERE model_id = ?1 "
                                      "AND tags_version != ?2 ORDER BY asset_id"));
    stmt.bind(1, model_id).bind(2, taxonomy_version);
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

Result<std::map<std::string, std::vector<PhotoTag>>> TagRepository::tags_in_scope(
    Connection& conn, const std::optional<std::string>& session_id) {
    const char* sql =
        session_id ? "SELECT asset_id, tag_id, score FROM asset_tags WHERE asset_id IN "
                     "(SELECT asset_id FROM session_assets WHERE session_id = ?1) "
                     "ORDER BY asset_id, score DESC, tag_id"
                   : "SELECT asset_id, tag_id, score FROM asset_tags ORDER BY asset_id, score DESC, tag_id";
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    // The unscoped text has no ?1, and binding a parameter that does not exist would be kept as a
    // bind failure and stop the first step().
    if (session_id) stmt.bind(1, *session_id);
    std::map<std::string, std::vector<PhotoTag>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) break;
        auto row = stmt.row();
        auto asset_id = row.text(0);
        auto tag_id = row.text(1);
        const float score = row.f32(2);
        CV_TRY(row.status());
        out[std::move(asset_id)].emplace_back(std::move(tag_id), score);
    }
    return out;
}

}  // namespace corvane::core::db
