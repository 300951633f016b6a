/*
 * Builds the starting data of the desktop tests: encoded pictures, catalogue rows and bytes that
 * stand for a RAW file. The database helpers write through with_conn and turn a failed result into
 * a thrown runtime_error, so a test stops at the broken setup and not at some later check.
 */
#include "desktop_support.hpp"

#include <stdexcept>

#include "corvane/core/db/repository/asset_repository.hpp"

namespace corvane::test {

Bytes picture(uint32_t w, uint32_t h, const std::string& format) {
    return encode(marked_pixels(w, h, true), format);
}

void add_asset(core::db::Database& db, const std::string& id, const std::vector<FileSpec>& files) {
    core::model::Asset asset;
    asset.id = id;
    asset.created_at = 1000;
    asset.imported_at = 1000;
    std::vector<core::model::AssetFile> rows;
    for (size_t i = 0; i < files.size(); ++i) {
        core::model::AssetFile f;
        // The position keeps ids apart within one asset: "p" with two files gives "p-file-0" and
        // "p-file-1".
        f.id = id + "-file-" + std::to_string(i);
        f.asset_id = id;
        f.file_role = files[i].role;
        f.file_path = files[i].path;
        f.orientation = files[i].orientation;
        rows.push_back(f);
    }
    auto done = db.with_conn([&](core::db::Connection& conn) {
        return core::db::AssetRepository::create_asset(conn, asset, rows);
    });
    if (!done) throw std::runtime_error(done.error().text());
}

void add_face(core::db::Database& db, const std::string& id, const std::string& asset_id, float x, float y,
              float w, float h) {
    auto done = db.with_conn([&](core::db::Connection& conn) -> core::Status {
        CV_ASSIGN(auto stmt,
                  conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, "
                               "image_aspect, confidence) VALUES (?, ?, ?, ?, ?, ?, 100, 1.5, 0.9)"));
        // Only the ids and the box vary between faces; size, aspect and confidence are fixed in
        // the SQL, and no person is named.
        stmt.bind(1, id)
            .bind(2, asset_id)
            .bind(3, double(x))
            .bind(4, double(y))
            .bind(5, double(w))
            .bind(6, double(h));
        return stmt.run();
    });
    if (!done) throw std::runtime_error(done.error().text());
}

Bytes synthetic_raw(const Bytes& jpeg) {
    // The JPEG ends up between two blocks of filler, so a scan can rely on neither the start nor
    // the end of the bytes to find it.
    Bytes out = filler(40000, 21);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    const Bytes tail = filler(40000, 22);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace corvane::test
