// Turning photos on disk as one journalled orientation operation.
//
// Journal states, per photo:
//   planned:   the operation is "running" and the photo's items "pending" (or "failed" when a
//              file could not be planned, such as a JPEG without an orientation entry whose
//              folder cannot take its new copy); no file has been touched.
//   applying:  files are changed one by one: a JPEG's EXIF entry in place, or, for a JPEG
//              without one, the whole file written anew with it through a temporary beside it
//              and renamed over it (a crash leaves the old file or the new one, and perhaps the
//              temporary). A failure puts the ones already changed back, newest first, and marks
//              every item of the photo "failed".
//   completed: one transaction completes the items, records the new orientations (and a new
//              sidecar's row) and adds the turn to rotation_applied. A crash before it leaves
//              the items pending for start-up recovery, which reads each file to settle them;
//              a crash after it cannot turn the photo twice.
#include "corvane/core/file_ops/orientation_apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace {

using model::FileItemState;
using model::FileOperationStatus;
using model::FileRole;

constexpr std::string_view kTarget = "corvane_core::file_ops::orientation";
constexpr std::string_view kNoTag = kNoOrientationEntry;

// One file's journal row together with what changing it needs. The item.state held here is the
// state its row was created in, and later moves pass it as the state they start from, so it must
// keep matching the stored row.
struct Planned {
    model::FileOperationItem item;
    uint16_t new_orientation = 1;
    // Whether this holds a value, not the file role, is what sends an item down the sidecar path
    // in change_file, put_back and record_turned.
    std::optional<xmp::SidecarChange> change;  // sidecar items only
    bool unplanned = false;                    // recorded failed at planning
};

// The photo is the unit that succeeds or fails: its items are all turned or none is reported as
// turned. clockwise is already reduced below 360 and is not 0.
struct PhotoPlan {
    std::string asset_id;
    uint32_t clockwise = 0;
    std::vector<Planned> items;
};

AppError invalid(std::string message) {
    return AppError::make(AppErrorCode::InvalidInput, std::move(message));
}

// Two catalogue rows can name one file (hard links, a sidecar shared by two RAW files of the same
// stem); the photo's files are told apart by device and inode, so that one file is changed once.
std::optional<std::string> identity_key(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link and its target give the same key. A path that cannot
    // be reached gives no key, and callers treat that file as absent.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The files a turn of the photo writes, each by its identity, with the path the photo names it by.
std::vector<std::pair<std::string, std::string>> written_files(const model::AssetWithFiles& photo) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : photo.files) {
        if (file.file_role == FileRole::Raster) {
            if (auto key = identity_key(file.file_path)) out.emplace_back(std::move(*key), file.file_path);
        } else if (file.file_role == FileRole::Raw && identity_key(file.file_path)) {
            auto path = sidecar_path(photo, file.file_path).first;
            // The "path:" prefix keeps a sidecar that does not exist yet apart from real keys,
            // which have the form of two numbers such as "2049:131".
            out.emplace_back(identity_key(path).value_or("path:" + path), path);
        }
    }
    return out;
}

// The file's size as the turn found it; 0 for a sidecar not yet written.
int64_t file_size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

model::FileOperationItem new_item(const std::string& op_id, const std::string& asset_id, int64_t started) {
    model::FileOperationItem item;
    item.id = new_uuid_v4();
    item.operation_id = op_id;
    item.asset_id = asset_id;
    item.state = FileItemState::Pending;
    item.created_at = started;
    item.updated_at = started;
    return item;
}

// Clears both orientations so that the journal row does not describe a turn that will not happen.
// Calling it again on an item replaces the earlier message, as happens when a shared file refuses
// a whole photo.
void mark_unplanned(Planned& planned, std::string message) {
    planned.unplanned = true;
    planned.item.state = FileItemState::Failed;
    planned.item.error_message = std::move(message);
    planned.item.orientation_before = std::nullopt;
    planned.item.orientation_after = std::nullopt;
}

