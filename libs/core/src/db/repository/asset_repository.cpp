/*
 * Reads and writes assets, their files and their camera metadata in SQLite. Each column list is
 * paired with a reader that takes the columns by position, and the queries are built from these
 * lists. Creation runs in a transaction, and a batch gives each photo a savepoint so that one
 * failure leaves the others stored. The list methods load the assets first and then attach the
 * files, either asset by asset, through a map keyed by asset id, or by walking two ordered results
 * together. Long id lists are split into chunks, each with its own query.
 */
#include "corvane/core/db/repository/asset_repository.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

using model::Asset;
using model::AssetFile;
using model::AssetWithFiles;

namespace {

// The order is a contract with read_asset, which reads columns 0 to 9 by position. A column added
// in the middle shifts all those after it, so change both together.
constexpr std::string_view kAssetColumns =
    "id, created_at, imported_at, rating, selection_state, color_label, aspect_ratio, status, "
    "rotation_intent, rotation_applied";
// Two readers depend on this order: read_file and the one inside files_by_role_then_path.
constexpr std::string_view kFileColumns =
    "id, asset_id, file_role, file_path, file_size, file_hash, width, height, orientation, modified_at";

// Expects a statement already standing on a row. The columns are read without single checks, and
// row.status() is asked once at the end, before the asset is handed out. Each word column names
// the value to fall back on.
Result<Asset> read_asset(Statement& stmt) {
    auto row = stmt.row();
    Asset a;
    a.id = row.text(0);
    a.created_at = row.i64(1);
    a.imported_at = row.i64(2);
    a.rating = row.u8(3);
    a.selection_state = model::from_word_or(row.text(4), model::SelectionState::Unreviewed);
    a.color_label = model::from_word_or(row.text(5), model::ColorLabel::None);
    a.aspect_ratio = row.f32(6);
    a.status = model::from_word_or(row.text(7), model::AssetStatus::Available);
    a.rotation_intent = row.u32(8);
    a.rotation_applied = row.u32(9);
    CV_TRY(row.status());
    return a;
}

// Only the hash is read as optional here. files_by_role_then_path reads the same columns but gives
// width, height and orientation a fallback.
Result<AssetFile> read_file(Statement& stmt) {
    auto row = stmt.row();
    AssetFile f;
    f.id = row.text(0);
    f.asset_id = row.text(1);
    f.file_role = model::from_word_or(row.text(2), model::FileRole::Raster);
    f.file_path = row.text(3);
    f.file_size = row.i64(4);
    f.file_hash = row.opt_text(5);
    f.width = row.u32(6);
    f.height = row.u32(7);
    f.orientation = row.u32(8);
    f.modified_at = row.i64(9);
    CV_TRY(row.status());
    return f;
}

Result<std::vector<Asset>> collect_assets(Statement& stmt) {
    return collect_rows(stmt, read_asset);
}

// The ten placeholders are filled by position in bind_file, so a new column needs a change in
// both.
constexpr const char* kInsertFile =
    "INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, file_hash, width, height, "
    "orientation, modified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Shared by insert_asset_rows and add_file, so a file is stored the same way whether it arrives
// with its asset or later. It only binds; the caller resets and runs the statement.
void bind_file(Statement& stmt, const AssetFile& file) {
    stmt.bind(1, file.id)
        .bind(2, file.asset_id)
        .bind(3, model::to_word(file.file_role))
        .bind(4, file.file_path)
        .bind(5, file.file_size)
        .bind(6, file.file_hash)
        .bind(7, file.width)
        .bind(8, file.height)
        .bind(9, file.orientation)
        .bind(10, file.modified_at);
}

// The order is that of the stored role words, so 'raw' comes before 'video'. Files of the same
// role have no fixed order among themselves.
Result<std::vector<AssetFile>> files_of(Connection& conn, const std::string& asset_id) {
    // Asked for every picture served: compiled once per connection.
    CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kFileColumns) +
                                             " FROM asset_files WHERE asset_id = ? ORDER BY file_role ASC"));
    stmt->bind(1, asset_id);
    return collect_rows(*stmt, read_file);
}

