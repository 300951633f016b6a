#pragma once

// What the undo of a turn needs to give a file back byte for byte. The journal item's
// undo_record keeps it as one JSON object, whichever file was turned:
//
//   {"created": true}                       a sidecar the turn wrote anew
//   {"hash": H, ...}                        H: xxhash64 of the file before the turn, then
//     "value": V                            a sidecar's old orientation, its bytes as stored
//     "prefix": P, "declared": D            a sidecar's added attribute: its prefix, and whether
//                                           its namespace declaration went in with it
//     "packet": V                           a JPEG's embedded XMP orientation, bytes as stored
//     "splices": [{"at","size","bytes"}]    a JPEG given an orientation entry: the changes (bytes
//                                           in hex) that take the entry out again
//
// Journals written before any record was kept have none; their undo works from the orientations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/exif.hpp"

namespace corvane::core::file_ops {

struct AddedAttribute {
    std::string prefix;
    bool declared = false;

    bool operator==(const AddedAttribute&) const = default;
};

struct TurnRecord {
    bool created = false;
    std::string hash;
    std::optional<std::string> value;
    std::optional<AddedAttribute> inserted;
    std::optional<std::string> packet;
    std::optional<std::vector<exif::Splice>> splices;

    bool operator==(const TurnRecord&) const = default;
};

std::string turn_record_text(const TurnRecord& record);
// None when the text is no record: not JSON, a member of the wrong kind, or splices that overlap.
std::optional<TurnRecord> turn_record_from_text(std::string_view text);
// The same for a journal item's record, which may be absent.
std::optional<TurnRecord> turn_record_of(const std::optional<std::string>& text);

}  // namespace corvane::core::file_ops
