// Finishing a shoot. The plan is recomputed from the catalogue and the disk every time; the run
// composes the file operations (turns, moves, renames), each of which journals itself, so this
// module only tags their operations with the run and adds up what they did.
#include "corvane/core/finish.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/finish_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/marks.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/orientation_apply.hpp"
#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/file_ops/undo.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library/volumes.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::finish {

namespace fs = std::filesystem;
using json = nlohmann::json;
using model::FileRole;

namespace {

constexpr std::string_view kTarget = "corvane_core::finish";
constexpr std::array<std::string_view, 5> kSectionWords = {"rotate", "reject", "restore", "rename", "marks"};

AppError bad_input(std::string message) {
    return AppError::make(AppErrorCode::InvalidInput, std::move(message));
}

bool is_set(const std::shared_ptr<std::atomic<bool>>& cancel) {
    return cancel && cancel->load(std::memory_order_seq_cst);
}

const model::AssetFile* primary_file(const model::AssetWithFiles& asset) {
    for (const auto role : {FileRole::Raster, FileRole::Raw}) {
        for (const auto& file : asset.files) {
            if (file.file_role == role) return &file;
        }
    }
    return nullptr;
}

std::string display_name(const model::AssetWithFiles& asset) {
    const auto* primary = primary_file(asset);
    if (primary == nullptr) return asset.asset.id;
    const auto name = fs::path(primary->file_path).filename().string();
    return name.empty() ? asset.asset.id : text::sanitize_utf8(name);
}

bool in_kept_place(const Places& places, const model::AssetWithFiles& asset) {
    const auto* primary = primary_file(asset);
    if (primary == nullptr) return false;
    const fs::path path(primary->file_path);
    if (places.folder_session) return path.parent_path() == places.folder;
    auto it = path.begin();
    for (const auto& part : places.folder) {
        if (it == path.end() || *it != part) return false;
        ++it;
    }
    // The kept place is the folder "Photos" itself or anything below it, never the name alone.
    if (it == path.end() || *it != "Photos") return false;
    return ++it != path.end();
}

// Gone or unreadable on disk; videos are not looked at, since finishing leaves them alone.
bool is_missing(const model::AssetWithFiles& asset) {
    if (asset.asset.status == model::AssetStatus::Missing) return true;
    return std::any_of(asset.files.begin(), asset.files.end(), [](const model::AssetFile& file) {
        return file.file_role != FileRole::Video && ::access(file.file_path.c_str(), R_OK) != 0;
    });
}

const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

Result<bool> required_bool(const json* value, const char* name) {
    if (value == nullptr) return bad_input(std::string("The finish options need \"") + name + "\"");
    if (!value->is_boolean()) return bad_input(std::string("\"") + name + "\" must be true or false");
    return value->get<bool>();
}

}  // namespace

std::string_view to_word(Section section) {
    return kSectionWords[static_cast<size_t>(section)];
}

std::optional<Section> section_from_word(std::string_view word) {
    for (size_t i = 0; i < kSectionWords.size(); ++i) {
        if (kSectionWords[i] == word) return static_cast<Section>(i);
    }
    return std::nullopt;
}

fs::path Places::kept_dir() const {
    return folder_session ? folder : folder / "Photos";
}

fs::path Places::rejected_dir() const {
    return folder / "Rejected";
}

Result<FinishOptions> finish_options_from_json(const json& value) {
    const json* rotate = nullptr;
    const json* move_rejected = nullptr;
    const json* rename = nullptr;
    const json* editor_marks = nullptr;
    if (value.is_object()) {
        rotate = member(value, "rotate");
        move_rejected = member(value, "move_rejected");
        rename = member(value, "rename");
        editor_marks = member(value, "editor_marks");
    } else if (value.is_array()) {
        if (value.size() > 4) return bad_input("The finish options array holds at most four members");
        if (value.size() > 0) rotate = &value[0];
        if (value.size() > 1) move_rejected = &value[1];
        if (value.size() > 2) rename = &value[2];
        if (value.size() > 3) editor_marks = &value[3];
    } else {
        return bad_input("The finish options are an object or an array");
    }
    FinishOptions options;
    CV_ASSIGN(options.rotate, required_bool(rotate, "rotate"));
    CV_ASSIGN(options.move_rejected, required_bool(move_rejected, "move_rejected"));
    if (rename != nullptr && !rename->is_null()) {
        CV_ASSIGN(auto config, file_ops::rename_config_from_json(*rename));
        options.rename = std::move(config);
    }
    if (editor_marks != nullptr && !editor_marks->is_null()) {
        CV_ASSIGN(options.editor_marks, required_bool(editor_marks, "editor_marks"));
    }
    return options;
}