// Calls visit with half-open ranges, which bounds the number of placeholders in one statement.
// With chunks of 500, 1200 ids give 0 to 500, 500 to 1000 and 1000 to 1200. No ids means no call,
// and the first failure ends the walk.
template <class Visit>
Status for_each_chunk(const std::vector<std::string>& ids, Visit&& visit) {
    for (size_t start = 0; start < ids.size(); start += kIdChunk) {
        const size_t end = std::min(ids.size(), start + kIdChunk);
        CV_TRY(visit(start, end));
    }
    return ok();
}

// "id, created_at" read through a table's alias: "a.id, a.created_at".
std::string prefixed(std::string_view alias, std::string_view columns) {
    // The alias goes in front and after every space, so a list must have one space after each
    // comma and none elsewhere. An entry such as "x AS y" would get the alias in its middle too.
    std::string out(alias);
    for (const char c : columns) {
        out += c;
        if (c == ' ') out += alias;
    }
    return out;
}

using FilesByAsset = std::unordered_map<std::string, std::vector<AssetFile>>;

// Each file row goes to its asset's list; a row of an asset not asked for is passed over.
Status read_files_into(Statement& stmt, FilesByAsset& files_by_asset) {
    // Rows are appended as they arrive, so each list keeps the order of the query. The map must
    // already hold a key for each wanted asset, since none is added here.
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return ok();
        CV_ASSIGN(auto file, read_file(stmt));
        auto it = files_by_asset.find(file.asset_id);
        if (it != files_by_asset.end()) it->second.push_back(std::move(file));
    }
}

// The result follows the order of the assets, and an asset without files gets an empty list. The
// lookup needs a.id, so it has to come before the asset is moved away.
std::vector<AssetWithFiles> join_files(std::vector<Asset> assets, FilesByAsset& files_by_asset) {
    std::vector<AssetWithFiles> out;
    out.reserve(assets.size());
    for (auto& a : assets) {
        auto it = files_by_asset.find(a.id);
        // An id listed twice takes its files the first time only, like the map it came from.
        std::vector<AssetFile> files =
            it != files_by_asset.end() ? std::move(it->second) : std::vector<AssetFile>{};
        out.push_back(AssetWithFiles{std::move(a), std::move(files)});
    }
    return out;
}

