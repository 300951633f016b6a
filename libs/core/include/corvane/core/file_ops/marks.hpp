// Stars, colour labels and rejects written where editors read them: xmp:Rating and xmp:Label in a
// RAW photo's XMP sidecar and in a JPEG's XMP packet, as one journalled operation. Each file is
// written whole through a temporary (a sidecar as the turns write it, a JPEG as a turn that adds
// its orientation entry does), or in place for a JPEG whose packet's padding takes up the change,
// and its journal item's record keeps what its undo needs to give back every byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/core/file_ops/xmp_text.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/model/library_root.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

// What an editor is to read for a photo: xmp:Rating 0 to 5 (-1 for a rejected photo, which editors
// read as rejected) and xmp:Label with the colour's name as editors write it, none without one.
struct WantedMarks {
    int rating = 0;
    std::optional<std::string> label;

    bool operator==(const WantedMarks&) const = default;
};
WantedMarks wanted_marks(bool rejected, uint8_t rating, model::ColorLabel label);
// "Red", "Yellow", "Green", "Blue", "Purple"; none for no label.
std::optional<std::string> editor_label(model::ColorLabel label);

// Why a photo has no file an editor reads marks from: a PNG, a HEIC or a video (or another kind).
enum class MarksSkip { Png, Heic, Video, Other };
std::string_view to_word(MarksSkip skip);

// What the marks do to one file, planned before anything is written.
struct MarksRecord;
struct MarksFile {
    std::string path;
    std::optional<std::string> file_id;  // the catalogue's row (a sidecar not yet written has none)
    model::FileRole role = model::FileRole::Raster;
    int64_t size = 0;    // as found; 0 for a sidecar not yet written
    std::string record;  // the journal item's undo record (see marks.cpp)
    // The record as planned, so that the write and its read-back need not parse it again.
    std::shared_ptr<const MarksRecord> planned;
};

struct MarksPhotoPlan {
    std::vector<MarksFile> files;        // the files to write; none when each says it already
    std::optional<std::string> refused;  // a file the writer does not understand: "name: why"
    std::string refused_path;            // that file
    std::string refused_reason;          // and why alone, as its journal item keeps it
    std::optional<MarksSkip> skipped;    // no file of it carries marks editors read
    bool unchanged() const { return files.empty() && !refused && !skipped; }
};

// What a photo's plan is refused by besides its files' forms, as the turns refuse it: a sidecar
// that is a link leading outside every library root, and a file another photo of the shoot also
// names (hard links, one sidecar of two RAW photos), whose one write would mark both.
struct MarksTexts;
struct MarksContext {
    std::vector<library::LibraryRoot> roots;
    std::unordered_map<std::string, std::string> shared;  // photo id: why
    std::shared_ptr<MarksTexts> texts;                    // made once for the marks asked
};
// The context for planning `photos` of the shoot `scope` (every photo of it, whether planned or not).
Result<MarksContext> marks_context(db::Database& db, const std::vector<model::AssetWithFiles>& scope,
                                   const std::vector<std::string>& photos);

// Reads the photo's files (a RAW's sidecar, where the turns write it; a JPEG's first XMP packet)
// and plans the change that makes them say `wanted`. With `records`, each file's record is made
// (the JPEG read whole once for its hashes); the finish's plan shown to the photographer needs none.
MarksPhotoPlan plan_marks(const model::AssetWithFiles& photo, const WantedMarks& wanted, bool records,
                          const MarksContext& context);

struct MarksRequest {
    model::AssetWithFiles photo;
    WantedMarks wanted;
};

struct MarksOutcome {
    std::optional<std::string> operation_id;  // none when no file had to change
    uint32_t photos_done = 0;
    uint32_t photos_failed = 0;
    uint32_t photos_skipped = 0;  // without a file editors read marks from
    // The files the writes replaced, still open: each gives back its space when it closes, which
    // the caller can leave for after the photographer's wait (close_later).
    std::vector<UniqueFd> replaced;
};

using MarksProgress = std::function<void(uint64_t, uint64_t, const std::string&)>;

// Writes the marks of every photo whose files do not say them yet, as one journalled operation
// ("editor_marks"), planned and journalled a batch of photos at a time, each batch's items written
// before any of its files is touched. A photo is done when each of its files reads back as
// planned; one whose file cannot be written fails with the reason, the files it changed before put
// back. The cancel flag is read before each photo; the photos it stops are left as they are, their
// items "cancelled" (those not planned yet journalled so).
// `scope` is every photo of the shoot, asked or not (see marks_context); empty, the photos asked.
Result<MarksOutcome> apply_marks(const std::shared_ptr<db::Database>& db,
                                 const std::vector<MarksRequest>& requests,
                                 const std::vector<model::AssetWithFiles>& scope,
                                 const MarksProgress& progress,
                                 const std::shared_ptr<std::atomic<bool>>& cancel,
                                 const model::OperationTag& tag);

// How a marks item's file stands: as its write left it, as it was before it, or neither (changed
// by someone else, or unreadable).
enum class MarksOnDisk { Written, Before, Neither };
MarksOnDisk marks_on_disk(const std::string& path, model::FileRole role,
                          const std::optional<std::string>& record);

// Gives the file at `path` (where later moves put the item's file) back its bytes from before the
// write: only when the file is as the write left it, or when the bytes the write put in are all still
// there unchanged and taking them out is all the undo changes (another section changed the file
// since in other places). Back already counts as done.
Status revert_marks(const std::string& path, model::FileRole role, const std::optional<std::string>& record);

// Removes the temporaries a write of the file left (a crash before its rename).
uint32_t remove_marks_temporaries(const std::string& path, model::FileRole role);
// The sidecar's text without what a marks write put in, the rest as it is now (a turn's change
// made since stays); none when the write's bytes are not all found unchanged.
std::optional<std::string> without_marks(std::string_view text, const std::optional<std::string>& record);
// Whether the item's write made its sidecar (whose catalogue row its undo takes away again).
bool creates_sidecar(const std::optional<std::string>& record);
// Start-up recovery of an operation a crash cut off: each photo's pending items are settled by
// their files' hashes (all as written: completed, with a made sidecar's row; as before:
// "cancelled", not reached; some written: those put back and all "cancelled"; a file neither as
// before nor as written failed with why) and the temporaries beside them removed. Whether any
// was not done.
Result<bool> settle_marks(db::Database& db, const std::vector<model::FileOperationItem>& items,
                          uint32_t& cleaned);

}  // namespace corvane::core::file_ops