uint32_t clockwise_turn(uint32_t intent, uint32_t applied) {
    // Unsigned on purpose: stored values are below 360, and the sum never wraps.
    return (intent - applied + 360u) % 360u;
}

uint32_t turn_between(int64_t previous, std::optional<int64_t> written) {
    if (!written || previous < 0 || previous >= 65536 || *written < 0 || *written >= 65536) return 0;
    for (const uint32_t turn : {0u, 90u, 180u, 270u}) {
        const auto composed = file_ops::compose_orientation(static_cast<uint16_t>(previous), turn);
        if (composed && *composed == *written) return turn;
    }
    return 0;
}

Result<LoadedShoot> load(const std::shared_ptr<db::Database>& db, const std::string& session_id) {
    LoadedShoot shoot;
    CV_TRY(db->with_conn([&](db::Connection& conn) -> Status {
        CV_ASSIGN(const auto session, db::SessionRepository::get_session(conn, session_id));
        if (!session) {
            return AppError::not_found("Shoot", session_id);
        }
        CV_ASSIGN(const auto kind, db::SessionRepository::kind(conn, session_id));
        shoot.places.folder = session->destination_dir;
        shoot.places.folder_session = kind && *kind == model::kSessionKindFolder;
        return ok();
    }));
    // A shoot a catalogue made before pseudo file systems were refused: its Photos and Rejected
    // folders would be made in /proc or /sys, and its files are not photos.
    if (const auto pseudo =
            library::PseudoFileSystems::mounted().first_below("/", shoot.places.folder.native())) {
        return bad_input("This shoot cannot be finished: " + text::sanitize_utf8(pseudo->first) +
                         " is the system's own " + pseudo->second + " file system, which holds no photos");
    }
    CV_ASSIGN(const auto rows, decisions::shoot_decisions(*db, session_id));
    std::unordered_map<std::string, decisions::ItemDecision> by_id;
    for (const auto& row : rows)
        by_id.emplace(row.asset_id, row);
    CV_ASSIGN(auto assets, db->with_conn([&](db::Connection& conn) {
        return db::AssetRepository::list_assets_in_scope(conn, session_id);
    }));
    for (auto& asset : assets) {
        const auto found = by_id.find(asset.asset.id);
        if (found == by_id.end()) continue;
        ShootPhoto photo;
        photo.in_kept_place = in_kept_place(shoot.places, asset);
        photo.decision = found->second;
        photo.asset = std::move(asset);
        shoot.photos.push_back(std::move(photo));
    }
    return shoot;
}

Result<std::unordered_set<std::string>> renamed_assets(db::Database& db, const std::string& session_id) {
    CV_ASSIGN(const auto ids, db.with_conn([&](db::Connection& conn) {
        return db::FinishRepository::renamed_assets(conn, session_id);
    }));
    return std::unordered_set<std::string>(ids.begin(), ids.end());
}

Result<std::vector<file_ops::RenamePlanItem>> rename_plan(const std::shared_ptr<db::Database>& db,
                                                          const std::string& session_id,
                                                          const LoadedShoot& shoot,
                                                          const file_ops::RenameConfig& config,
                                                          bool restore_first) {
    const fs::path kept = shoot.places.kept_dir();
    CV_ASSIGN(const auto renamed, renamed_assets(*db, session_id));
    std::vector<file_ops::RenameCandidate> candidates;
    for (const auto& photo : shoot.photos) {
        if (is_missing(photo.asset) || photo.decision.decision == decisions::Decision::Rejected ||
            renamed.count(photo.asset.asset.id) != 0) {
            continue;
        }
        auto candidate = file_ops::RenameCandidate::from_asset(photo.asset);
        if (!candidate) continue;
        // A photo outside the kept place is renamed where the restore puts it.
        if (restore_first && !photo.in_kept_place) {
            for (auto& file : candidate->files)
                file.path = kept / file.path.filename();
        }
        candidates.push_back(std::move(*candidate));
    }
    file_ops::RenameConfig used = config;
    if (auto date = file_ops::shoot_date(candidates)) used.session_date = std::move(date);
    used.start_number = config.start_number.value_or(1) + static_cast<uint32_t>(renamed.size());
    auto items = file_ops::build_rename_plan(candidates, used, kept);
    std::erase_if(items, [](const file_ops::RenamePlanItem& item) {
        return item.files.empty() || std::all_of(item.files.begin(), item.files.end(), [](const auto& file) {
                   return file.new_path == file.current_path;
               });
    });
    return items;
}