// The inserts of an asset and its files, inside the caller's transaction.
Status insert_asset_rows(Connection& conn, const Asset& asset, const std::vector<AssetFile>& files) {
    // The two rotation columns are not in this insert, so a new row starts with the table's own
    // values for them, whatever the given asset holds.
    CV_ASSIGN(auto insert_asset,
              conn.prepare_cached("INSERT INTO assets (id, created_at, imported_at, rating, selection_state, "
                                  "color_label, aspect_ratio, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    insert_asset->bind(1, asset.id)
        .bind(2, asset.created_at)
        .bind(3, asset.imported_at)
        .bind(4, static_cast<int64_t>(asset.rating))
        .bind(5, model::to_word(asset.selection_state))
        .bind(6, model::to_word(asset.color_label))
        .bind(7, static_cast<double>(asset.aspect_ratio))
        .bind(8, model::to_word(asset.status));
    // The asset goes in before its files, whose rows refer to it by asset_id.
    CV_TRY(insert_asset->run());
    if (files.empty()) return ok();
    CV_ASSIGN(auto insert_file, conn.prepare_cached(kInsertFile));
    for (const auto& file : files) {
        // The same compiled statement takes each file in turn, and it must be reset before new
        // values can be bound.
        CV_TRY(insert_file->reset());
        bind_file(*insert_file, file);
        CV_TRY(insert_file->run());
    }
    return ok();
}

// The order must match read_metadata, which reads by position, and put_metadata binds its values
// in the same order.
constexpr std::string_view kMetadataColumns =
    "asset_id, camera_make, camera_model, lens, iso, shutter_speed, aperture, focal_length, capture_date";

// Everything but the asset id may be absent, so a photo that records no lens or capture date still
// reads as a valid row.
Result<model::AssetMetadata> read_metadata(Statement& stmt) {
    auto row = stmt.row();
    model::AssetMetadata m;
    m.asset_id = row.text(0);
    m.camera_make = row.opt_text(1);
    m.camera_model = row.opt_text(2);
    m.lens = row.opt_text(3);
    m.iso = row.opt_u32(4);
    m.shutter_speed = row.opt_text(5);
    m.aperture = row.opt_text(6);
    m.focal_length = row.opt_text(7);
    m.capture_date = row.opt_i64(8);
    CV_TRY(row.status());
    return m;
}

}  // namespace

Status AssetRepository::create_asset(Connection& conn, const Asset& asset,
                                     const std::vector<AssetFile>& files) {
    // A failed file insert makes the callback return an error, so the transaction covers the asset
    // and its files as one unit.
    return transaction(conn, [&]() -> Status { return insert_asset_rows(conn, asset, files); });
}

Status AssetRepository::create_photo(Connection& conn, const Asset& asset,
                                     const std::vector<AssetFile>& files,
                                     const std::optional<model::AssetMetadata>& metadata) {
    return transaction(conn, [&]() -> Status {
        // put_metadata opens no transaction of its own, so it can run inside this one. A failure
        // there fails the whole photo.
        CV_TRY(insert_asset_rows(conn, asset, files));
        if (!metadata) return ok();
        return put_metadata(conn, *metadata);
    });
}

Result<std::vector<Status>> AssetRepository::create_assets(Connection& conn,
                                                           const std::vector<NewAsset>& batch) {
    // The outcomes stand in the order of the batch, one for each item. If the second of three
    // photos fails on an id already stored, the result is ok, error, ok, and the first and third
    // are kept. Only a failure of the savepoint statements themselves ends the whole batch with an
    // error.
    return transaction(conn, [&]() -> Result<std::vector<Status>> {
        std::vector<Status> outcomes;
        outcomes.reserve(batch.size());
        // The savepoint's statements are compiled once: parsing them anew for every photo cost a
        // first listing a tenth of its time.
        auto run_cached = [&](std::string_view sql) -> Status {
            CV_ASSIGN(auto stmt, conn.prepare_cached(sql));
            return stmt->run();
        };
        for (const auto& item : batch) {
            CV_TRY(run_cached("SAVEPOINT new_asset"));
            Status stored = insert_asset_rows(conn, item.asset, item.files);
            // Metadata is tried only once the asset and its files are in, so the first error is
            // the one reported.
            if (stored && item.metadata) stored = put_metadata(conn, *item.metadata);
            // ROLLBACK TO undoes the item's rows but leaves the savepoint open. The RELEASE below
            // is therefore needed after a failure as well as a success, or each failed photo would
            // leave the next one nested a level deeper.
            if (!stored) CV_TRY(run_cached("ROLLBACK TO new_asset"));
            CV_TRY(run_cached("RELEASE new_asset"));
            outcomes.push_back(std::move(stored));
        }
        return outcomes;
    });
}

Status AssetRepository::put_metadata(Connection& conn, const model::AssetMetadata& m) {
    // An existing row is overwritten in every field, not merged: a field that is empty in the new
    // metadata also replaces a value stored earlier.
    CV_ASSIGN(auto stmt, conn.prepare_cached(
                             "INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens, iso, "
                             "shutter_speed, aperture, focal_length, capture_date) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT(asset_id) DO UPDATE SET camera_make=excluded.camera_make, "
                             "camera_model=excluded.camera_model, lens=excluded.lens, iso=excluded.iso, "
                             "shutter_speed=excluded.shutter_speed, aperture=excluded.aperture, "
                             "focal_length=excluded.focal_length, capture_date=excluded.capture_date"));
    stmt->bind(1, m.asset_id)
        .bind(2, m.camera_make)
        .bind(3, m.camera_model)
        .bind(4, m.lens)
        .bind(5, m.iso)
        .bind(6, m.shutter_speed)
        .bind(7, m.aperture)
        .bind(8, m.focal_length)
        .bind(9, m.capture_date);
    return stmt->run();
}

Result<std::unordered_map<std::string, model::AssetMetadata>> AssetRepository::metadata_of(
    Connection& conn, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, model::AssetMetadata> out;
    out.reserve(ids.size());
    // An id without a metadata row is simply absent from the map, so callers must look ids up
    // rather than expect one entry for each.
    CV_TRY(for_each_chunk(ids, [&](size_t start, size_t end) -> Status {
        CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kMetadataColumns) +
                                                 " FROM asset_metadata WHERE asset_id IN (" +
                                                 placeholders(end - start) + ")"));
        // SQLite numbers parameters from 1 in each statement, while i runs over the whole list. In
        // a second chunk that starts at 500, ids[500] goes to parameter 1.
        for (size_t i = start; i < end; ++i)
            stmt->bind(static_cast<int>(i - start + 1), ids[i]);
        while (true) {
            CV_ASSIGN(const bool more, stmt->step());
            if (!more) return ok();
            auto metadata = read_metadata(*stmt);
            // A row that cannot be read is passed over, and its id is then absent like one without
            // metadata. An error from stepping the statement still ends the call.
            if (!metadata) continue;
            // The key is copied first, because the next line moves the metadata that holds it.
            auto id = metadata->asset_id;
            out.emplace(std::move(id), std::move(*metadata));
        }
    }));
    return out;
}

