/*
 * Takes a photo's rating and label out of XMP text, whether that text is a sidecar or a JPEG's
 * packet. Both readers hand it to read_editor_marks, which fails on text it cannot parse, while a
 * source without XMP gives empty marks. merged then fills the gaps of one result from another.
 */
#include "corvane/core/file_ops/xmp_marks.hpp"

#include <array>
#include <charconv>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/file_ops/xmp_text.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace {

// The order counts: read_editor_marks takes index 0 as the rating and index 1 as the label.
constexpr std::array<Property, 2> kMarks{
    Property{kXmpNamespace, "Rating", "xmp", "rating"},
    Property{kXmpNamespace, "Label", "xmp", "label"},
};

}  // namespace

std::optional<int> rating_of(std::string_view value) {
    value = text::trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // Stops a second sign, as in "+-1", whose minus from_chars would accept.
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    // The XMP type is a real number: "3.0" and "-1.00" are whole numbers too.
    if (const size_t point = value.find('.'); point != std::string_view::npos) {
        const auto fraction = value.substr(point + 1);
        if (fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
        value = value.substr(0, point);
    }
    // Leading zeros count towards the length: "003" gives 3, "0003" gives none.
    if (value.empty() || value.size() > 3) return std::nullopt;
    int parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    if (negative) parsed = -parsed;
    if (parsed < -1 || parsed > 5) return std::nullopt;
    return parsed;
}

Result<EditorMarks> read_editor_marks(std::string_view xmp_text) {
    CV_ASSIGN(const auto found, find_properties(xmp_text, kMarks));
    EditorMarks marks;
    // A rating that is present but unusable, such as "3.5", reads as none instead of failing the
    // call.
    if (found[0]) marks.rating = rating_of(found[0]->value);
    if (found[1]) {
        const auto label = text::trim(found[1]->value);
        if (!label.empty()) marks.label = std::string(label);
    }
    return marks;
}

Result<EditorMarks> sidecar_marks(const std::filesystem::path& sidecar) {
    CV_ASSIGN(const auto text, read_sidecar(sidecar));
    if (!text) return EditorMarks{};
    return read_editor_marks(*text);
}

Result<EditorMarks> jpeg_marks(const std::filesystem::path& jpeg) {
    const auto packet = exif::jpeg_xmp_packet(jpeg);
    if (!packet) return EditorMarks{};
    return read_editor_marks(packet->text);
}

EditorMarks merged(EditorMarks first, const EditorMarks& second) {
    // Fields are filled separately: rating 3 without a label, merged with rating 5 and "Red",
    // gives 3 and "Red".
    if (!first.rating) first.rating = second.rating;
    if (!first.label) first.label = second.label;
    return first;
}

}  // namespace corvane::core::file_ops::xmp