namespace {

file_ops::WantedMarks wanted_of(const decisions::ItemDecision& decision) {
    return file_ops::wanted_marks(decision.decision == decisions::Decision::Rejected, decision.rating,
                                  decision.color_label);
}

// Why the photo's turn would be refused for one of its JPEGs that has to be given an orientation
// entry; the turn's own planning gives the same reason.
std::optional<std::string> turn_refusal(const model::AssetWithFiles& asset) {
    for (const auto& file : asset.files) {
        if (file.file_role != FileRole::Raster || file_ops::read_orientation_tag(file.file_path)) continue;
        if (auto refused = file_ops::insertion_refusal(file.file_path)) return refused;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The plan, with or without the marks, which read every photo's files: a run plans them itself.
Result<FinishPlan> plan_of(const std::shared_ptr<db::Database>& db, const std::string& session_id,
                           const std::optional<file_ops::RenameConfig>& rename, bool with_marks) {
    CV_ASSIGN(const auto shoot, load(db, session_id));
    FinishPlan out;
    for (const auto& photo : shoot.photos) {
        const auto& id = photo.asset.asset.id;
        if (is_missing(photo.asset)) {
            out.missing.push_back({id, display_name(photo.asset)});
            continue;
        }
        if (photo.decision.decision == decisions::Decision::Rejected) {
            if (photo.in_kept_place) out.reject.push_back({id, display_name(photo.asset)});
            continue;
        }
        if (photo.decision.decision == decisions::Decision::Unreviewed) ++out.unreviewed;
        if (!photo.in_kept_place) out.restore.push_back({id, display_name(photo.asset)});
        const uint32_t clockwise =
            clockwise_turn(photo.decision.rotation_intent, photo.decision.rotation_applied);
        if (clockwise != 0 && !file_ops::rotation_block(photo.asset)) {
            out.rotate.push_back({id, display_name(photo.asset), clockwise, turn_refusal(photo.asset)});
        }
    }
    if (!out.rotate.empty()) {
        // The run refuses a turn of a file another photo of the shoot shows; the plan says so
        // instead of promising it.
        CV_ASSIGN(const auto scope, db->with_read([&](db::Connection& conn) {
            return db::AssetRepository::list_assets_in_scope(conn, session_id);
        }));
        std::vector<std::string> ids;
        for (const auto& r : out.rotate)
            ids.push_back(r.asset_id);
        const auto refusals = file_ops::shared_file_refusals(scope, ids);
        std::vector<PlannedRotation> kept;
        for (auto& r : out.rotate) {
            if (const auto found = refusals.find(r.asset_id); found != refusals.end()) {
                out.rotate_refused.push_back({r.asset_id, r.filename, found->second});
            } else {
                kept.push_back(std::move(r));
            }
        }
        out.rotate = std::move(kept);
    }
    file_ops::MarksContext marks_context;
    if (with_marks) {
        CV_ASSIGN(const auto scope, db->with_read([&](db::Connection& conn) {
            return db::AssetRepository::list_assets_in_scope(conn, session_id);
        }));
        std::vector<std::string> ids;
        for (const auto& photo : shoot.photos)
            ids.push_back(photo.asset.asset.id);
        CV_ASSIGN(marks_context, file_ops::marks_context(*db, scope, ids));
    }
    for (const auto& photo : shoot.photos) {
        if (!with_marks || is_missing(photo.asset)) continue;
        const auto planned =
            file_ops::plan_marks(photo.asset, wanted_of(photo.decision), /*records=*/false, marks_context);
        const auto& id = photo.asset.asset.id;
        if (planned.skipped) {
            out.marks_skipped.push_back(
                {id, display_name(photo.asset), std::string(file_ops::to_word(*planned.skipped))});
        } else if (planned.refused) {
            out.marks_refused.push_back({id, display_name(photo.asset), *planned.refused});
        } else if (planned.unchanged()) {
            ++out.marks_unchanged;
        } else {
            out.marks.push_back({id, display_name(photo.asset)});
        }
    }
    CV_ASSIGN(out.last_run, last_run(db, session_id));
    if (rename) {
        // The plan is shown before the photographer chooses whether to move: it names the photos
        // as the full finish would.
        CV_ASSIGN(const auto items, rename_plan(db, session_id, shoot, *rename, /*restore_first=*/true));
        for (const auto& item : items) {
            const file_ops::RenameFilePlan* shown = nullptr;
            for (const auto& file : item.files) {
                if (file.role == FileRole::Raster) {
                    shown = &file;
                    break;
                }
            }
            if (shown == nullptr && !item.files.empty()) shown = &item.files.front();
            out.rename.push_back({item.asset_id, shown ? shown->current_name : std::string(),
                                  shown ? shown->new_name : std::string()});
        }
    }
    return out;
}

}  // namespace

Result<FinishPlan> plan(const std::shared_ptr<db::Database>& db, const std::string& session_id,
                        const std::optional<file_ops::RenameConfig>& rename) {
    return plan_of(db, session_id, rename, /*with_marks=*/true);
}

namespace {

// Each section's operation carries the run from the moment it is written, before a file is
// touched: a run a crash cut off is still found, and undone, whole.
model::OperationTag tag_of(const std::string& session_id, const std::string& run_id, Section section,
                           const std::optional<fs::path>& created_dir = std::nullopt) {
    return {session_id, run_id, std::string(to_word(section)),
            created_dir ? std::optional<std::string>(created_dir->string()) : std::nullopt};
}

constexpr std::string_view kNoReason = "Not changed; no reason was recorded";
constexpr std::string_view kNotFound = "Its files were not found when the finish reached it";
constexpr std::string_view kUnrecorded =
    "Changed on disk but not yet recorded; settled when Corvane starts again";

// One section's photos as its journal holds them: done when a file of the photo was changed (or is
// being taken back), failed when the section tried and could not, not reached when no file of it
// was touched ("pending" in an operation that ended, "cancelled": stopped before it, or put back
// or found untouched by start-up recovery). A photo taken back whole is neither. `planned` (the
// photos the run asked the section to change, in the run) adds those the section never journalled,
// as failed: their files were gone when it planned. Each failed photo has its line: when a photo's
// turn is refused for one file, its other files carry only that they were not turned because of
// it, so the file that could not be planned (it has no orientation to write) gives the reason.
Result<SectionResult> section_result(db::Database& db, Section section,
                                     const std::optional<std::string>& op_id,
                                     const std::vector<PlannedPhoto>& planned) {
    SectionResult out{section, op_id, 0, 0, {}, 0};
    std::vector<model::FileOperationItem> items;
    bool open = false;
    if (op_id) {
        CV_TRY(db.with_read([&](db::Connection& conn) -> Status {
            CV_ASSIGN(items, db::FileOperationRepository::get_items(conn, *op_id));
            CV_ASSIGN(const auto op, db::FileOperationRepository::get_operation(conn, *op_id));
            open = op && op->status == model::FileOperationStatus::Running;
            return ok();
        }));
    }
    struct Photo {
        bool done = false;
        bool failed = false;
        bool touched = false;  // anything but taken back
        const model::FileOperationItem* reason = nullptr;
        const model::FileOperationItem* name =
            nullptr;  // the first file, for a photo failed without a reason
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Photo> photos;
    for (const auto& item : items) {
        const auto [at, added] = photos.try_emplace(item.asset_id);
        auto& photo = at->second;
        if (added) {
            order.push_back(item.asset_id);
            photo.name = &item;
        }
        using model::FileItemState;
        photo.touched = photo.touched || item.state != FileItemState::RolledBack;
        photo.done =
            photo.done || item.state == FileItemState::Completed || item.state == FileItemState::Undoing;
        // An operation left open by a catalogue that refused its writes: its pending files may be
        // changed, and recovery settles them at the next start.
        const bool failed =
            item.state == FileItemState::Failed || (open && item.state == FileItemState::Pending);
        if (!failed) continue;
        photo.failed = true;
        if (!item.error_message) continue;
        if (photo.reason == nullptr || (photo.reason->orientation_after && !item.orientation_after))
            photo.reason = &item;
    }
    for (const auto& asset_id : order) {
        const auto& photo = photos.at(asset_id);
        if (!photo.touched) continue;
        if (photo.done) {
            ++out.done;
        } else if (photo.failed) {
            ++out.failed;
            std::string message = photo.reason ? *photo.reason->error_message
                                  : open       ? std::string(kUnrecorded)
                                               : std::string(kNoReason);
            // The file that gives the reason names the line.
            const auto& path = (photo.reason ? photo.reason : photo.name)->source_path;
            const auto name = fs::path(path).filename().string();
            out.failures.push_back({text::sanitize_utf8(name.empty() ? path : name), std::move(message)});
        } else {
            ++out.not_reached;
        }
    }
    for (const auto& photo : planned) {
        if (photos.count(photo.asset_id) != 0) continue;
        ++out.failed;
        out.failures.push_back({photo.filename, std::string(kNotFound)});
    }
    return out;
}

void send(const FinishProgressCallback& progress, Section section, uint64_t done, uint64_t total,
          std::string current) {
    if (progress) progress(FinishProgress{section, done, total, std::move(current)});
}

}  // namespace

Result<FinishResult> run(const std::shared_ptr<db::Database>& db, const std::string& session_id,
                         const FinishOptions& options, const std::shared_ptr<std::atomic<bool>>& cancel,
                         const FinishProgressCallback& progress) {
    // The files the marks replaced give back their space after the run, off the photographer's wait.
    struct ClosedAfter {
        std::vector<file_ops::UniqueFd> files;
        ~ClosedAfter() { file_ops::close_later(std::move(files)); }
    } replaced;
    CV_ASSIGN(const auto planned, plan_of(db, session_id, options.rename, /*with_marks=*/false));
    CV_ASSIGN(const auto shoot, load(db, session_id));
    FinishResult result;
    result.run_id = new_uuid_v4();
    log::info(kTarget, "Finish run", {{"run_id", result.run_id}, {"shoot", text::echo(session_id)}});

    if (options.rotate && !planned.rotate.empty() && !is_set(cancel)) {
        std::vector<file_ops::RotationRequest> requests;
        for (const auto& item : planned.rotate)
            requests.push_back({item.asset_id, item.clockwise});
        CV_ASSIGN(const auto outcome, file_ops::apply_rotations(
                                          db, session_id, requests,
                                          [&](uint64_t done, uint64_t total, const std::string& current) {
                                              send(progress, Section::Rotate, done, total, current);
                                          },
                                          cancel, tag_of(session_id, result.run_id, Section::Rotate)));
        // apply_rotations adds each turn to rotation_applied in the transaction that completes the
        // photo; adding it here again would make the next plan turn the photo back.
        std::vector<PlannedPhoto> asked;
        for (const auto& item : planned.rotate)
            asked.push_back({item.asset_id, item.filename});
        CV_ASSIGN(auto one, section_result(*db, Section::Rotate, outcome.operation_id, asked));
        result.sections.push_back(std::move(one));
    }

    // After the turns, which may make a RAW's sidecar the marks then go into, and before the moves
    // and renames, which carry the written files along (their undo finds them where they went).
    if (options.editor_marks && !is_set(cancel)) {
        // A turn may have given a RAW photo the sidecar the marks then go into: the photos asked
        // to turn are read again. Nothing else the marks read has changed since the shoot was loaded.
        std::unordered_map<std::string, model::AssetWithFiles> turned;
        if (options.rotate && !planned.rotate.empty()) {
            std::vector<std::string> ids;
            for (const auto& item : planned.rotate)
                ids.push_back(item.asset_id);
            CV_ASSIGN(auto fresh, db->with_read([&](db::Connection& conn) {
                return db::AssetRepository::get_assets_by_ids(conn, ids);
            }));
            for (auto& asset : fresh) {
                auto id = asset.asset.id;
                turned.emplace(std::move(id), std::move(asset));
            }
        }
        std::vector<file_ops::MarksRequest> requests;
        std::vector<model::AssetWithFiles> scope;
        for (const auto& photo : shoot.photos) {
            const auto found = turned.find(photo.asset.asset.id);
            const auto& asset = found != turned.end() ? found->second : photo.asset;
            scope.push_back(asset);
            if (is_missing(asset)) continue;
            requests.push_back({asset, wanted_of(photo.decision)});
        }
        CV_ASSIGN(auto outcome, file_ops::apply_marks(
                                    db, requests, scope,
                                    [&](uint64_t done, uint64_t total, const std::string& current) {
                                        send(progress, Section::Marks, done, total, current);
                                    },
                                    cancel, tag_of(session_id, result.run_id, Section::Marks)));
        replaced.files = std::move(outcome.replaced);
        if (outcome.operation_id || outcome.photos_skipped > 0) {
            CV_ASSIGN(auto one, section_result(*db, Section::Marks, outcome.operation_id, {}));
            one.skipped = outcome.photos_skipped;
            result.sections.push_back(std::move(one));
        }
    }

    if (options.move_rejected) {
        const std::array<std::tuple<Section, const std::vector<PlannedPhoto>*, fs::path>, 2> moves = {{
            {Section::Reject, &planned.reject, shoot.places.rejected_dir()},
            {Section::Restore, &planned.restore, shoot.places.kept_dir()},
        }};
        for (const auto& [section, list, folder] : moves) {
            if (list->empty() || is_set(cancel)) continue;
            std::vector<std::string> ids;
            for (const auto& photo : *list)
                ids.push_back(photo.asset_id);
            // The folder is made by the move when it is not there yet; an undo that empties it
            // removes it again.
            const bool folder_was_there = file_ops::entry_exists(folder);
            CV_ASSIGN(const auto moved,
                      file_ops::move_assets(
                          db, ids, folder, cancel, /*include_videos=*/false, /*copy=*/false,
                          [](const file_ops::TransferProgress&) {},
                          tag_of(session_id, result.run_id, section,
                                 folder_was_there ? std::nullopt : std::optional<fs::path>(folder))));
            std::optional<std::string> op_id;
            if (!moved.operation_id.empty()) op_id = moved.operation_id;
            send(progress, section, moved.moved_asset_ids.size(), list->size(), "");
            CV_ASSIGN(auto one, section_result(*db, section, op_id, *list));
            result.sections.push_back(std::move(one));
        }
    }

    if (options.rename && !is_set(cancel)) {
        CV_ASSIGN(const auto moved_shoot, load(db, session_id));
        // The moves are done: every photo is renamed where it lies now, also one the restore did
        // not move (not asked for, stopped, or failed).
        CV_ASSIGN(const auto items,
                  rename_plan(db, session_id, moved_shoot, *options.rename, /*restore_first=*/false));
        if (!items.empty()) {
            CV_ASSIGN(const auto summary, file_ops::apply_rename_plan(
                                              db, session_id, items, cancel,
                                              [&](uint64_t done, uint64_t total, const std::string& current) {
                                                  send(progress, Section::Rename, done, total, current);
                                              },
                                              result.run_id));
            std::optional<std::string> op_id;
            if (!summary.operation_id.empty()) op_id = summary.operation_id;
            std::vector<PlannedPhoto> asked;
            for (const auto& item : items) {
                asked.push_back(
                    {item.asset_id, item.files.empty() ? item.asset_id : item.files.front().current_name});
            }
            CV_ASSIGN(auto one, section_result(*db, Section::Rename, op_id, asked));
            result.sections.push_back(std::move(one));
        }
    }
    result.cancelled = is_set(cancel);
    return result;
}

namespace {

int section_rank(Section section) {
    switch (section) {
        case Section::Rename:
            return 0;
        case Section::Reject:
        case Section::Restore:
            return 1;
        case Section::Marks:
            return 2;
        case Section::Rotate:
            return 3;
    }
    return 4;
}

// The folder the operation made goes again when its undo has emptied it; rmdir refuses a folder
// that still holds anything, the photographer's own files included.
Status remove_made_folder(db::Database& db, const std::string& op_id) {
    CV_ASSIGN(const auto folder, db.with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::created_dir(conn, op_id);
    }));
    if (!folder) return ok();
    if (::rmdir(folder->c_str()) == 0) {
        file_ops::sync_folder(fs::path(*folder).parent_path());
        log::info(kTarget, "Removed the emptied folder", {{"op_id", op_id}, {"path", *folder}});
    }
    return ok();
}

}  // namespace

Result<std::optional<FinishResult>> last_run(const std::shared_ptr<db::Database>& db,
                                             const std::string& session_id) {
    CV_ASSIGN(const auto run_id, db->with_read([&](db::Connection& conn) {
        return db::FinishRepository::last_run(conn, session_id);
    }));
    if (!run_id) return std::optional<FinishResult>();
    CV_ASSIGN(auto rows, db->with_read([&](db::Connection& conn) {
        return db::FinishRepository::run_operations(conn, session_id, *run_id);
    }));
    FinishResult out;
    out.run_id = *run_id;
    std::vector<std::pair<std::string, Section>> chosen;
    for (const auto& [id, word] : rows) {
        if (const auto found = section_from_word(word)) chosen.emplace_back(id, *found);
    }
    // In the order the run made them, as the sheet shows a run that has just ended.
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
        return section_rank(a.second) > section_rank(b.second);
    });
    for (const auto& [op_id, section] : chosen) {
        CV_ASSIGN(auto one, section_result(*db, section, op_id, {}));
        // A section taken back whole has nothing left to show.
        if (one.done + one.failed + one.not_reached == 0) continue;
        out.sections.push_back(std::move(one));
    }
    return std::optional<FinishResult>(std::move(out));
}