// Builds the items in the order they will be changed: raster files first, then the sidecars of RAW
// files. Every problem found becomes a failed item instead of an error return, so the journal can
// show why the photo was left alone.
PhotoPlan plan_photo(const model::AssetWithFiles& photo, uint32_t clockwise, const std::string& op_id,
                     int64_t started, const std::vector<library::LibraryRoot>& roots) {
    PhotoPlan plan{photo.asset.id, clockwise, {}};
    // Shared by both loops, so a file reached through several rows gets one item, under the first
    // row that names it.
    std::unordered_set<std::string> seen;
    for (const auto& file : photo.files) {
        if (file.file_role != FileRole::Raster) continue;
        const auto key = identity_key(file.file_path);
        // A raster that is gone from disk gets no item and does not hold back the photo's other
        // files.
        if (!key || !seen.insert(*key).second) continue;
        Planned planned{new_item(op_id, photo.asset.id, started), 1, std::nullopt, false};
        planned.item.file_id = file.id;
        planned.item.file_role = FileRole::Raster;
        planned.item.source_path = file.file_path;
        planned.item.source_size = file_size_of(file.file_path);
        // A JPEG without the entry shows unturned: it is given one (exif_undo_record says whether
        // it can be).
        const uint16_t old = read_orientation_tag(file.file_path).value_or(1);
        const auto turned = compose_orientation(old, clockwise);
        planned.item.orientation_before = old;
        planned.item.orientation_after = *turned;
        planned.new_orientation = *turned;
        // The undo record has to exist before the file may be changed, since put_back works from
        // it. Without one the item stays in the plan as failed and holds back the whole photo.
        auto record = exif_undo_record(file.file_path);
        if (record) {
            planned.item.undo_record = std::move(*record);
        } else {
            mark_unplanned(planned, record.error().message);
        }
        plan.items.push_back(std::move(planned));
    }
    for (const auto& file : photo.files) {
        // A RAW file that is gone from disk gets no sidecar; the RAW file itself is not among the
        // files written.
        if (file.file_role != FileRole::Raw || !identity_key(file.file_path)) continue;
        const auto [path, listed_id] = sidecar_path(photo, file.file_path);
        // A sidecar not yet written is known by its path alone.
        const std::string key = identity_key(path).value_or("path:" + path);
        if (!seen.insert(key).second) continue;
        Planned planned{new_item(op_id, photo.asset.id, started), 1, xmp::SidecarChange::Created, false};
        // A sidecar without a listed row gets its id now, so the journal item and the row that
        // record_turned adds later agree on it.
        planned.item.file_id = listed_id.value_or(new_uuid_v4());
        planned.item.file_role = FileRole::Sidecar;
        planned.item.source_path = text::sanitize_utf8(path);
        // EXIF defines orientations 1 to 8 only, so a catalogue value such as 0 or 9 is passed on
        // as 1.
        const uint16_t fallback =
            file.orientation >= 1 && file.orientation <= 8 ? static_cast<uint16_t>(file.orientation) : 1;
        // Asked before inspect opens the path, so a refused link is not read through.
        if (auto refused = sidecar_link_refusal(path, roots)) {
            // Nothing will be created here; the word is set so that a refused sidecar item carries
            // a sidecar_change like the planned ones do.
            planned.item.sidecar_change = std::string(xmp::to_word(xmp::SidecarChange::Created));
            mark_unplanned(planned, std::move(*refused));
            plan.items.push_back(std::move(planned));
            continue;
        }
        // Tells what kind of change the sidecar needs, which orientation it holds now and what is
        // needed to undo the change. The Created set above is only a starting value until this
        // answers.
        const auto state = xmp::inspect(path, fallback);
        if (!state) {
            planned.item.sidecar_change = std::string(xmp::to_word(xmp::SidecarChange::Created));
            mark_unplanned(planned, state.error().message);
            plan.items.push_back(std::move(planned));
            continue;
        }
        planned.change = state->change;
        planned.item.sidecar_change = std::string(xmp::to_word(state->change));
        planned.item.source_size = file_size_of(path);
        planned.item.undo_record = state->record;
        // The turn is added to the orientation the sidecar shows now, not to the catalogue's
        // value. In EXIF terms, 1 turned by 90 becomes 6, and 6 turned by 90 becomes 3.
        const auto turned = compose_orientation(state->orientation, clockwise);
        if (!turned) {
            mark_unplanned(planned, "Invalid orientation");
        } else {
            planned.item.orientation_before = state->orientation;
            planned.item.orientation_after = *turned;
            planned.new_orientation = *turned;
        }
        plan.items.push_back(std::move(planned));
    }
    return plan;
}

// The orientation the file had at planning. Items that reach change_file or put_back have it set;
// the fallback of 1 covers those whose value mark_unplanned cleared.
uint16_t old_orientation(const Planned& planned) {
    return static_cast<uint16_t>(planned.item.orientation_before.value_or(1));
}

