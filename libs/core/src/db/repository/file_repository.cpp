/*
 * Reads and writes the catalogue's file rows: it lists the files beneath a folder or directly in
 * it, looks up and stores video facts, and returns the listing stamp and the shoot folders. Each
 * method works on the caller's connection and keeps no state of its own. Rows are read through a
 * row object whose status is checked once its columns are taken, so a failed read ends the call
 * with an error instead of a half-filled entry; own_files alone tolerates this, for optional
 * facts. What record_video stores in asset_video is what video_facts and own_files later read
 * back.
 */
#include "corvane/core/db/repository/file_repository.hpp"

#include <algorithm>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

// Returns path and asset id pairs at every depth below the folder. For "/a" the range runs from
// "/a/" up to but excluding "/a0", so "/a/b.jpg" and "/a/s/c.jpg" match while "/ab/c.jpg" does
// not. The folder must come without a trailing slash: "/a/" would search from "/a//".
Result<std::vector<std::pair<std::string, std::string>>> FileRepository::files_under(
    Connection& conn, const std::string& folder) {
    // An exact byte prefix ('0' follows '/') instead of LIKE, which would ignore letter case and
    // could not use the index on file_path.
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT file_path, asset_id FROM asset_files "
                                             "WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'"));
    // The query adds the slash itself, so the root is bound as an empty string; otherwise its
    // range would begin at "//" and miss "/b.jpg".
    stmt->bind(1, folder == "/" ? std::string() : folder);
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        auto row = stmt->row();
        auto path = row.text(0);
        auto id = row.text(1);
        CV_TRY(row.status());
        out.emplace_back(std::move(path), std::move(id));
    }
}

// The stamp lives in the single row with id 1. Its absence is reported as a database error, so
// callers never mistake a missing stamp for a real value.
Result<int64_t> FileRepository::listing_stamp(Connection& conn) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT value FROM listing_stamp WHERE id = 1"));
    CV_ASSIGN(const bool found, stmt->step());
    if (!found) return AppError::make(AppErrorCode::DatabaseError, "The catalogue has no listing stamp");
    auto row = stmt->row();
    const int64_t value = row.i64(0);
    CV_TRY(row.status());
    return value;
}

// Lists only the files directly in the folder, one entry per file row, with the folder again given
// without a trailing slash. The metadata and video tables hold at most one row per asset, as their
// upserts on asset_id require, so those joins do not inflate the file count.
Result<std::vector<OwnFile>> FileRepository::own_files(Connection& conn, const std::string& folder) {
    // A path is the folder's own when no slash follows the folder's own slash. Bytes are compared,
    // as the range does: text positions count characters.
    //
    // One walk over the folder's range of the path index; each file's camera and video facts come
    // with it, and then one row for each file of its asset (g, through the asset index, last in the
    // join): the rows of one file follow each other, so counting them counts the asset's files
    // without a subquery run for every file.
    CV_ASSIGN(auto stmt,
              conn.prepare_cached(
                  "SELECT f.rowid, f.asset_id, f.file_role, f.file_path, f.file_size, f.orientation, "
                  "f.modified_at, m.asset_id, m.capture_date, m.camera_make, m.camera_model, m.lens, "
                  "v.duration_ms "
                  "FROM asset_files f "
                  "LEFT JOIN asset_metadata m ON m.asset_id = f.asset_id "
                  "LEFT JOIN asset_video v ON v.asset_id = f.asset_id "
                  "CROSS JOIN asset_files g ON g.asset_id = f.asset_id "
                  "WHERE f.file_path >= ?1 || '/' AND f.file_path < ?1 || '0' "
                  "AND length(CAST(f.file_path AS BLOB)) >= ?2 "
                  "AND instr(substr(CAST(f.file_path AS BLOB), ?2), X'2F') = 0"));
    const std::string prefix = folder == "/" ? std::string() : folder;
    // The second value is the 1-based position of the first byte after the folder's slash. For
    // "/a" it is 2 + 2 = 4: "/a/b.jpg" leaves "b.jpg" and is kept, "/a/s/b.jpg" leaves "s/b.jpg"
    // and is dropped. The length test also drops a bare "/a/", which has no name at all.
    stmt->bind(1, prefix).bind(2, static_cast<int64_t>(prefix.size() + 2));
    std::vector<OwnFile> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        {
            auto row = stmt->row();
            const int64_t rowid = row.i64(0);
            CV_TRY(row.status());
            // A repeated rowid is another file of the same asset, not a new entry. An asset with
            // two files yields two rows for each, so the first row creates the entry with a count
            // of 1 and the second raises it to 2. Files of the asset outside this folder count
            // too.
            if (!out.empty() && out.back().row == rowid) {
                ++out.back().asset_files;
                continue;
            }
        }
        OwnFile own;
        own.asset_files = 1;
        {
            auto row = stmt->row();
            own.row = row.i64(0);
            own.file.asset_id = row.text(1);
            own.role_word = row.text(2);
            // The stored word is kept beside the parsed role, so a word that fell back to Raster
            // can still be told from a real one.
            own.file.file_role = model::from_word_or(own.role_word, model::FileRole::Raster);
            own.file.file_path = row.text(3);
            own.file.file_size = row.i64(4);
            own.file.orientation = row.u32(5);
            own.file.modified_at = row.i64(6);
            CV_TRY(row.status());
        }
        // Unreadable camera or video facts cost the entry those facts, never the listing.
        if (auto row = stmt->row(); !row.is_null(7)) {
            model::AssetMetadata camera;
            camera.capture_date = row.opt_i64(8);
            camera.camera_make = row.opt_text(9);
            camera.camera_model = row.opt_text(10);
            camera.lens = row.opt_text(11);
            if (row.status()) {
                camera.asset_id = own.file.asset_id;
                own.camera = std::move(camera);
            }
        }
        // A missing video row and a stored null duration look alike here; both leave the duration
        // unset.
        if (auto row = stmt->row(); !row.is_null(12)) {
            const auto duration = row.opt_i64(12);
            if (row.status()) own.duration_ms = duration;
        }
        out.push_back(std::move(own));
    }
}

