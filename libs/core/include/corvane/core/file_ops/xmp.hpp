// The orientation of a RAW photo lives in its XMP sidecar (RAW files are never modified). The
// sidecar is edited as text, never parsed and re-serialised, so whatever other software wrote
// there stays byte for byte as it was; the orientation is looked for only in the markup, as an
// XML reader finds it, never in comments, processing instructions, CDATA, text content or the
// values of other attributes.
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

    bool operator==(const SidecarState&) const = default;
};

// Every failure below is an AppError whose message is the English text shown to the user and
// kept in the journal item.

// The sidecar as it is before a turn: missing gives (fallback, created), a valid orientation V
// gives (V, replaced), anything else (fallback, added). A sidecar that cannot be read as UTF-8
// text (or is no regular file, or is larger than kMaxSidecarBytes) is "Cannot read the sidecar: {}".
Result<SidecarState> inspect(const std::filesystem::path& path, uint16_t fallback);

// Makes the planned change after checking that the sidecar is still as it was when planned. Every
// write is read back from the disk and must hold the orientation it was meant to.
Status apply(const std::filesystem::path& path, SidecarChange change, uint16_t old_orientation,
             uint16_t new_orientation);

// Takes an applied change back, only while the sidecar still holds the new orientation.
Status revert(const std::filesystem::path& path, SidecarChange change, uint16_t old_orientation,
              uint16_t new_orientation);

// A new sidecar holding only the orientation, byte for byte the standard XMP packet.
std::string sidecar_template(uint16_t orientation);

// Text helpers, exposed for the start-up recovery and for tests.

// The byte range [first, second) of the tiff:Orientation value in the markup: the first attribute
// form (in either quote) first, else the first element form "<tiff:Orientation>…<".
std::optional<std::pair<size_t, size_t>> value_range(std::string_view text);
// The orientation 1 to 8 the text holds; anything else is none.
std::optional<uint16_t> read_orientation(std::string_view text);
// The text with the orientation set: the value replaced in place, else the attribute inserted
// into the rdf:Description where the tiff prefix is bound.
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