// Done only as the file reads back: its EXIF, and its XMP packet where that follows.
std::optional<std::string> read_back(const Planned& planned) {
    const std::string& path = planned.item.source_path;
    const auto tag = read_orientation_tag(path);
    // An empty optional differs from any number, so a file whose entry cannot be read fails here
    // too and is reported as "none".
    if (tag != planned.new_orientation) {
        return "The written file reads as orientation " + (tag ? std::to_string(*tag) : std::string("none")) +
               " instead of " + std::to_string(planned.new_orientation);
    }
    // Checked only when the undo record holds packet bytes; a file without them is judged by its
    // EXIF entry alone.
    if (packet_bytes_of(planned.item.undo_record) && read_packet_orientation(path) != planned.new_orientation)
        return std::string("The file's XMP orientation does not read back as written");
    return std::nullopt;
}

// The item's file changed, or the message it failed with. An EXIF value that differs from the one
// planned was written by someone else meanwhile: it is put back and the photo is not turned.
std::optional<std::string> change_file(const Planned& planned) {
    const std::string& path = planned.item.source_path;
    // Sidecars end here: they rely on the result of xmp::apply and do not go through read_back,
    // which looks for an EXIF entry.
    if (planned.change) {
        const auto applied = xmp::apply(path, *planned.change, old_orientation(planned),
                                        planned.new_orientation, planned.item.undo_record);
        if (!applied) return applied.error().message;
        return std::nullopt;
    }
    const auto& record = planned.item.undo_record;
    if (inserts_orientation(record)) {
        // Its hash before is checked as the file is read for its new copy.
        const auto written = insert_exif_orientation(path, planned.new_orientation, record);
        if (!written) return "Failed to write EXIF orientation: " + written.error().message;
        return read_back(planned);
    }
    // Compared before the in-place write, so a file edited since planning is left untouched. A
    // record without a hash skips this check, and the comparison of the previous value below still
    // applies.
    if (const auto before = hash_of(record); before && hash::compute_file_xxhash64(path) != before)
        return std::string("The file changed while the fix was running");
    const auto previous = write_exif_orientation(path, planned.new_orientation);
    if (!previous) return "Failed to write EXIF orientation: " + previous.error().message;
    // The write worked without error but found no entry to overwrite, although the plan expected
    // one.
    if (!*previous) return std::string(kNoTag);
    // Say the plan was 1 to 6 and the write reports that it replaced an 8: someone else turned the
    // file, so 8 is written back and the photo fails.
    if (**previous != old_orientation(planned)) {
        std::string message = "Orientation tag changed while the fix was running";
        // The value someone else wrote goes back; when it cannot, the file holds ours, and the
        // photographer must hear both.
        const auto back = write_exif_orientation(path, **previous, packet_bytes_of(record));
        if (!back) {
            message += "; putting back its orientation " + std::to_string(**previous) +
                       " failed: " + back.error().message;
        } else if (read_orientation_tag(path) != **previous) {
            message += "; its orientation " + std::to_string(**previous) + " does not read back";
        }
        return message;
    }
    return read_back(planned);
}

// The reverse of change_file, with the same three cases, which must be kept in step with it. It
// reads only the planned item, so it can run for any file that was changed.
Status put_back(const Planned& planned) {
    if (planned.change) {
        return xmp::revert(planned.item.source_path, *planned.change, old_orientation(planned),
                           planned.new_orientation, planned.item.undo_record);
    }
    // The file had no entry before, so writing the old value in place would leave it with one it
    // never had; the insertion itself has to be undone.
    if (inserts_orientation(planned.item.undo_record)) {
        auto undone = undo_exif_turn(planned.item.source_path, old_orientation(planned),
                                     planned.new_orientation, planned.item.undo_record);
        if (!undone) return std::move(undone).error();
        return ok();
    }
    // The original packet bytes go back along with the EXIF value, so that the two do not disagree
    // afterwards.
    auto written = write_exif_orientation(planned.item.source_path, old_orientation(planned),
                                          packet_bytes_of(planned.item.undo_record));
    if (!written) return std::move(written).error();
    return ok();
}

Status set_items_state(db::Database& db, const std::vector<Planned>& items, FileItemState state,
                       const std::string& message) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        for (const auto& planned : items) {
            // Unplanned items were journalled as failed with their own message, and moving them
            // would lose it.
            if (planned.unplanned) continue;
            CV_TRY(db::FileOperationRepository::move_item(conn, planned.item.id,
                                                          {planned.item.state, state, {}, {}, {}, message}));
        }
        return ok();
    });
}