Result<std::unordered_map<std::string, uint32_t>> AssetRepository::rotation_intents(
    Connection& conn, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, uint32_t> intent;
    for (size_t start = 0; start < ids.size(); start += kIdChunk) {
        const size_t end = std::min(ids.size(), start + kIdChunk);
        // Unknown ids are left out of the map, and an id given twice has one entry.
        CV_ASSIGN(auto stmt, conn.prepare("SELECT id, rotation_intent FROM assets WHERE id IN (" +
                                          placeholders(end - start) + ")"));
        for (size_t i = start; i < end; ++i)
            stmt.bind(static_cast<int>(i - start + 1), ids[i]);
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            // Leaves only the inner loop, so the next chunk of ids is still read.
            if (!more) break;
            auto row = stmt.row();
            auto id = row.text(0);
            const auto value = row.u32(1);
            CV_TRY(row.status());
            intent[std::move(id)] = value;
        }
    }
    return intent;
}

Result<std::optional<SuggestedTurn>> AssetRepository::suggested_turn(Connection& conn,
                                                                     const std::string& asset_id) {
    // The three angles are returned as stored, without bringing them into 0..359. The inner join
    // and the status test drop assets whose analysis is absent or not completed.
    CV_ASSIGN(auto read, conn.prepare("SELECT a.rotation_intent, a.rotation_applied, x.suggested_rotation "
                                      "FROM assets a JOIN asset_ai_analysis x ON x.asset_id = a.id "
                                      "WHERE a.id = ? AND x.status = 'completed'"));
    read.bind(1, asset_id);
    CV_ASSIGN(const bool found, read.step());
    if (!found) return std::optional<SuggestedTurn>{};
    auto row = read.row();
    SuggestedTurn turn;
    turn.intent = row.i64(0);
    turn.applied = row.i64(1);
    // The suggestion may be empty although the analysis is completed. That is a different answer
    // from the empty result above, which says there is no completed analysis.
    turn.suggestion = row.opt_i64(2);
    CV_TRY(row.status());
    return std::optional<SuggestedTurn>(turn);
}

Status AssetRepository::set_file_orientation(Connection& conn, const std::string& file_id,
                                             uint32_t orientation) {
    // Touches the one file with this id, whatever its role; set_raw_orientation goes by asset
    // instead.
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE asset_files SET orientation = ? WHERE id = ?"));
    stmt.bind(1, orientation).bind(2, file_id);
    return stmt.run();
}

Status AssetRepository::set_raw_orientation(Connection& conn, const std::string& asset_id,
                                            uint32_t orientation) {
    // Every raw file of the asset gets the value, while its files of other roles keep theirs.
    CV_ASSIGN(
        auto stmt,
        conn.prepare("UPDATE asset_files SET orientation = ? WHERE asset_id = ? AND file_role = 'raw'"));
    stmt.bind(1, orientation).bind(2, asset_id);
    return stmt.run();
}

Status AssetRepository::remove_file(Connection& conn, const std::string& file_id) {
    // Removes only the database row. The file on disk and the asset's own row are left as they
    // are.
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM asset_files WHERE id = ?"));
    stmt.bind(1, file_id);
    return stmt.run();
}

