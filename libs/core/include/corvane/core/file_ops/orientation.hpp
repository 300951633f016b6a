// What turning a photo stands on: the EXIF orientation of JPEG and TIFF-structured files (read
// and rewritten in place), composing an orientation with a turn, which photos can be turned
// at all, and where a RAW photo's XMP sidecar lives. Turning photos is in `orientation_apply.hpp`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/exif.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/library_root.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::file_ops {

// The photo's picture files are not all JPEG.
enum class RotationBlock { Format };
std::string_view to_word(RotationBlock block);

// The usable EXIF orientation (1 to 8) of a JPEG or TIFF-structured file, as the EXIF reader
// finds it; none when there is none.
std::optional<uint16_t> read_orientation_tag(const std::string& path);
// 1 when the file has no usable orientation; never fails.
uint16_t read_exif_orientation(const std::string& path);

// Rewrites the two value bytes in place and syncs the file; the previous value, or none when the
// file has no orientation entry (nothing is written then: a tag is never inserted). RAW files are
// refused without being opened. On failure the error's message is the I/O text callers quote.
// A JPEG's XMP packet that holds a valid tiff:Orientation is given the same value, in place and at
// the same length, so programs that prefer XMP agree; `packet_bytes`, when given, are written
// there instead (an undo giving back the packet's own old value, which may differ from the EXIF's).
// A packet value that cannot be rewritten at its length fails before anything is written.
Result<std::optional<uint16_t>> write_exif_orientation(
    const std::string& path, uint16_t value, const std::optional<std::string>& packet_bytes = std::nullopt);
// The orientation a JPEG's XMP packet holds, read by namespace; none without one.
std::optional<uint16_t> read_packet_orientation(const std::string& path);

// Why a turn is refused for a JPEG whose IFD0 has an orientation entry that holds no usable value.
inline constexpr std::string_view kNoOrientationEntry = "File has no EXIF orientation tag to update";

// What the undo of a JPEG's turn needs to give back its exact bytes, as the journal item's
// undo_record (JSON): the file's hash before the turn and the stored bytes of its XMP packet's
// orientation when the turn rewrites it; for a JPEG whose IFD0 has no orientation entry (an
// export, a scan), which the turn writes anew with one, the changes that take the entry out again.
// Fails, with the reason, for a file that cannot be turned.
Result<std::string> exif_undo_record(const std::string& path);
// Why a JPEG without a usable orientation entry cannot be given one, known before anything is
// written: the entry is added by writing the file anew through a temporary beside it, so its
// folder must be writable, with room for a copy, and the file must be its only name (a rewrite
// would part it from its hard links); the EXIF must take one more entry. None when it can.
std::optional<std::string> insertion_refusal(const std::string& path);
// Whether the record's turn adds the entry (the file is written anew) rather than rewriting it.
bool inserts_orientation(const std::optional<std::string>& record);
// Gives the JPEG the orientation entry `value` (and its XMP packet the same value) as the record
// planned: the file is written anew beside itself, synced, and renamed over the old one, so a crash
// leaves the old file or the new one. Only a file that still hashes as the record says is
// written, and only when the changes the record keeps for the undo are those this write makes.
Status insert_exif_orientation(const std::string& path, uint16_t value,
                               const std::optional<std::string>& record);
// Removes the temporaries a JPEG's rewrite left beside it (a crash before the rename); how many.
uint32_t remove_jpeg_temporaries(const std::string& path);
// Writes a JPEG anew as the splices (in file order, apart) change it, the way a turn that adds the
// entry does: through a temporary beside it, synced and renamed over it; only while the file hashes
// `source_hash`, and, when given, only when the new bytes hash `result_hash`.
Status write_jpeg_spliced(const std::string& path, const std::vector<exif::Splice>& splices,
                          const std::string& source_hash, const std::optional<std::string>& result_hash);
// Writes the bytes of the file open at `source` to `into` as the splices (in file order, apart)
// change them, a block at a time; only while they hash `source_hash` (failing with `changed`), and,
// when given, only when the bytes written hash `result_hash`.
Status copy_spliced(int source, int into, const std::vector<exif::Splice>& splices,
                    const std::string& source_hash, const std::optional<std::string>& result_hash,
                    std::string_view changed);
// The file's hash as it is and as the splices would leave it, read once a block at a time; none
// when it cannot be read or the splices do not fit it.
std::optional<std::pair<std::string, std::string>> spliced_hashes(const std::string& path,
                                                                  const std::vector<exif::Splice>& splices);
// How the undo of a JPEG's turn found the file: put back now, or already as it was before the
// turn (an undo or a recovery that a crash cut off after the file was back).
enum class ExifUndo { Reverted, AlreadyBack };
// Gives a turned JPEG back its bytes from before the turn: the EXIF orientation `previous` and the
// XMP packet's recorded bytes, in place; a file the turn wrote anew, anew again without the entry.
// The file is read a block at a time, so memory stays small whatever its size. With the record's hash the
// file is first proved to be the one turned: the bytes it would hold after the write must hash as before the
// turn, so a file replaced or edited since is never written ("The file was changed after the fix; left as
// is"), and a write half done (EXIF back, XMP not, or the reverse) is finished. Done only when the file reads
// back with that hash. Without a hash (journals written before it was kept) the EXIF value is put back while
// it reads `turned`.
Result<ExifUndo> undo_exif_turn(const std::string& path, uint16_t previous, uint16_t turned,
                                const std::optional<std::string>& record);
// Whether the JPEG reads as the turn wrote it: EXIF `turned`, and its XMP packet too when the
// record says the turn rewrote it.
bool exif_turn_on_disk(const std::string& path, uint16_t turned, const std::optional<std::string>& record);

// From such a record: the packet's old bytes, and the file's hash before the turn.
std::optional<std::string> packet_bytes_of(const std::optional<std::string>& record);
std::optional<std::string> hash_of(const std::optional<std::string>& record);

// Why a sidecar that is a symbolic link cannot be written: it leads nowhere, or to a file outside
// every library root. None for a sidecar that is no link or leads into the library.
std::optional<std::string> sidecar_link_refusal(const std::string& path,
                                                const std::vector<library::LibraryRoot>& roots);

// None for a turn that is not a multiple of 90 or an orientation outside 1 to 8; a mirrored
// orientation stays mirrored.
std::optional<uint16_t> compose_orientation(uint16_t orientation, uint32_t clockwise);
// The clockwise turn of 90, 180 or 270 that takes `previous` to `written`; 0 when none does.
uint32_t turn_between(uint16_t previous, uint16_t written);

// None when the photo can be turned: JPEG raster files (with or without RAW) or RAW alone.
std::optional<RotationBlock> rotation_block(const model::AssetWithFiles& asset);

// The photo's XMP sidecar for one of its RAW files: a listed .xmp file with its id, else the RAW's
// path with the extension "xmp" and no id.
std::pair<std::string, std::optional<std::string>> sidecar_path(const model::AssetWithFiles& asset,
                                                                const std::string& raw_path);

}  // namespace corvane::core::file_ops