// With skip_unplanned set, items that failed at planning keep their own reason and only their
// siblings get this message. After a failed file change it is false, because a photo that got that
// far has no unplanned items.
Status set_items_failed(db::Database& db, const std::vector<Planned>& items, const std::string& message,
                        bool skip_unplanned) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        for (const auto& planned : items) {
            if (skip_unplanned && planned.unplanned) continue;
            CV_TRY(db::FileOperationRepository::move_item(
                conn, planned.item.id, {planned.item.state, FileItemState::Failed, {}, {}, {}, message}));
        }
        return ok();
    });
}

Status record_turned(db::Database& db, const PhotoPlan& photo, int64_t started) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        // Any error returned inside gives up the whole transaction, so the catalogue cannot show a
        // turn whose items are still pending, or the other way round.
        return db::transaction(conn, [&]() -> Status {
            for (const auto& planned : photo.items) {
                const auto& item = planned.item;
                CV_TRY(
                    db::AssetRepository::set_file_orientation(conn, *item.file_id, planned.new_orientation));
                // A RAW photo's turn is written to its sidecar, so the catalogue's orientation for
                // the RAW file has to follow it here.
                if (planned.change) {
                    CV_TRY(db::AssetRepository::set_raw_orientation(conn, photo.asset_id,
                                                                    planned.new_orientation));
                }
                if (planned.change == xmp::SidecarChange::Created) {
                    model::AssetFile row;
                    row.id = *item.file_id;
                    row.asset_id = photo.asset_id;
                    row.file_role = FileRole::Sidecar;
                    row.file_path = item.source_path;
                    struct stat st {};
                    // Measured again because the size taken at planning was 0 for a sidecar that
                    // did not exist.
                    row.file_size =
                        ::stat(item.source_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
                    row.orientation = 1;
                    row.modified_at = started;
                    CV_TRY(db::AssetRepository::add_file(conn, row));
                }
                CV_TRY(db::FileOperationRepository::move_item(
                    conn, item.id, {item.state, FileItemState::Completed, {}, {}, {}, {}}));
            }
            // Added once per photo, not per file: a JPEG and a sidecar both turned by 90 add 90,
            // not 180.
            return db::AssetRepository::add_rotation_applied(conn, photo.asset_id, photo.clockwise);
        });
    });
}

}  // namespace

// Maps each photo in turned that shares a written file with another photo in scope to a message
// naming that other one. The scope has to be wider than the turned photos, since the other owner
// may not be among them.
std::unordered_map<std::string, std::string> shared_file_refusals(
    const std::vector<model::AssetWithFiles>& scope, const std::vector<std::string>& turned,
    std::string_view consequence) {
    std::unordered_map<std::string, std::string> out;
    // Returns early because the loop below looks up the files of every photo in scope on disk.
    if (turned.empty()) return out;
    // Each file with the first two photos that name it: enough to name another for any of them.
    std::unordered_map<std::string, std::vector<std::pair<const std::string*, std::string>>> owners;
    std::unordered_map<std::string, std::vector<std::string>> keys_of;
    const std::unordered_set<std::string> wanted(turned.begin(), turned.end());
    for (const auto& photo : scope) {
        for (auto& [key, path] : written_files(photo)) {
            auto& named = owners[key];
            // A photo may name one file through two of its own rows; counting it twice would fill
            // both places and hide a real second owner.
            const bool again = std::any_of(named.begin(), named.end(),
                                           [&](const auto& owner) { return *owner.first == photo.asset.id; });
            if (!again && named.size() < 2)
                named.emplace_back(&photo.asset.id, std::string(last_component(path)));
            // Owners are gathered for the whole scope, but keys only for the photos asked about,
            // as only those can be refused.
            if (wanted.count(photo.asset.id) != 0) keys_of[photo.asset.id].push_back(key);
        }
    }
    for (const auto& id : turned) {
        const auto keys = keys_of.find(id);
        // No entry means the photo is outside the scope or has no file present to write, so there
        // is nothing to share.
        if (keys == keys_of.end()) continue;
        for (const auto& key : keys->second) {
            const auto& named = owners.at(key);
            // If photos A, B and C name one file, only A and B are kept: A is told of B, while B
            // and C are told of A.
            const auto other = std::find_if(named.begin(), named.end(),
                                            [&](const auto& owner) { return *owner.first != id; });
            if (other == named.end()) continue;
            out.emplace(id, "This file is also photo " + text::sanitize_utf8(other->second) +
                                " of this shoot: " + std::string(consequence));
            break;
        }
    }
    return out;
}