Status AssetRepository::add_file(Connection& conn, const model::AssetFile& file) {
    // Cached: a finish adds the sidecar it writes for each of hundreds of photos in one transaction.
    CV_ASSIGN(auto stmt, conn.prepare_cached(kInsertFile));
    // The file joins the asset named in file.asset_id, so that field must be set beforehand.
    bind_file(*stmt, file);
    return stmt->run();
}

Status AssetRepository::set_file_path(Connection& conn, const std::string& file_id, const std::string& path) {
    // Changes the recorded path only; nothing is moved on disk.
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE asset_files SET file_path = ? WHERE id = ?"));
    stmt.bind(1, path).bind(2, file_id);
    return stmt.run();
}

Result<std::vector<AssetFile>> AssetRepository::files_by_role_then_path(Connection& conn,
                                                                        const std::string& asset_id) {
    // The path as second key gives files of the same role a repeatable order, which files_of does
    // not promise.
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT ") + std::string(kFileColumns) +
                                      " FROM asset_files WHERE asset_id = ? ORDER BY file_role, file_path"));
    stmt.bind(1, asset_id);
    return collect_rows(stmt, [](Statement& s) -> Result<AssetFile> {
        auto row = s.row();
        AssetFile f;
        f.id = row.text(0);
        f.asset_id = row.text(1);
        f.file_role = model::from_word_or(row.text(2), model::FileRole::Raster);
        f.file_path = row.text(3);
        f.file_size = row.i64(4);
        f.file_hash = row.opt_text(5);
        // A file whose size or orientation was never read counts as unsized and upright.
        f.width = row.opt_u32(6).value_or(0);
        f.height = row.opt_u32(7).value_or(0);
        f.orientation = row.opt_u32(8).value_or(1);
        f.modified_at = row.i64(9);
        CV_TRY(row.status());
        return f;
    });
}

Status AssetRepository::add_rotation_applied(Connection& conn, const std::string& asset_id,
                                             uint32_t clockwise) {
    // The sum is made inside the UPDATE, so no earlier read of the angle can be out of date. With
    // 270 stored, adding 180 gives 450 and leaves 90. rotation_intent is not touched.
    CV_ASSIGN(auto stmt,
              conn.prepare("UPDATE assets SET rotation_applied = (rotation_applied + ?) % 360 WHERE id = ?"));
    // The turn is cut to less than a full circle before it is bound, so 450 is added as 90.
    stmt.bind(1, clockwise % 360).bind(2, asset_id);
    return stmt.run();
}

Result<std::optional<AssetWithFiles>> AssetRepository::get_asset(Connection& conn, const std::string& id) {
    Asset asset;
    {
        // The inner block ends the use of this statement before files_of prepares its own. An
        // unknown id returns from here without asking for files.
        CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kAssetColumns) +
                                                 " FROM assets WHERE id = ?"));
        stmt->bind(1, id);
        CV_ASSIGN(const bool found, stmt->step());
        if (!found) return std::optional<AssetWithFiles>{};
        CV_ASSIGN(asset, read_asset(*stmt));
    }
    CV_ASSIGN(auto files, files_of(conn, id));
    return std::optional<AssetWithFiles>(AssetWithFiles{std::move(asset), std::move(files)});
}

Result<std::vector<AssetWithFiles>> AssetRepository::get_assets_by_ids(Connection& conn,
                                                                       const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<AssetWithFiles>{};
    std::vector<Asset> assets;
    // The result does not follow the order of ids, and an id with no row is left out without an
    // error.
    CV_TRY(for_each_chunk(ids, [&](size_t start, size_t end) -> Status {
        // Every full chunk has the same text: compiled once, not once per 500 ids.
        CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kAssetColumns) +
                                                 " FROM assets WHERE id IN (" + placeholders(end - start) +
                                                 ") ORDER BY created_at DESC"));
        for (size_t i = start; i < end; ++i)
            stmt->bind(static_cast<int>(i - start + 1), ids[i]);
        // The chunk is read to its end before its assets are moved into the common list.
        CV_ASSIGN(auto chunk, collect_assets(*stmt));
        for (auto& a : chunk)
            assets.push_back(std::move(a));
        return ok();
    }));
    return populate_files_for_assets(conn, std::move(assets));
}

