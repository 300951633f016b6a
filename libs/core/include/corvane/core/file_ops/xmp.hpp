// The orientation of a RAW photo lives in its XMP sidecar (RAW files are never modified). The
// sidecar is read by an XML parser, which finds the orientation the way XMP readers such as
// exiftool do: by namespace (any prefix bound to the TIFF namespace is it, "tiff" bound to another
// namespace is not; a "tiff" prefix bound nowhere is taken for it, as exiftool takes it) and with
// character and entity references decoded; comments, processing instructions and the values of
// other properties never count. It is written as text: a change replaces the bytes of the value
// (or inserts one attribute, with the declaration it needs), so every other byte stays as it was
// and an undo can give the sidecar back byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "corvane/core/result.hpp"

namespace corvane::core::file_ops::xmp {

// What turning a photo does to its sidecar; planned before the turn and kept in the journal so
// that the same change can be applied and reverted later.
enum class SidecarChange {
    Created,   // there was no sidecar: a new one is written from the template
    Replaced,  // the sidecar held a valid orientation: its value is replaced
    Added,     // the sidecar held none: the orientation attribute is inserted
};

// "xmp:created", "xmp:replaced", "xmp:added": the journal's word for a change.
std::string_view to_word(SidecarChange change);
std::optional<SidecarChange> change_from_word(std::string_view word);

inline constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// A sidecar is read whole; none comes near this, and a larger file fails its photo.
inline constexpr size_t kMaxSidecarBytes = size_t{16} << 20;

struct SidecarState {
    uint16_t orientation = 1;
    SidecarChange change = SidecarChange::Created;
    // What the undo needs to give the sidecar back byte for byte, for the journal item's
    // undo_record: the sidecar's hash, and the value's bytes it replaces or the text it inserts.
    std::string record;

    bool operator==(const SidecarState&) const = default;
};

// Every failure below is an AppError whose message is the English text shown to the user and
// kept in the journal item.

// The sidecar as it is before a turn: missing gives (fallback, created), a valid orientation V
// gives (V, replaced), none where one can be added (fallback, added). A sidecar that cannot be
// read as UTF-8 text (or is no regular file, or is larger than kMaxSidecarBytes) is "Cannot read
// the sidecar: {}"; one whose orientation cannot be told or written unambiguously, or holds a
// value that is no orientation (which an undo could not put back), fails with its reason.
Result<SidecarState> inspect(const std::filesystem::path& path, uint16_t fallback);

// Makes the planned change after checking that the sidecar is still as it was when planned (its
// bytes, when the record is given). Every write is read back from the disk and must hold the
// orientation it was meant to. A sidecar that is a symbolic link stays one: the file it names is
// written, through a temporary beside that file.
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

// A new sidecar holding only the orientation, byte for byte the standard XMP packet.
std::string sidecar_template(uint16_t orientation);

// Text helpers, exposed for the start-up recovery, a JPEG's XMP packet and tests.

// Where the orientation stands in the text.
struct ValueSpot {
    size_t begin = 0;  // the value's bytes as stored, references not decoded: [begin, end)
    size_t end = 0;
    std::string value;  // the value as an XML reader reads it
    bool attribute = false;
    size_t name = 0;  // where an attribute's name starts
};

// The one orientation of the text (as an attribute of an element or as an element of its own),
// none when it has none. Fails with the reason when the text is not well-formed XML, holds more
// than one orientation, or one with markup inside its element.
Result<std::optional<ValueSpot>> find_orientation(std::string_view text);
// The orientation 1 to 8 a value as read says: decimal, blanks around it and a leading "+"
// allowed; anything else is none.
std::optional<uint16_t> orientation_of(std::string_view value);
// The byte range of the orientation's value; none without one or when it cannot be told.
std::optional<std::pair<size_t, size_t>> value_range(std::string_view text);
// The orientation 1 to 8 the text holds; anything else is none.
std::optional<uint16_t> read_orientation(std::string_view text);
// The text with the orientation set: the value's bytes replaced, else the attribute inserted
// into the first rdf:Description where a prefix is bound to the TIFF namespace, else into the
// first where "tiff" is free, with its declaration. Fails with the reason when neither can be.
Result<std::string> set_orientation(std::string_view text, uint16_t orientation);
// The text without the orientation attribute and the white space before it; unchanged when there
// is no attribute form.
std::string remove_orientation(std::string_view text);

enum class Placement {
    Replace,  // the sidecar is rewritten; whatever is at the path is replaced
    OnlyNew,  // the sidecar is new; a file that appeared at the path meanwhile is never replaced
};

// "IMG_1.XMP" is written through "IMG_1.xmp.corvane-tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace corvane::core::file_ops::xmp