Result<std::vector<SectionUndo>> undo_run(const std::shared_ptr<db::Database>& db,
                                          const std::string& session_id, const std::string& run_id,
                                          const std::optional<Section>& section) {
    CV_ASSIGN(const auto rows, db->with_conn([&](db::Connection& conn) {
        return db::FinishRepository::run_operations(conn, session_id, run_id);
    }));
    std::vector<std::pair<std::string, Section>> chosen;
    for (const auto& [id, word] : rows) {
        const auto found = section_from_word(word);
        if (!found || (section && *section != *found)) continue;
        chosen.emplace_back(id, *found);
    }
    if (chosen.empty())
        return AppError::make(AppErrorCode::NotFound, "Nothing of this Finish is left to undo");
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
        return section_rank(a.second) < section_rank(b.second);
    });

    std::vector<SectionUndo> out;
    file_ops::FileOperationUndo undo(db);
    for (const auto& [op_id, op_section] : chosen) {
        CV_ASSIGN(const auto before, db->with_conn([&](db::Connection& conn) {
            return db::FileOperationRepository::get_items(conn, op_id);
        }));
        const bool any_left =
            std::any_of(before.begin(), before.end(), [](const model::FileOperationItem& item) {
                // "undoing": an undo of it a crash cut off, which recovery could not yet finish.
                return item.state == model::FileItemState::Completed ||
                       item.state == model::FileItemState::Undoing;
            });
        if (!any_left) {
            // Nothing of it reached the disk (every file failed), or all of it was taken back
            // already: it is done with. The undo of one operation would refuse it as undone and
            // end the whole undo after the other sections had been taken back.
            const bool turns = op_section == Section::Rotate;
            CV_TRY(db->with_conn([&](db::Connection& conn) -> Status {
                CV_ASSIGN(const auto op, db::FileOperationRepository::get_operation(conn, op_id));
                if (!op || op->status == model::FileOperationStatus::Cancelled) return ok();
                return db::FileOperationRepository::move_operation(
                    conn, op_id, op->status, model::FileOperationStatus::Cancelled,
                    std::string(turns ? "Orientation operation undone" : "Operation undone"));
            }));
            out.push_back({op_section, 0, 0, {}});
            continue;
        }
        // The undo of the turns gives back rotation_applied with each photo's first file it takes
        // back, in that file's transaction, so that a retried undo cannot miss or repeat it.
        auto summary = undo.undo_operation(op_id, std::make_shared<std::atomic<bool>>(false));
        if (!summary) {
            // Another undo of this run took the whole section back meanwhile: nothing of it was ours.
            CV_ASSIGN(const auto now, db->with_conn([&](db::Connection& conn) {
                return db::FileOperationRepository::get_operation(conn, op_id);
            }));
            if (!now || now->status != model::FileOperationStatus::Cancelled)
                return std::move(summary).error();
            out.push_back({op_section, 0, 0, {}});
            continue;
        }
        CV_TRY(remove_made_folder(*db, op_id));
        out.push_back({op_section, summary->reverted, summary->failed, std::move(summary->errors)});
    }
    return out;
}