Result<std::vector<AssetWithFiles>> AssetRepository::populate_files_for_assets(Connection& conn,
                                                                               std::vector<Asset> assets) {
    std::unordered_map<std::string, std::vector<AssetFile>> files_by_asset;
    files_by_asset.reserve(assets.size());
    std::vector<std::string> ids;
    ids.reserve(assets.size());
    for (const auto& a : assets) {
        // The empty list entered here is what lets read_files_into accept the asset's rows, since
        // it passes over ids that are not in the map.
        files_by_asset.try_emplace(a.id);
        ids.push_back(a.id);
    }
    CV_TRY(for_each_chunk(ids, [&](size_t start, size_t end) -> Status {
        // The role order set here carries through to each asset's list, because rows are appended
        // as they come.
        CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kFileColumns) +
                                                 " FROM asset_files WHERE asset_id IN (" +
                                                 placeholders(end - start) + ") ORDER BY file_role ASC"));
        for (size_t i = start; i < end; ++i)
            stmt->bind(static_cast<int>(i - start + 1), ids[i]);
        return read_files_into(*stmt, files_by_asset);
    }));
    // The assets are given away only now; the chunks above worked on the copied ids.
    return join_files(std::move(assets), files_by_asset);
}

Result<std::vector<AssetWithFiles>> AssetRepository::list_assets(Connection& conn, uint32_t limit,
                                                                 uint32_t offset) {
    // An offset past the last asset gives an empty page, not an error, and list_all_assets relies
    // on that to stop.
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT ") + std::string(kAssetColumns) +
                                      " FROM assets ORDER BY created_at DESC LIMIT ? OFFSET ?"));
    stmt.bind(1, limit).bind(2, offset);
    CV_ASSIGN(auto assets, collect_assets(stmt));
    std::vector<AssetWithFiles> out;
    out.reserve(assets.size());
    for (auto& a : assets) {
        // Each asset on the page costs one more query for its files. The id has to be read before
        // the next line moves the asset.
        CV_ASSIGN(auto files, files_of(conn, a.id));
        out.push_back(AssetWithFiles{std::move(a), std::move(files)});
    }
    return out;
}

Result<std::vector<AssetWithFiles>> AssetRepository::list_all_assets(Connection& conn) {
    std::vector<AssetWithFiles> out;
    uint32_t offset = 0;
    while (true) {
        CV_ASSIGN(auto page, list_assets(conn, kAssetPage, offset));
        const size_t length = page.size();
        offset += static_cast<uint32_t>(length);
        for (auto& a : page)
            out.push_back(std::move(a));
        // A page that is not full is the last one. When the total is an exact multiple of
        // kAssetPage, one further, empty page is read before the loop ends.
        if (length < kAssetPage) return out;
    }
}