// Looks the ids up in chunks to bound the number of parameters per statement. Ids without a video
// row are simply absent from the map, repeated ids collapse into one entry, and an empty list runs
// no query.
Result<std::unordered_map<std::string, VideoFacts>> FileRepository::video_facts(
    Connection& conn, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, VideoFacts> out;
    for (size_t start = 0; start < ids.size(); start += kIdChunk) {
        const size_t end = std::min(ids.size(), start + kIdChunk);
        CV_ASSIGN(auto stmt,
                  conn.prepare_cached("SELECT asset_id, duration_ms, frame_rate, codec FROM asset_video "
                                      "WHERE asset_id IN (" +
                                      placeholders(end - start) + ")"));
        // Parameters count from 1 within each chunk, hence the subtraction of start.
        for (size_t i = start; i < end; ++i)
            stmt->bind(static_cast<int>(i - start + 1), ids[i]);
        while (true) {
            CV_ASSIGN(const bool more, stmt->step());
            if (!more) break;
            auto row = stmt->row();
            auto id = row.text(0);
            VideoFacts v{row.opt_i64(1), row.opt_f64(2), row.opt_text(3)};
            CV_TRY(row.status());
            out[std::move(id)] = std::move(v);
        }
    }
    return out;
}

// Stores the facts of one probe, replacing those of an earlier one. No transaction is opened here,
// so if a later statement fails, undoing the earlier writes is up to the caller.
Status FileRepository::record_video(Connection& conn, const std::string& asset_id,
                                    const model::VideoInfo& facts, int64_t probed_at) {
    CV_ASSIGN(
        auto upsert,
        conn.prepare_cached("INSERT INTO asset_video (asset_id, probed_at, duration_ms, frame_rate, codec) "
                            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(asset_id) DO UPDATE SET "
                            "probed_at = excluded.probed_at, duration_ms = excluded.duration_ms, "
                            "frame_rate = excluded.frame_rate, codec = excluded.codec"));
    upsert->bind(1, asset_id)
        .bind(2, probed_at)
        .bind(3, facts.duration_ms)
        .bind(4, facts.fps)
        .bind(5, facts.codec);
    CV_TRY(upsert->run());
    // Dimensions are written only as a pair, and only to the asset's video files, so its other
    // files keep their own size.
    if (facts.width && facts.height) {
        CV_ASSIGN(auto size, conn.prepare_cached("UPDATE asset_files SET width = ?, height = ? "
                                                 "WHERE asset_id = ? AND file_role = 'video'"));
        size->bind(1, *facts.width).bind(2, *facts.height).bind(3, asset_id);
        CV_TRY(size->run());
    }
    // The conflict clause fills in a capture date only where none is stored, so one already
    // recorded wins over the container's.
    if (facts.created_ms) {
        CV_ASSIGN(
            auto capture,
            conn.prepare_cached("INSERT INTO asset_metadata (asset_id, capture_date) VALUES (?1, ?2) "
                                "ON CONFLICT(asset_id) DO UPDATE SET capture_date = excluded.capture_date "
                                "WHERE asset_metadata.capture_date IS NULL"));
        capture->bind(1, asset_id).bind(2, *facts.created_ms);
        CV_TRY(capture->run());
        CV_ASSIGN(auto created, conn.prepare_cached("UPDATE assets SET created_at = ? WHERE id = ?"));
        created->bind(1, *facts.created_ms).bind(2, asset_id);
        CV_TRY(created->run());
    }
    return ok();
}

// EXISTS yields 1 or 0, so descending order puts sessions that hold assets ahead of empty ones,
// newest first within each group.
Result<std::vector<ShootPlace>> FileRepository::shoot_places(Connection& conn) {
    CV_ASSIGN(auto stmt,
              conn.prepare_cached("SELECT s.id, s.destination_dir, s.kind FROM sessions s ORDER BY "
                                  "EXISTS (SELECT 1 FROM session_assets m WHERE m.session_id = s.id) "
                                  "DESC, s.created_at DESC"));
    return collect_rows(*stmt, [](Statement& st) -> Result<ShootPlace> {
        auto row = st.row();
        ShootPlace s{row.text(0), row.text(1), row.text(2)};
        CV_TRY(row.status());
        return s;
    });
}

}  // namespace corvane::core::db