void to_json(nlohmann::ordered_json& out, const FinishPlan& plan) {
    auto photos = [](const std::vector<PlannedPhoto>& list) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& p : list)
            arr.push_back({{"asset_id", p.asset_id}, {"filename", p.filename}});
        return arr;
    };
    auto rotate = nlohmann::ordered_json::array();
    for (const auto& r : plan.rotate) {
        rotate.push_back(
            {{"asset_id", r.asset_id},
             {"filename", r.filename},
             {"clockwise", r.clockwise},
             {"reason", r.reason ? nlohmann::ordered_json(*r.reason) : nlohmann::ordered_json()}});
    }
    auto rename = nlohmann::ordered_json::array();
    for (const auto& r : plan.rename)
        rename.push_back({{"asset_id", r.asset_id}, {"from", r.from}, {"to", r.to}});
    out = nlohmann::ordered_json::object();
    out["rotate"] = std::move(rotate);
    out["reject"] = photos(plan.reject);
    out["restore"] = photos(plan.restore);
    out["rename"] = std::move(rename);
    out["missing"] = photos(plan.missing);
    auto refused = nlohmann::ordered_json::array();
    for (const auto& r : plan.rotate_refused)
        refused.push_back({{"asset_id", r.asset_id}, {"filename", r.filename}, {"message", r.message}});
    out["rotate_refused"] = std::move(refused);
    out["marks"] = photos(plan.marks);
    auto marks_refused = nlohmann::ordered_json::array();
    for (const auto& r : plan.marks_refused)
        marks_refused.push_back({{"asset_id", r.asset_id}, {"filename", r.filename}, {"message", r.message}});
    out["marks_refused"] = std::move(marks_refused);
    auto marks_skipped = nlohmann::ordered_json::array();
    for (const auto& r : plan.marks_skipped)
        marks_skipped.push_back({{"asset_id", r.asset_id}, {"filename", r.filename}, {"kind", r.kind}});
    out["marks_skipped"] = std::move(marks_skipped);
    out["marks_unchanged"] = plan.marks_unchanged;
    out["unreviewed"] = plan.unreviewed;
    if (plan.last_run) {
        to_json(out["last_run"], *plan.last_run);
    } else {
        out["last_run"] = nullptr;
    }
}