// Checks the requests, plans every photo, writes the journal, then turns photo by photo and closes
// the operation. A file that fails only affects its photo and is counted in the outcome; an error
// return means bad input or a database failure.
Result<RotationOutcome> apply_rotations(const std::shared_ptr<db::Database>& db,
                                        const std::optional<std::string>& session_id,
                                        const std::vector<RotationRequest>& requests,
                                        const RotationProgress& progress,
                                        const std::shared_ptr<std::atomic<bool>>& cancel,
                                        const model::OperationTag& tag) {
    std::unordered_set<std::string> listed;
    for (const auto& request : requests) {
        // 45 is refused, while 0 and 360 pass and are skipped when planning.
        if (request.clockwise % 90 != 0) {
            return invalid("Rotation must be a multiple of 90 degrees, got " +
                           std::to_string(request.clockwise));
        }
        // Both entries would be planned from the same starting orientation, so 90 listed twice
        // would plan 1 to 6 two times instead of reaching 3.
        if (!listed.insert(request.asset_id).second)
            return invalid("Photo " + request.asset_id + " is listed twice");
    }

    CV_ASSIGN(const auto photos, db->with_conn([&](db::Connection& conn) {
        return db::AssetRepository::list_assets_in_scope(conn, session_id);
    }));
    CV_ASSIGN(const auto roots,
              db->with_conn([](db::Connection& conn) { return db::LibraryRootRepository::list(conn); }));
    // Holds pointers into photos, which must stay alive and unchanged while this map is used.
    std::unordered_map<std::string, const model::AssetWithFiles*> by_id;
    for (const auto& photo : photos)
        by_id.emplace(photo.asset.id, &photo);
    const std::string op_id = new_uuid_v4();
    const int64_t started = now_ms();

    std::vector<std::string> asked;
    for (const auto& request : requests)
        asked.push_back(request.asset_id);
    const auto shared = shared_file_refusals(photos, asked);

    RotationOutcome outcome;
    std::vector<PhotoPlan> plan;
    for (const auto& request : requests) {
        // Full turns change nothing and are dropped before the lookup, so such a request is not
        // refused even for a photo outside this shoot.
        if (request.clockwise % 360 == 0) continue;
        const auto found = by_id.find(request.asset_id);
        // Returning here leaves nothing to undo: neither the journal nor a file has been written
        // yet.
        if (found == by_id.end()) return invalid("Photo " + request.asset_id + " is not part of this shoot");
        const model::AssetWithFiles& photo = *found->second;
        if (photo.asset.status == model::AssetStatus::Missing) continue;
        if (rotation_block(photo)) {
            ++outcome.blocked;
            continue;
        }
        // Larger turns are reduced first, so 450 is planned and later recorded as 90.
        auto photo_plan = plan_photo(photo, request.clockwise % 360, op_id, started, roots);
        // The refused photo stays in the plan with all items failed, so that it reaches the
        // journal and is counted in files_failed.
        if (const auto refused = shared.find(photo.asset.id); refused != shared.end()) {
            for (auto& planned : photo_plan.items)
                mark_unplanned(planned, refused->second);
        }
        // A photo with none of its files on disk has no items and is left out of the journal and
        // the counts.
        if (!photo_plan.items.empty()) plan.push_back(std::move(photo_plan));
    }
    if (plan.empty()) return outcome;

    std::vector<model::FileOperationItem> items;
    for (const auto& photo : plan) {
        for (const auto& planned : photo.items)
            items.push_back(planned.item);
    }
    model::FileOperation op;
    op.id = op_id;
    op.operation_type = model::FileOperationType::Orientation;
    op.status = FileOperationStatus::Running;
    op.total_assets = static_cast<uint32_t>(plan.size());
    op.total_files = static_cast<uint32_t>(items.size());
    op.created_at = started;
    op.started_at = started;
    op.version = 1;
    model::OperationTag written = tag;
    if (!written.session_id) written.session_id = session_id;
    // Has to succeed before the first file is touched, because start-up recovery finds interrupted
    // work through these rows.
    CV_TRY(db->with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::create_journalled(conn, op, written, items);
    }));
    outcome.operation_id = op_id;
    log::info(kTarget, "Applying orientation fix", {{"op_id", op_id}, {"files", items.size()}});

    const uint64_t total = items.size();
    uint64_t done = 0;
    bool stopped = false;
    for (const auto& photo : plan) {
        // Once seen, a cancel holds for all remaining photos. It is looked at between photos only,
        // so one is not stopped with half of its files turned.
        stopped = stopped || (cancel && cancel->load(std::memory_order_acquire));
        if (stopped) {
            done += photo.items.size();
            CV_TRY(set_items_state(*db, photo.items, FileItemState::Cancelled, "Stopped before this photo"));
            // Cancelled files count as failed, so an operation stopped after its first photo ends
            // as partially completed rather than completed.
            outcome.files_failed += static_cast<uint32_t>(photo.items.size());
            continue;
        }
        bool any_unplanned = false;
        for (const auto& planned : photo.items)
            any_unplanned = any_unplanned || planned.unplanned;
        // Decided before any file of the photo is changed, so its JPEG is not turned while its
        // sidecar cannot be.
        if (any_unplanned) {
            done += photo.items.size();
            CV_TRY(set_items_failed(*db, photo.items,
                                    "Not turned: another file of this photo cannot be turned", true));
            outcome.files_failed += static_cast<uint32_t>(photo.items.size());
            continue;
        }

        std::optional<std::string> failure;
        // Declared outside the loop because it is needed afterwards: it is both the index of the
        // file that failed and the number of files changed before it.
        size_t applied = 0;
        for (; applied < photo.items.size(); ++applied) {
            const auto& planned = photo.items[applied];
            ++done;
            // Called before the file is changed, so the last call already shows done equal to
            // total. Skipped photos raise done without a call.
            if (progress) progress(done, total, planned.item.source_path);
            failure = change_file(planned);
            if (failure) break;
        }
        if (failure) {
            log::warn(kTarget, "Orientation fix failed for file",
                      {{"path", photo.items[applied].item.source_path}, {"msg", *failure}});
            // With applied at 2 this puts back item 1, then item 0; with 0 it does not run.
            // Testing before the decrement keeps the unsigned index from wrapping into the loop.
            for (size_t i = applied; i-- > 0;) {
                const auto back = put_back(photo.items[i]);
                // A failed put-back is logged and the loop goes on, so one stubborn file does not
                // keep the others from being restored.
                if (!back) {
                    log::warn(kTarget, "Could not put the orientation back",
                              {{"path", photo.items[i].item.source_path}, {"error", back.error().message}});
                }
            }
            CV_TRY(set_items_failed(*db, photo.items, *failure, false));
            outcome.files_failed += static_cast<uint32_t>(photo.items.size());
            continue;
        }

        auto recorded = record_turned(*db, photo, started);
        // The files are already turned, so a passing database error gets a second try. The first
        // attempt's transaction did not go through, so the turn is not added twice. If this fails
        // too, the items stay pending for recovery.
        if (!recorded) recorded = record_turned(*db, photo, started);
        if (!recorded) return std::move(recorded).error();
        outcome.turned.push_back(photo.asset_id);
        outcome.files_done += static_cast<uint32_t>(photo.items.size());
    }

    // Three files done and one failed gives partially completed; none done and one failed gives
    // failed.
    const FileOperationStatus status = outcome.files_failed == 0 ? FileOperationStatus::Completed
                                       : outcome.files_done > 0  ? FileOperationStatus::PartiallyCompleted
                                                                 : FileOperationStatus::Failed;
    CV_ASSIGN(const auto turned,
              db->with_conn([&](db::Connection& conn) -> Result<std::vector<model::AssetWithFiles>> {
                  CV_TRY(db::FileOperationRepository::update_operation_progress(
                      conn, op_id, static_cast<uint32_t>(outcome.turned.size()), outcome.files_done, 0));
                  CV_TRY(db::FileOperationRepository::move_operation(
                      conn, op_id, FileOperationStatus::Running, status, std::nullopt));
                  // Read again after the turns were recorded, so the preview versions below
                  // reflect the new state.
                  return db::AssetRepository::get_assets_by_ids(conn, outcome.turned);
              }));
    std::unordered_map<std::string, uint32_t> versions;
    for (const auto& photo : turned)
        versions.emplace(photo.asset.id, photo.preview_version());
    // Goes through outcome.turned rather than the map to keep the order in which photos were
    // turned; a photo the query did not return gets no version.
    for (const auto& id : outcome.turned) {
        if (const auto found = versions.find(id); found != versions.end()) {
            outcome.preview_versions.emplace_back(id, found->second);
        }
    }
    return outcome;
}

}  // namespace corvane::core::file_ops
