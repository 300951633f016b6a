// The orientation of a RAW photo lives in its XMP sidecar (RAW files are never modified). This is
// the sidecar as a file: read whole, refused when it cannot be read as the text xmp_text.hpp reads,
// and every change written through a temporary beside it, read back from the disk and checked
// against the plan and the journal's record, so an undo can give the sidecar back byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/file_ops/xmp_text.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::file_ops::xmp {

// A sidecar is read whole; none comes near this, and a larger file fails its photo.
inline constexpr size_t kMaxSidecarBytes = size_t{16} << 20;

// Every failure below is an AppError whose message is the English text shown to the user and
// kept in the journal item.

// The sidecar as it is before a turn: missing gives (fallback, created), else what state_of tells
// of its text. A sidecar that cannot be read as UTF-8 text (or is no regular file, or is larger than
// kMaxSidecarBytes) is "Cannot read the sidecar: {}"; one holding a NUL byte, which the parser
// would take for the end of the text, is "The sidecar holds a NUL byte".
Result<SidecarState> inspect(const std::filesystem::path& path, uint16_t fallback);

// The sidecar's text, none when there is no entry at the path; refused as inspect refuses it.
Result<std::optional<std::string>> read_sidecar(const std::filesystem::path& path);

// Makes the planned change after checking that the sidecar is still as it was when planned (its
// bytes, when the record is given). Every write is read back from the disk and must hold the
// orientation it was meant to. A sidecar that is a symbolic link stays one: the file it names is
// written, through a temporary beside that file. A write that fails leaves no temporary behind.
Status apply(const std::filesystem::path& path, SidecarChange change, uint16_t old_orientation,
             uint16_t new_orientation, const std::optional<std::string>& record = std::nullopt);

// Takes an applied change back, only while the sidecar still holds the new orientation. With the
// journal's record the sidecar must come back byte for byte as it was before the turn, or it is
// left alone and the revert fails; without one (journals written before records were kept) the
// value is put back as the old orientation and an added attribute removed.
Status revert(const std::filesystem::path& path, SidecarChange change, uint16_t old_orientation,
              uint16_t new_orientation, const std::optional<std::string>& record = std::nullopt);

// Whether the sidecar is already as it was before the turn the record describes: byte for byte
// (its hash as recorded), or, for a sidecar the turn created, no entry at the path. An undo that a
// crash cut off after the file was back finds it so; false without a readable record.
bool as_before_turn(const std::filesystem::path& path, SidecarChange change,
                    const std::optional<std::string>& record);

// The file a write of the sidecar replaces: the path itself, or the file a symbolic link there
// leads to (links followed to the end). Fails when a link leads nowhere.
Result<std::filesystem::path> written_file(const std::filesystem::path& path);

enum class Placement {
    Replace,  // the sidecar is rewritten; whatever is at the path is replaced
    OnlyNew,  // the sidecar is new; a file that appeared at the path meanwhile is never replaced
};

// How the names of the temporaries a sidecar is written through end (see temporary_path).
inline constexpr std::string_view kTemporaryEnd = ".xmp.corvane-tmp";

// A new name for a temporary through which "IMG_1.XMP" is written, another on each call:
// "IMG_1.XMP.{16 hexadecimal digits}.xmp.corvane-tmp" beside it. The write creates it only where
// no file has that name, so no file of anyone else's is ever overwritten or put in the sidecar's place.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Removes the temporaries a write of the sidecar left (a crash between its creation and its
// rename): the regular files beside the file the write replaces (see written_file) named as
// temporary_path names them for it, and nothing else. Returns how many it removed.
uint32_t remove_temporaries(const std::filesystem::path& sidecar);

// Writes the text as every sidecar change is written: through a temporary beside the file (a link's
// target), synced and renamed; with `unchanged_from`, only while the sidecar still holds that text.
Status write_sidecar(const std::filesystem::path& path, std::string_view text, Placement placement,
                     const std::optional<std::string>& unchanged_from);

}  // namespace corvane::core::file_ops::xmp