void to_json(nlohmann::ordered_json& out, const FinishResult& result) {
    auto sections = nlohmann::ordered_json::array();
    for (const auto& s : result.sections) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["section"] = to_word(s.section);
        one["operation_id"] =
            s.operation_id ? nlohmann::ordered_json(*s.operation_id) : nlohmann::ordered_json();
        one["done"] = s.done;
        one["failed"] = s.failed;
        one["not_reached"] = s.not_reached;
        one["skipped"] = s.skipped;
        auto failures = nlohmann::ordered_json::array();
        for (const auto& f : s.failures)
            failures.push_back({{"filename", f.filename}, {"message", f.message}});
        one["failures"] = std::move(failures);
        sections.push_back(std::move(one));
    }
    out = nlohmann::ordered_json::object();
    out["run_id"] = result.run_id;
    out["sections"] = std::move(sections);
    out["cancelled"] = result.cancelled;
}

void to_json(nlohmann::ordered_json& out, const FinishProgress& progress) {
    out = nlohmann::ordered_json::object();
    out["section"] = to_word(progress.section);
    out["done"] = progress.done;
    out["total"] = progress.total;
    out["current"] = progress.current;
}

void to_json(nlohmann::ordered_json& out, const SectionUndo& undo) {
    out = nlohmann::ordered_json::object();
    out["section"] = to_word(undo.section);
    out["reverted"] = undo.reverted;
    out["failed"] = undo.failed;
    out["errors"] = undo.errors;
}

}  // namespace corvane::core::finish
