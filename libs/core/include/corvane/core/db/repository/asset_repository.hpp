// Creating and reading catalogued photos and videos: rows of assets, their files and camera data.
// Stateless; every operation runs on the connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// Version of the scene-label set a completed analysis must carry to count as done.
inline constexpr int32_t kLabelsVersion = 2;
// The most ids bound to one statement.
inline constexpr size_t kIdChunk = 500;
// Page length of list_all_assets.
inline constexpr uint32_t kAssetPage = 5000;

struct SuggestedTurn {
    int64_t intent = 0;
    int64_t applied = 0;
    std::optional<int64_t> suggestion;
};

// A stateless group of operations; the struct only names it.
struct AssetRepository {
    // Inserts the asset and its files in one transaction; nothing remains when any insert fails.
    static Status create_asset(Connection& conn, const model::Asset& asset,
                               const std::vector<model::AssetFile>& files);
    static Result<std::optional<model::AssetWithFiles>> get_asset(Connection& conn, const std::string& id);
    // Chunk after chunk in input order, each chunk's assets newest first; unknown ids are left out.
    static Result<std::vector<model::AssetWithFiles>> get_assets_by_ids(Connection& conn,
                                                                        const std::vector<std::string>& ids);
    static Result<std::vector<model::AssetWithFiles>> list_assets(Connection& conn, uint32_t limit,
                                                                  uint32_t offset);
    static Result<std::vector<model::AssetWithFiles>> list_all_assets(Connection& conn);
    // Every asset without a shoot, else the shoot's members.
    static Result<std::vector<model::AssetWithFiles>> list_assets_in_scope(
        Connection& conn, const std::optional<std::string>& session_id);
    // Photos still waiting for a complete analysis of the current label version.
    static Result<std::vector<std::string>> list_unanalyzed_photo_ids(
        Connection& conn, const std::optional<std::string>& session_id);
    static Result<std::optional<model::AssetMetadata>> get_metadata(Connection& conn,
                                                                    const std::string& asset_id);
    // The camera facts of the listed photos, 500 ids per statement. A row that cannot be read is
    // left out: its photo goes without camera facts, the others keep theirs.
    static Result<std::unordered_map<std::string, model::AssetMetadata>> metadata_of(
        Connection& conn, const std::vector<std::string>& ids);
    // Writes the camera facts read at registration, replacing any the photo had.
    static Status put_metadata(Connection& conn, const model::AssetMetadata& metadata);
    // A newly found photo: the asset, its files and its camera facts in one transaction.
    static Status create_photo(Connection& conn, const model::Asset& asset,
                               const std::vector<model::AssetFile>& files,
                               const std::optional<model::AssetMetadata>& metadata);

    // Many new photos and videos in one transaction, each stored whole or not at all as create_photo
    // stores it: one whose rows fail is rolled back alone and its error stands in its place, the
    // others are kept. The outer error is that of the transaction itself, which then kept none.
    struct NewAsset {
        model::Asset asset;
        std::vector<model::AssetFile> files;
        std::optional<model::AssetMetadata> metadata;
    };
    static Result<std::vector<Status>> create_assets(Connection& conn, const std::vector<NewAsset>& batch);

    // The turn each listed photo is meant to get; unknown ids are left out.
    static Result<std::unordered_map<std::string, uint32_t>> rotation_intents(
        Connection& conn, const std::vector<std::string>& ids);
    // The photo's intended and applied turns with its completed analysis' suggestion; none without one.
    static Result<std::optional<SuggestedTurn>> suggested_turn(Connection& conn, const std::string& asset_id);

    // The bookkeeping of a turned photo, written with the journal items that complete the turn.
    static Status set_file_orientation(Connection& conn, const std::string& file_id, uint32_t orientation);
    // Every RAW file of the photo: the orientation its sidecar now gives it.
    static Status set_raw_orientation(Connection& conn, const std::string& asset_id, uint32_t orientation);
    static Status add_file(Connection& conn, const model::AssetFile& file);
    // Points the file row at the place its file now lies.
    static Status set_file_path(Connection& conn, const std::string& file_id, const std::string& path);
    // The photo's files in stored-role order (the role words sorted as text), then by path.
    static Result<std::vector<model::AssetFile>> files_by_role_then_path(Connection& conn,
                                                                         const std::string& asset_id);
    // Forgets one file row (a sidecar that an undone turn had created).
    static Status remove_file(Connection& conn, const std::string& file_id);
    // rotation_applied grows by the turn now written to the photo's files (modulo 360).
    static Status add_rotation_applied(Connection& conn, const std::string& asset_id, uint32_t clockwise);

    // Turns assets into assets with their files, reading the files of 500 assets per statement.
    static Result<std::vector<model::AssetWithFiles>> populate_files_for_assets(
        Connection& conn, std::vector<model::Asset> assets);
};

}  // namespace corvane::core::db
