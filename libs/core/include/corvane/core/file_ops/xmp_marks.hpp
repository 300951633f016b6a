// The stars and colour label editors keep in XMP (xmp:Rating, xmp:Label), as a photo's sidecar or
// its JPEG's packet holds them: found by namespace the way the orientation is (xmp_text.hpp), with
// references decoded. Reading only; nothing here writes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::core::file_ops::xmp {

inline constexpr std::string_view kXmpNamespace = "http://ns.adobe.com/xap/1.0/";

struct EditorMarks {
    // -1 to 5 as written: -1 rejected, 0 no stars. None when absent, or a value editors do not
    // write (not a whole number, outside -1 to 5).
    std::optional<int> rating;
    // The label as written (such as "Red"), blanks around it removed; none when absent
    // or empty.
    std::optional<std::string> label;

    bool operator==(const EditorMarks&) const = default;
};

// The marks the text holds. Fails with the reason when it is not well-formed XML, holds a property
// twice, or one with markup inside its element.
Result<EditorMarks> read_editor_marks(std::string_view xmp_text);

// The rating a value as read says: a whole number -1 to 5, blanks around it, a leading "+" and a
// fraction of zeros ("3.0") allowed; anything else is none.
std::optional<int> rating_of(std::string_view value);

// The marks of a sidecar; none held (no failure) when there is no file at the path. Refused as a
// turn refuses the sidecar (unreadable, not UTF-8, a NUL byte) or as read_editor_marks refuses it.
Result<EditorMarks> sidecar_marks(const std::filesystem::path& sidecar);

// The marks of a JPEG's XMP packet (the first standard one, which a turn also writes); none held
// when the JPEG has no packet or cannot be read as a JPEG.
Result<EditorMarks> jpeg_marks(const std::filesystem::path& jpeg);

// Each mark from `first` where it holds one, else from `second`.
EditorMarks merged(EditorMarks first, const EditorMarks& second);

}  // namespace corvane::core::file_ops::xmp
