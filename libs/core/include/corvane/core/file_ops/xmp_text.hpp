// The text of an XMP packet (a RAW photo's sidecar, a JPEG's packet) as XMP readers such as exiftool
// read it, and the changes of its orientation made as text. Nothing here touches a file: xmp.hpp
// reads and writes sidecars with these.
//
// The text is read by an XML parser, which finds the orientation by namespace (any prefix bound to
// the TIFF namespace is it, "tiff" bound to another namespace is not; a "tiff" prefix bound nowhere
// is taken for it, as exiftool takes it) and with character and entity references decoded;
// comments, processing instructions and the values of other properties never count. In a packet
// (a text holding rdf:RDF) the photo's orientation is only a property of a description that rdf:RDF
// holds, as an attribute of the description or an element of its own: one inside the structure of
// another property (a resource it was derived from, a list's item) describes that, not the photo.
// A text without rdf:RDF, such as a fragment, is read whole: any element's orientation counts.
// A change replaces the bytes of the value (or inserts one attribute, with the declaration it
// needs), so every other byte stays as it was and an undo can give the text back byte for byte.
// Reading costs a time that grows with the length of the text only, however deep it nests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/file_ops/turn_record.hpp"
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

// A new sidecar holding only the orientation, byte for byte the standard XMP packet.
std::string sidecar_template(uint16_t orientation);

// Where the orientation stands in the text.
struct ValueSpot {
    size_t begin = 0;  // the value's bytes as stored, references not decoded: [begin, end)
    size_t end = 0;
    std::string value;  // the value as an XML reader reads it
    bool attribute = false;
    size_t name = 0;  // where an attribute's name starts
    // An element's whole extent, from its "<" to its end tag's ">" ([0, 0) for an attribute).
    size_t element_begin = 0;
    size_t element_end = 0;
};

// The one orientation of the text (as an attribute of a description or as an element of its own),
// none when it has none. Fails with the reason when the text is not well-formed XML, holds more
// than one orientation, or one with markup inside its element.
Result<std::optional<ValueSpot>> find_orientation(std::string_view text);
// A simple property of the photo, known by its namespace and name wherever it stands, as the
// orientation is. `usual` is the prefix exiftool takes for the namespace where none declares it;
// `what` names the property in a refusal ("The sidecar holds more than one rating").
struct Property {
    std::string_view ns;
    std::string_view name;
    std::string_view usual;
    std::string_view what;
};
inline constexpr Property kOrientation{kTiffNamespace, "Orientation", "tiff", "orientation"};

// The one value of a property, found and refused as find_orientation finds and refuses the
// orientation.
Result<std::optional<ValueSpot>> find_property(std::string_view text, const Property& property);
// Several properties of one text, parsed once; each found as find_property finds it, in order.
Result<std::vector<std::optional<ValueSpot>>> find_properties(std::string_view text,
                                                              std::span<const Property> properties);
// The orientation 1 to 8 a value as read says: decimal, blanks around it and a leading "+"
// allowed; anything else is none.
std::optional<uint16_t> orientation_of(std::string_view value);
// The byte range of the orientation's value; none without one or when it cannot be told.
std::optional<std::pair<size_t, size_t>> value_range(std::string_view text);
// The orientation 1 to 8 the text holds; anything else is none.
std::optional<uint16_t> read_orientation(std::string_view text);
// The text with the orientation set: the value's bytes replaced, else the attribute inserted into
// the first description (of those rdf:RDF holds, in a packet) where a prefix is bound to the TIFF
// namespace, else into the first where "tiff" is free, with its declaration. Fails with the reason
// when neither can be.
Result<std::string> set_orientation(std::string_view text, uint16_t orientation);
// The text without the orientation attribute and the white space before it; unchanged when there
// is no attribute form.
std::string remove_orientation(std::string_view text);

// How a turn inserts the orientation attribute into a text that has none: after the name of a
// description, with the prefix used and whether its declaration goes in with it.
struct Insertion {
    size_t at = 0;
    std::string prefix;
    bool declare = false;

    bool operator==(const Insertion&) const = default;
};

struct SidecarState {
    uint16_t orientation = 1;
    SidecarChange change = SidecarChange::Created;
    // The turn's record, as the journal keeps it (turn_record.hpp).
    std::string record;

    bool operator==(const SidecarState&) const = default;
};

// What a turn does to an existing sidecar of this text: a valid orientation V gives (V, replaced),
// none where one can be added (fallback, added). One whose orientation cannot be told or written
// unambiguously, or holds a value that is no orientation (which an undo could not put back),
// fails with its reason.
Result<SidecarState> state_of(std::string_view text, uint16_t fallback);

// The text before the turn, from the text the turn left and the journal's record; none when the
// turn's change is not where the record says (the text was edited since).
std::optional<std::string> before_the_turn(std::string_view text, const TurnRecord& record,
                                           SidecarChange change, uint16_t new_orientation);

// The text without an orientation attribute a turn added, for journals written before undo
// records were kept: the tiff declaration such a turn brought in (directly before its attribute)
// goes too, unless a tiff property is left that could need it.
std::string remove_added_orientation(std::string_view text);

// The stars and colour label editors read (xmp:Rating, xmp:Label), set as text the way the
// orientation is: found by namespace as a property of a description rdf:RDF holds, each change
// replacing a value's bytes, inserting one attribute (with the declaration it needs) or taking one
// property out, so every other byte stays.

// One change of a text: the `removed` bytes at `at` give way to `inserted`.
struct TextSplice {
    size_t at = 0;
    std::string removed;
    std::string inserted;

    bool operator==(const TextSplice&) const = default;
};

struct MarksEdit {
    // The values as read before the change; none where the text has no such property.
    std::optional<std::string> rating_before;
    std::optional<std::string> label_before;
    std::string text;                 // the text after the change (the same text when nothing changes)
    std::vector<TextSplice> splices;  // in the text before, in order and apart; none when nothing changes
};

// The text with xmp:Rating set to `rating` (-1 to 5) and xmp:Label to `label`, or without a label.
// A value that already reads as wanted is left as it is. Fails with the reason when the text is not
// well-formed, holds a rating or label twice or one with markup inside its element, or has no
// description to put them in.
Result<MarksEdit> set_marks(std::string_view text, int rating, const std::optional<std::string>& label);
// A new sidecar holding only the marks, laid out as sidecar_template lays out the orientation.
std::string marks_template(int rating, const std::optional<std::string>& label);
// The splices applied to the text; none when one lies outside it or they overlap.
std::optional<std::string> apply_splices(std::string_view text, const std::vector<TextSplice>& splices);
// The splices that take `forward` back, in the coordinates of the text it made.
std::vector<TextSplice> inverse_splices(const std::vector<TextSplice>& forward);

}  // namespace corvane::core::file_ops::xmp