Result<std::vector<AssetWithFiles>> AssetRepository::list_assets_in_scope(
    Connection& conn, const std::optional<std::string>& session_id) {
    // No session means every asset, read page by page rather than through the session's index.
    if (!session_id) return list_all_assets(conn);
    // Two statements for the whole shoot, the photos and then all their files, both walking the
    // shoot's own index in photo id order: neither sorts, and each file meets its photo in one pass.
    // Asking by id 500 at a time, each answer sorted, cost a 10,000-photo review list three times
    // these reads.
    static const std::string kPhotos = "SELECT " + prefixed("a.", kAssetColumns) +
                                       " FROM session_assets m JOIN assets a ON a.id = m.asset_id "
                                       "WHERE m.session_id = ? ORDER BY m.asset_id";
    // Must keep the same join filter and the same order as kPhotos, because the merge below
    // depends on both results rising by asset id. Both texts are static, so they are put together
    // on the first call only.
    static const std::string kFiles = "SELECT " + prefixed("f.", kFileColumns) +
                                      " FROM session_assets m JOIN asset_files f ON f.asset_id = m.asset_id "
                                      "WHERE m.session_id = ? ORDER BY m.asset_id";
    CV_ASSIGN(auto photos, conn.prepare_cached(kPhotos));
    photos->bind(1, *session_id);
    CV_ASSIGN(auto assets, collect_assets(*photos));
    std::vector<AssetWithFiles> out;
    out.reserve(assets.size());
    for (auto& a : assets)
        out.push_back(AssetWithFiles{std::move(a), {}});
    CV_ASSIGN(auto files, conn.prepare_cached(kFiles));
    files->bind(1, *session_id);
    // The position only moves forward. For photos A, B, C and file rows A, C, C, it stays at 0 for
    // the first, goes past B to 2 for the second and stays there for the third; B ends with no
    // files.
    size_t at = 0;
    while (true) {
        CV_ASSIGN(const bool more, files->step());
        if (!more) break;
        CV_ASSIGN(auto file, read_file(*files));
        // Compares ids byte by byte, which has to agree with the order the SQL gives. A different
        // collation on the id would make the walk run past photos whose files are still to come.
        while (at < out.size() && out[at].asset.id < file.asset_id)
            ++at;
        // The loop stops at the first id that is not smaller, which need not be the same id, so
        // equality is tested before the file is attached.
        if (at < out.size() && out[at].asset.id == file.asset_id) out[at].files.push_back(std::move(file));
    }
    for (auto& a : out) {
        // The query ordered by photo only, so the role order is made here, by the stored words as
        // in files_of. A stable sort leaves files of the same role in the order they were read.
        std::stable_sort(a.files.begin(), a.files.end(), [](const AssetFile& x, const AssetFile& y) {
            return model::to_word(x.file_role) < model::to_word(y.file_role);
        });
    }
    // Newest first, as every list of photos is read.
    std::vector<size_t> order(out.size());
    // Positions are sorted instead of the assets, so each asset with its files is moved once, at
    // the end.
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (out[x].asset.created_at != out[y].asset.created_at) {
            return out[x].asset.created_at > out[y].asset.created_at;
        }
        // The id decides between photos with the same created_at, so their order is the same on
        // every call.
        return out[x].asset.id < out[y].asset.id;
    });
    std::vector<AssetWithFiles> sorted;
    sorted.reserve(out.size());
    // Each position occurs once in order, so no element is moved from twice. out must not be read
    // after this.
    for (const size_t i : order)
        sorted.push_back(std::move(out[i]));
    return sorted;
}

Result<std::vector<std::string>> AssetRepository::list_unanalyzed_photo_ids(
    Connection& conn, const std::optional<std::string>& session_id) {
    // The join gives a row per file, so DISTINCT keeps a photo with several files from being
    // listed twice. An asset with only video files drops out. An analysis counts as done only if
    // it is completed, its labels are of at least the wanted version and it has a print; lacking
    // one of these brings the photo back.
    std::string sql =
        "SELECT DISTINCT a.id FROM assets a JOIN asset_files f ON f.asset_id = a.id "
        "WHERE f.file_role != 'video' AND a.selection_state != 'rejected' AND a.status != 'missing' "
        "AND NOT EXISTS (SELECT 1 FROM asset_ai_analysis x WHERE x.asset_id = a.id "
        "AND x.status = 'completed' AND x.labels_version >= ? AND x.picture_print IS NOT NULL)";
    if (session_id) {
        // This condition has to be appended at the end: plain placeholders are numbered as they
        // appear, so the version stays 1 and the session becomes 2.
        sql += " AND EXISTS (SELECT 1 FROM session_assets s WHERE s.asset_id = a.id AND s.session_id = ?)";
    }
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, kLabelsVersion);
    // Bound only when the condition was added, since without it the statement has no second
    // parameter.
    if (session_id) stmt.bind(2, *session_id);
    return collect_texts(stmt);
}

Result<std::optional<model::AssetMetadata>> AssetRepository::get_metadata(Connection& conn,
                                                                          const std::string& asset_id) {
    // Unlike metadata_of, this returns an error when the row cannot be read.
    CV_ASSIGN(auto stmt, conn.prepare_cached(std::string("SELECT ") + std::string(kMetadataColumns) +
                                             " FROM asset_metadata WHERE asset_id = ?"));
    stmt->bind(1, asset_id);
    CV_ASSIGN(const bool found, stmt->step());
    // Empty means that no metadata row exists. A row whose fields are all absent still comes back
    // as a value.
    if (!found) return std::optional<model::AssetMetadata>{};
    CV_ASSIGN(auto m, read_metadata(*stmt));
    return std::optional<model::AssetMetadata>(std::move(m));
}

}  // namespace corvane::core::db
