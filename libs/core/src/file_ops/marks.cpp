// Stars and labels for editors, written as one journalled operation.
//
// Journal states, per photo:
//   planned:   the operation is "running" and each file's item "pending" (or "failed" with the
//              reason when one of the photo's files is in a form the writer does not understand);
//              no file of the photo has been touched (the photos are planned and journalled a
//              batch at a time, while the batch before is written). Each item's undo_record is a
//              JSON object:
//                {"created": true, "after": H}        a sidecar written anew from the template
//                {"hash": H0, "after": H, "size": N,  the file's hash before and after the write,
//                 "splices": [{"at","removed","inserted"}]}  the text after's length (a sidecar),
//                                                     and the changes (bytes in hex): of the text
//                                                     for a sidecar, of the file for a JPEG
//                 "region": hex                       a JPEG written in place: its bytes from
//                                                     the first change on, as they were
//                 "head": hex                         a JPEG given a new segment in place: its
//                                                     bytes from the segment's block's start to
//                                                     the segment's place, as they were
//              A splice's inserted bytes may end with a run of one byte and the bytes after it:
//              "fill" (the byte in hex), "count", "then" (hex): a new packet's padding.
//   applying:  each file is written whole through a temporary beside it and renamed over it, so a
//              crash leaves the old file or the new one (and perhaps the temporary); a sidecar made
//              new is written as an unnamed file in its folder and named once synced, so a crash
//              leaves it whole or not there; a JPEG whose
//              packet's padding takes up the change is written in place, and a kill cut short
//              leaves only its region part old, part new. A JPEG without a packet is given its new
//              segment (a whole number of blocks) in place where the file system can shift the
//              file's later blocks (the blocks inserted, the block's start copied back into the
//              first, the segment written after it); a kill leaves the inserted blocks part
//              written, which the head (kept in the record, as the copy may reach the disk after
//              the segment) and a collapse of those blocks put back. A failure
//              puts the photo's files already written back and fails its items.
//   completed: one transaction completes the photo's items once each file read back as planned.
// Start-up recovery settles a photo's pending items by their files' hashes: every file as written,
// completed; as before, "cancelled" (not reached); a photo with only some of its files written is
// put back and "cancelled" (failed with why when a file cannot be put back); a file neither as
// before nor as written fails with why. Temporaries are removed.
#include "corvane/core/file_ops/marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/orientation_apply.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/file_ops/xmp_marks.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using model::FileItemState;
using model::FileOperationStatus;
using model::FileRole;

constexpr std::string_view kTarget = "corvane_core::file_ops::marks";
constexpr std::string_view kLeft = "The file was changed after the finish; left as is";

AppError failure(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

}  // namespace

struct MarksRecord {
    bool created = false;
    std::string hash;  // before; empty for a sidecar written anew
    std::string after;
    size_t size = 0;
    std::vector<xmp::TextSplice> splices;
    // A JPEG written in place (its packet's padding took up the change, so no byte moved): the
    // bytes the write covers as they were, from the first splice's place on. Recovery writes them
    // back over a write a kill cut short.
    std::optional<std::string> region;
    // A JPEG given a new segment in place: the bytes from the block the segment's place is in to
    // that place, as they were. The new blocks are inserted at that block, so these bytes are
    // copied into the first and their old copy is overwritten by the segment; kept here, a kill
    // at any point leaves the file recoverable whichever of those writes reached the disk.
    std::optional<std::string> head;
    // Not journalled: what the write leaves, for the write and its read-back: a JPEG's first XMP
    // packet, or the text of a sidecar written anew.
    std::string text_after;
};

// The texts written for each distinct set of marks, made and checked once for the whole finish: the
// sidecar's template, and the padded packet and segment a JPEG without a packet is given.
struct MarksTexts {
    struct Entry {
        WantedMarks wanted;
        size_t block = 0;  // 0: the sidecar's template; else the block size the segment fills
        std::string text;  // the template, or the padded packet
        std::string segment;
        std::string hash;   // of the template
        bool says = false;  // whether the text reads back with the marks
    };
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<const Entry>> entries;
};

namespace {

using Record = MarksRecord;

// A run of one byte this long at the end of a splice's inserted bytes (bar what follows it) is kept
// as the byte and its count: a new packet's padding in hex made the journal's rows span pages, and
// its writes and completion several times slower.
constexpr size_t kRunKept = 64;

void append_hex_value(std::string& out, std::string_view key, std::string_view bytes) {
    out += '"';
    out += key;
    out += "\":\"";
    text::append_hex(out, bytes);
    out += '"';
}

// A hash as a JSON string: hex digits go as they are; anything else through the JSON library.
void append_text_value(std::string& out, std::string_view key, const std::string& text) {
    out += '"';
    out += key;
    out += "\":";
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json(text).dump();
    }
}

void append_number_value(std::string& out, std::string_view key, uint64_t n) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(n);
}

// The splice as a JSON object, its keys in order as the JSON library writes them. Built as text:
// the section's threads made each record through the library's values, many small allocations
// that waited on one another.
void append_splice(std::string& out, const xmp::TextSplice& s) {
    // The longest run of one byte, kept compact when long.
    size_t best = 0;
    size_t best_at = 0;
    for (size_t i = 0; i < s.inserted.size();) {
        size_t j = i;
        while (j < s.inserted.size() && s.inserted[j] == s.inserted[i])
            ++j;
        if (j - i > best) {
            best = j - i;
            best_at = i;
        }
        i = j;
    }
    out += '{';
    append_number_value(out, "at", s.at);
    out += ',';
    if (best < kRunKept) {
        append_hex_value(out, "inserted", s.inserted);
        out += ',';
        append_hex_value(out, "removed", s.removed);
        out += '}';
        return;
    }
    const std::string_view in = s.inserted;
    append_number_value(out, "count", best);
    out += ',';
    append_hex_value(out, "fill", in.substr(best_at, 1));
    out += ',';
    append_hex_value(out, "inserted", in.substr(0, best_at));
    out += ',';
    append_hex_value(out, "removed", s.removed);
    out += ',';
    append_hex_value(out, "then", in.substr(best_at + best));
    out += '}';
}

// A splice's inserted bytes, with their run when kept compact.
std::optional<std::string> inserted_of(const json& s) {
    auto out = text::from_hex(s["inserted"].get<std::string>());
    if (!out || !s.contains("fill")) return out;
    if (!s["fill"].is_string() || !s.contains("count") || !s["count"].is_number_unsigned() ||
        !s.contains("then") || !s["then"].is_string())
        return std::nullopt;
    const auto fill = text::from_hex(s["fill"].get<std::string>());
    const auto then = text::from_hex(s["then"].get<std::string>());
    const auto count = s["count"].get<size_t>();
    if (!fill || fill->size() != 1 || !then || count > exif::kMaxXmpPacketBytes) return std::nullopt;
    out->append(count, (*fill)[0]);
    *out += *then;
    return out;
}

std::string record_text(const Record& record) {
    std::string out;
    if (record.created) {
        out += '{';
        append_text_value(out, "after", record.after);
        out += ",\"created\":true}";
        return out;
    }
    size_t bytes = 0;
    for (const auto& s : record.splices)
        bytes += s.removed.size() + std::min<size_t>(s.inserted.size(), 2 * kRunKept);
    bytes += record.region ? record.region->size() : 0;
    bytes += record.head ? record.head->size() : 0;
    out.reserve(160 + 2 * bytes + 96 * record.splices.size());
    out += '{';
    append_text_value(out, "after", record.after);
    out += ',';
    append_text_value(out, "hash", record.hash);
    out += ',';
    if (record.head) {
        append_hex_value(out, "head", *record.head);
        out += ',';
    }
    if (record.region) {
        append_hex_value(out, "region", *record.region);
        out += ',';
    }
    append_number_value(out, "size", record.size);
    out += ",\"splices\":[";
    for (size_t i = 0; i < record.splices.size(); ++i) {
        if (i > 0) out += ',';
        append_splice(out, record.splices[i]);
    }
    out += "]}";
    return out;
}

std::optional<Record> record_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("after") || !parsed["after"].is_string()) return std::nullopt;
    Record out;
    out.after = parsed["after"].get<std::string>();
    if (parsed.value("created", false)) {
        out.created = true;
        return out;
    }
    if (!parsed.contains("hash") || !parsed["hash"].is_string() || !parsed.contains("splices") ||
        !parsed["splices"].is_array() || !parsed.contains("size") || !parsed["size"].is_number_unsigned())
        return std::nullopt;
    out.hash = parsed["hash"].get<std::string>();
    out.size = parsed["size"].get<size_t>();
    size_t end = 0;
    for (const auto& s : parsed["splices"]) {
        if (!s.is_object() || !s.contains("at") || !s["at"].is_number_unsigned() || !s.contains("removed") ||
            !s["removed"].is_string() || !s.contains("inserted") || !s["inserted"].is_string())
            return std::nullopt;
        auto removed = text::from_hex(s["removed"].get<std::string>());
        auto inserted = inserted_of(s);
        const auto at = s["at"].get<size_t>();
        if (!removed || !inserted || at < end) return std::nullopt;
        end = at + removed->size();
        out.splices.push_back({at, std::move(*removed), std::move(*inserted)});
    }
    if (parsed.contains("region")) {
        if (!parsed["region"].is_string() || out.splices.empty()) return std::nullopt;
        out.region = text::from_hex(parsed["region"].get<std::string>());
        if (!out.region) return std::nullopt;
    }
    if (parsed.contains("head")) {
        // A new segment alone, inserted at its place, after at most a block's bytes.
        if (!parsed["head"].is_string() || out.splices.size() != 1 || !out.splices[0].removed.empty())
            return std::nullopt;
        out.head = text::from_hex(parsed["head"].get<std::string>());
        if (!out.head || out.head->size() > out.splices[0].at) return std::nullopt;
    }
    return out;
}

// The bytes a write in place puts over the record's region.
std::optional<std::string> region_after(const Record& record) {
    if (!record.region || record.splices.empty()) return std::nullopt;
    std::vector<xmp::TextSplice> local = record.splices;
    const size_t base = local.front().at;
    for (auto& s : local)
        s.at -= base;
    return xmp::apply_splices(*record.region, local);
}

std::vector<exif::Splice> file_splices(const std::vector<xmp::TextSplice>& splices) {
    std::vector<exif::Splice> out;
    for (const auto& s : splices)
        out.push_back({s.at, s.removed.size(), s.inserted});
    return out;
}

bool is_jpeg(const std::string& path) {
    const auto ext = text::to_lower(fs::path(path).extension().string());
    return ext == ".jpg" || ext == ".jpeg" || ext == ".jpe";
}

MarksSkip skip_of(const model::AssetFile& file) {
    if (file.file_role == FileRole::Video) return MarksSkip::Video;
    const auto ext = text::to_lower(fs::path(file.file_path).extension().string());
    if (ext == ".png") return MarksSkip::Png;
    if (ext == ".heic" || ext == ".heif" || ext == ".hif") return MarksSkip::Heic;
    return MarksSkip::Other;
}

int64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Whether the text says the marks as editors read them: no rating reads as none given.
bool says(std::string_view text, const WantedMarks& wanted) {
    const auto held = xmp::read_editor_marks(text);
    return held && held->rating.value_or(0) == wanted.rating && held->label == wanted.label;
}

// Whether the marks the text held before the edit are those wanted, as `says` reads them: the
// text is not parsed again.
bool said(const xmp::MarksEdit& edit, const WantedMarks& wanted) {
    const int rating = edit.rating_before ? xmp::rating_of(*edit.rating_before).value_or(0) : 0;
    std::optional<std::string> label;
    if (edit.label_before) {
        const auto trimmed = text::trim(*edit.label_before);
        if (!trimmed.empty()) label = std::string(trimmed);
    }
    return rating == wanted.rating && label == wanted.label;
}

std::shared_ptr<const MarksTexts::Entry> make_texts(const WantedMarks& wanted, size_t block) {
    auto out = std::make_shared<MarksTexts::Entry>();
    out->wanted = wanted;
    out->block = block;
    out->text = xmp::marks_template(wanted.rating, wanted.label);
    if (block == 0) {
        out->hash = hash::compute_bytes_xxhash64(out->text);
    } else {
        // Padded before its end (as editors leave it) so that the segment fills whole blocks: it can
        // then be inserted without moving the picture's bytes, and later finishes change it in place.
        const size_t bare = exif::xmp_segment(out->text).size();
        const size_t whole = (bare + block - 1) / block * block;
        out->text.insert(out->text.rfind("<?xpacket end"), whole - bare, ' ');
        out->segment = exif::xmp_segment(out->text);
    }
    out->says = says(out->text, wanted);
    return out;
}

// The texts for the marks, from the finish's cache when there is one.
std::shared_ptr<const MarksTexts::Entry> texts_for(MarksTexts* cache, const WantedMarks& wanted,
                                                   size_t block) {
    if (!cache) return make_texts(wanted, block);
    const auto find = [&]() -> std::shared_ptr<const MarksTexts::Entry> {
        for (const auto& e : cache->entries) {
            if (e->block == block && e->wanted == wanted) return e;
        }
        return nullptr;
    };
    {
        const std::shared_lock read(cache->mutex);
        if (auto found = find()) return found;
    }
    auto made = make_texts(wanted, block);
    const std::unique_lock write(cache->mutex);
    if (auto found = find()) return found;
    cache->entries.push_back(made);
    return made;
}

constexpr std::string_view kWouldNotReadBack = "The file would not read back with the rating and label";

struct Planned {
    MarksFile file;
    std::optional<std::string> refused;
    std::string reason;
};

std::string named(const std::string& path, const std::string& reason) {
    return text::sanitize_utf8(fs::path(path).filename().string()) + ": " + reason;
}

std::optional<Planned> plan_sidecar(const std::string& path, const std::optional<std::string>& file_id,
                                    const WantedMarks& wanted, bool records, const MarksContext& context) {
    const auto& roots = context.roots;
    Planned out;
    out.file.path = path;
    out.file.file_id = file_id;
    out.file.role = FileRole::Sidecar;
    if (auto refused = sidecar_link_refusal(path, roots)) {
        out.refused = named(path, *refused);
        out.reason = std::move(*refused);
        return out;
    }
    auto text = xmp::read_sidecar(path);
    if (!text) {
        out.refused = named(path, text.error().message);
        out.reason = text.error().message;
        return out;
    }
    Record record;
    if (!*text) {
        if (wanted == WantedMarks{}) return std::nullopt;
        record.created = true;
        // The catalogue knows the new sidecar from its completing transaction on, so that moves and
        // renames carry it with its photo.
        if (!out.file.file_id) out.file.file_id = new_uuid_v4();
        if (records) {
            const auto texts = texts_for(context.texts.get(), wanted, 0);
            if (!texts->says) {
                out.refused = named(path, std::string(kWouldNotReadBack));
                out.reason = kWouldNotReadBack;
                return out;
            }
            record.after = texts->hash;
            record.text_after = texts->text;
        }
    } else {
        auto edit = xmp::set_marks(**text, wanted.rating, wanted.label);
        if (edit ? said(*edit, wanted) : says(**text, wanted)) return std::nullopt;
        if (!edit) {
            out.refused = named(path, edit.error().message);
            out.reason = edit.error().message;
            return out;
        }
        if (edit->splices.empty()) return std::nullopt;
        out.file.size = static_cast<int64_t>((*text)->size());
        if (records) {
            record.hash = hash::compute_bytes_xxhash64(**text);
            record.after = hash::compute_bytes_xxhash64(edit->text);
            record.size = edit->text.size();
            record.splices = std::move(edit->splices);
        }
    }
    if (records) {
        out.file.record = record_text(record);
        out.file.planned = std::make_shared<const Record>(std::move(record));
    }
    return out;
}

// The block size by which the file's file system can shift a file's blocks: its own when a power of
// two that a segment can be a multiple of, else that of ext4 and XFS.
size_t block_size_of(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) == 0) {
        const auto block = static_cast<size_t>(st.f_bsize);
        if (block >= 4096 && block <= 32768 && (block & (block - 1)) == 0) return block;
    }
    return 4096;
}

// The changes of the file that make its first XMP packet say the marks: the packet's text and its
// segment's length, or a new segment where the JPEG has no packet.
struct JpegEdit {
    std::vector<xmp::TextSplice> splices;  // of the file
    std::string packet_after;
};
Result<std::optional<JpegEdit>> jpeg_splices(const std::string& path, const WantedMarks& wanted, size_t block,
                                             MarksTexts* cache) {
    CV_ASSIGN(const auto place, exif::jpeg_xmp_place(path));
    // Readers merge every packet and extended XMP: marks written into the first alone might not be
    // what an editor shows.
    if (place.packets > 1 || place.extended)
        return failure("The file holds more XMP than one packet; its stars are left as they are");
    JpegEdit out;
    if (!place.packet) {
        if (wanted == WantedMarks{}) return std::optional<JpegEdit>();
        const auto texts = texts_for(cache, wanted, block);
        if (!texts->says) return failure(std::string(kWouldNotReadBack));
        out.splices.push_back({place.insert_at, std::string(), texts->segment});
        out.packet_after = texts->text;
        return std::optional(std::move(out));
    }
    const auto& packet = *place.packet;
    if (packet.text.find('\0') != std::string::npos) return failure("The file's XMP packet holds a NUL byte");
    auto edited = xmp::set_marks(packet.text, wanted.rating, wanted.label);
    if (edited ? said(*edited, wanted) : says(packet.text, wanted)) return std::optional<JpegEdit>();
    if (!edited) return std::move(edited).error();
    auto& edit = *edited;
    if (edit.splices.empty()) return std::optional<JpegEdit>();
    if (edit.text.size() > exif::kMaxXmpPacketBytes)
        return failure("The file's XMP packet would grow past what its segment can hold");
    // The padding writers leave before the packet's end takes up the change, as it is there for:
    // no byte of the file moves, and it is written in place. Taken from or given at the padding's
    // start, so that the bytes the write covers (which its journal item keeps) end there.
    size_t after_size = edit.text.size();
    const size_t end = packet.text.rfind("<?xpacket end");
    if (end != std::string::npos && after_size != packet.text.size() &&
        edit.splices.back().at + edit.splices.back().removed.size() <= end) {
        size_t pad = end;
        while (pad > 0 && (packet.text[pad - 1] == ' ' || packet.text[pad - 1] == '\n' ||
                           packet.text[pad - 1] == '\r' || packet.text[pad - 1] == '\t'))
            --pad;
        const auto grown = static_cast<int64_t>(edit.text.size()) - static_cast<int64_t>(packet.text.size());
        const auto room = static_cast<int64_t>(end - pad);
        if (grown < 0 && edit.splices.back().at + edit.splices.back().removed.size() <= pad) {
            edit.splices.push_back({pad, std::string(), std::string(static_cast<size_t>(-grown), ' ')});
            after_size = packet.text.size();
        } else if (room > grown && edit.splices.back().at + edit.splices.back().removed.size() <= pad) {
            const auto n = static_cast<size_t>(grown);
            edit.splices.push_back({pad, packet.text.substr(pad, n), std::string()});
            after_size = packet.text.size();
        }
    }
    auto after = xmp::apply_splices(packet.text, edit.splices);
    if (!after || after->size() != after_size)
        return failure("The file's XMP packet cannot be changed as planned");
    out.packet_after = std::move(*after);
    if (after_size != packet.text.size()) {
        out.splices.push_back({place.length_at, exif::xmp_segment_length(packet.text.size()),
                               exif::xmp_segment_length(after_size)});
    }
    for (auto& s : edit.splices) {
        s.at += packet.position;
        out.splices.push_back(std::move(s));
    }
    return std::optional(std::move(out));
}

// Whether the changes leave every byte at its place (the file's size the same).
bool moves_nothing(const std::vector<xmp::TextSplice>& splices) {
    int64_t grown = 0;
    for (const auto& s : splices)
        grown += static_cast<int64_t>(s.inserted.size()) - static_cast<int64_t>(s.removed.size());
    return !splices.empty() && grown == 0;
}

// `size` bytes of the open file from `at`; none past its end.
std::optional<std::string> read_at(int fd, size_t at, size_t size) {
    std::string out(size, '\0');
    size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(at + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        have += static_cast<size_t>(n);
    }
    return out;
}

bool write_at(int fd, size_t at, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file's bytes from the first change's place to the last one's end.
std::optional<std::string> read_region(const std::string& path, const std::vector<xmp::TextSplice>& splices) {
    const size_t at = splices.front().at;
    const UniqueFd fd = open_regular_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    return read_at(fd.get(), at, splices.back().at + splices.back().removed.size() - at);
}

// The change that gives a JPEG whose new segment went in place its bytes from before, from any
// state the insert leaves: the inserted blocks and the old copy of the head after them (written
// or not) replaced by the head.
exif::Splice insert_undone(const Record& record) {
    const auto& segment = record.splices.front();
    const size_t block_at = segment.at - record.head->size();
    return {block_at, record.head->size() + segment.inserted.size(), *record.head};
}

// Puts a JPEG whose new segment went in place (wholly or as a kill left it) back as it was, when the
// record proves it: the head is written back over its old copy, which then begins the blocks after
// the inserted ones, and those are taken out again; where the file system cannot, the file is
// written anew.
Status revert_insert(const std::string& path, const Record& record) {
    const auto undone = insert_undone(record);
    const auto hashes = spliced_hashes(path, {undone});
    const auto now = hashes ? std::optional(hashes->first) : hash::compute_file_xxhash64(path);
    if (now == record.hash) return ok();
    if (!hashes || hashes->second != record.hash) return failure(std::string(kLeft));
    CV_ASSIGN(const auto target, xmp::written_file(path));
    {
        const UniqueFd fd = open_regular_file(target, O_RDWR);
        if (!fd) return failure("Cannot put the file back: " + os_error_text(errno));
        const size_t length = record.splices.front().inserted.size();
        if (!write_at(fd.get(), undone.at + length, *record.head) || ::fdatasync(fd.get()) != 0)
            return failure("Cannot put the file back: " + os_error_text(errno));
        if (::fallocate(fd.get(), FALLOC_FL_COLLAPSE_RANGE, static_cast<off_t>(undone.at),
                        static_cast<off_t>(length)) == 0) {
            if (::fsync(fd.get()) != 0) return failure("Cannot put the file back: " + os_error_text(errno));
        } else {
            const auto headed = spliced_hashes(path, {undone});
            if (!headed || headed->second != record.hash) return failure(std::string(kLeft));
            CV_TRY(write_jpeg_spliced(path, {undone}, headed->first, record.hash));
        }
    }
    if (hash::compute_file_xxhash64(path) != record.hash)
        return failure("The file does not read back as it was before the finish");
    return ok();
}

// Writes `bytes` at `at` of the file and syncs it: a write in place.
Status write_region(const std::string& path, size_t at, std::string_view bytes) {
    CV_ASSIGN(const auto target, xmp::written_file(path));
    const UniqueFd fd = open_regular_file(target, O_RDWR);
    if (!fd) return failure("Cannot write the file's stars: " + os_error_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure("Cannot write the file's stars: " + os_error_text(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
    if (::fdatasync(fd.get()) != 0) return failure("Cannot write the file's stars: " + os_error_text(errno));
    return ok();
}

// Whether putting the record's region back gives the file as it was before the write: a write in
// place a kill cut short leaves the region part old, part new, and nothing else changed.
bool region_restores(const std::string& path, const Record& record) {
    if (!record.region) return false;
    const UniqueFd fd = open_regular_file(path, O_RDONLY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    const size_t at = record.splices.front().at;
    if (at > bytes.size() || bytes.size() - at < record.region->size()) return false;
    bytes.replace(at, record.region->size(), *record.region);
    return hash::compute_bytes_xxhash64(bytes) == record.hash;
}

// Puts back the region of a JPEG written in place: when the file is as the write left it or as a
// write cut short left it.
Status revert_in_place(const std::string& path, const Record& record) {
    const auto now = hash::compute_file_xxhash64(path);
    if (now == record.hash) return ok();
    if (now != record.after && !region_restores(path, record)) return failure(std::string(kLeft));
    CV_TRY(write_region(path, record.splices.front().at, *record.region));
    if (hash::compute_file_xxhash64(path) != record.hash)
        return failure("The file does not read back as it was before the finish");
    return ok();
}

std::optional<Planned> plan_jpeg(const model::AssetFile& file, const WantedMarks& wanted, bool records,
                                 const MarksContext& context) {
    Planned out;
    out.file.path = file.file_path;
    out.file.file_id = file.id;
    out.file.role = FileRole::Raster;
    out.file.size = size_of(file.file_path);
    const size_t block = block_size_of(file.file_path);
    auto splices = jpeg_splices(file.file_path, wanted, block, context.texts.get());
    if (!splices) {
        out.refused = named(file.file_path, splices.error().message);
        out.reason = splices.error().message;
        return out;
    }
    if (!*splices) return std::nullopt;
    if (records) {
        Record record;
        const auto hashes = spliced_hashes(file.file_path, file_splices((*splices)->splices));
        if (!hashes) {
            out.reason = "Cannot read the file to write its stars";
            out.refused = named(file.file_path, out.reason);
            return out;
        }
        record.hash = hashes->first;
        record.after = hashes->second;
        record.splices = std::move((*splices)->splices);
        record.text_after = std::move((*splices)->packet_after);
        if (moves_nothing(record.splices)) {
            record.region = read_region(file.file_path, record.splices);
            if (!record.region) {
                out.reason = "Cannot read the file to write its stars";
                out.refused = named(file.file_path, out.reason);
                return out;
            }
        } else if (record.splices.size() == 1 && record.splices[0].removed.empty() &&
                   record.splices[0].inserted.size() % block == 0) {
            // A new segment: inserted in place where the file system can.
            const size_t at = record.splices[0].at;
            const UniqueFd fd = open_regular_file(file.file_path, O_RDONLY);
            if (fd) record.head = read_at(fd.get(), at - at % block, at % block);
        }
        out.file.record = record_text(record);
        out.file.planned = std::make_shared<const Record>(std::move(record));
    }
    return out;
}

model::FileOperationItem new_item(const std::string& op_id, const std::string& asset_id,
                                  const MarksFile& file, int64_t started) {
    model::FileOperationItem item;
    item.id = new_uuid_v4();
    item.operation_id = op_id;
    item.asset_id = asset_id;
    item.file_id = file.file_id;
    item.file_role = file.role;
    item.source_path = file.path;
    item.source_size = file.size;
    item.state = FileItemState::Pending;
    item.created_at = started;
    item.updated_at = started;
    item.undo_record = file.record;
    return item;
}

// A sidecar the write made joins its photo's files in the catalogue: the row of the item's sidecar.
Status add_sidecar_row(db::Connection& conn, const model::FileOperationItem& item) {
    if (!item.file_id || item.file_role != FileRole::Sidecar) return ok();
    model::AssetFile row;
    row.id = *item.file_id;
    row.asset_id = item.asset_id;
    row.file_role = FileRole::Sidecar;
    row.file_path = item.source_path;
    row.file_size = size_of(item.source_path);
    row.orientation = 1;
    row.modified_at = now_ms();
    return db::AssetRepository::add_file(conn, row);
}

// The same for an item known only by its journal row: its record says whether it made the sidecar.
Status add_created_sidecar(db::Connection& conn, const model::FileOperationItem& item) {
    if (item.file_role != FileRole::Sidecar) return ok();
    const auto record = record_of(item.undo_record);
    if (!record || !record->created) return ok();
    return add_sidecar_row(conn, item);
}

Status move_items(db::Database& db, const std::vector<model::FileOperationItem>& items, FileItemState from,
                  FileItemState to, const std::optional<std::string>& reason) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        return db::transaction(conn, [&]() -> Status {
            for (const auto& item : items) {
                if (to == FileItemState::Completed) CV_TRY(add_created_sidecar(conn, item));
                CV_TRY(db::FileOperationRepository::move_item(
                    conn, item.id, {from, to, std::nullopt, std::nullopt, std::nullopt, reason}));
            }
            return ok();
        });
    });
}

// A file of a photo staged: its new bytes in a temporary beside it (or, for a JPEG whose packet's
// padding takes the change, written in place), not yet in its place. The photos of a batch are
// staged, synced together, then put in place, so that a shoot costs a sync per batch instead of
// two per file.
struct StagedFile {
    std::unique_ptr<TemporaryFile> temporary;
    // A sidecar made new as a file without a name in its folder, given its name once synced: a
    // kill before leaves nothing behind, and the folder is changed once instead of twice.
    UniqueFd unnamed;
    fs::path target;  // the file written: a link's target
    struct stat was {};
    // The file it replaces, kept open until the photographer no longer waits: its last close gives
    // its space back, which costs more on some file systems than all the rest of its write.
    UniqueFd old;
    bool in_place = false;                      // the file itself written, `old` open on it
    bool created = false;                       // a sidecar made new, never put over another file
    std::optional<std::string> unchanged_from;  // a sidecar's text, as the change was made from
    bool placed = false;                        // in its place: renamed there, or written in place
};

struct StagedPhoto {
    size_t photo = 0;
    std::vector<StagedFile> files;
    std::optional<std::string> failed;
};

// A few threads kept for the whole section, on which work(0) to work(n - 1) run: each photo's
// reads, hashes and writes are its own, and a shoot's cost was mostly their waits and system calls
// one after another. Kept rather than made for each batch: the program's threads share one malloc
// arena (see share_one_malloc_arena), and a new thread, its allocation cache empty, took every
// block from the arena under its lock, where the section's threads then waited on one another.
class Workers {
  public:
    explicit Workers(size_t threads) {
        for (size_t t = 0; t < threads; ++t)
            threads_.emplace_back([this] { serve(); });
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
    }

    // Runs the work on the workers and on the calling thread, and returns once every item is done.
    // Two callers at once (the batch planned while the one before is read back) share the workers.
    void run(size_t n, const std::function<void(size_t)>& work) {
        if (n == 0) return;
        auto job = std::make_shared<Job>(work, n);
        if (n > 1 && !threads_.empty()) {
            {
                const std::lock_guard lock(mutex_);
                jobs_.push_back(job);
            }
            ready_.notify_all();
        }
        job->help();
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done == job->n; });
    }

  private:
    struct Job {
        Job(const std::function<void(size_t)>& w, size_t count) : work(w), n(count) {}
        const std::function<void(size_t)>& work;
        const size_t n;
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        size_t done = 0;

        bool taken() const { return next.load() >= n; }
        void help() {
            for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
                work(i);
                const std::lock_guard lock(mutex);
                if (++done == n) finished.notify_all();
            }
        }
    };

    void serve() {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = jobs_.front();
                // A job whose every item is taken is no longer offered; its caller waits for the rest.
                if (job->taken()) {
                    jobs_.pop_front();
                    continue;
                }
            }
            job->help();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stop_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

size_t worker_count() {
    // With the calling thread, at most four at a photo's work at once.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1;
}

// The temporaries of the turns' rewrite of a JPEG, which start-up recovery removes.
constexpr std::string_view kJpegTemporaryEnd = ".jpg.corvane-tmp";

Status read_whole(int fd, std::string& bytes, size_t size) {
    bytes.resize(size);
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure("Cannot read the file to write its stars");
        have += static_cast<size_t>(n);
    }
    return ok();
}

// A new temporary beside the target, with the permissions its owner gave the file (best effort).
Status open_temporary(StagedFile& staged, std::string_view end, mode_t mode) {
    staged.temporary = std::make_unique<TemporaryFile>();
    if (!staged.temporary->create(staged.target, end))
        return failure("Cannot write the file anew: " + os_error_text(errno));
    if (mode != 0) (void)::fchmod(staged.temporary->fd(), mode & 07777);
    return ok();
}

// Starts the writeback of what was staged (a temporary, or a JPEG written in place), which goes on
// while the rest of the batch is staged: the batch's sync then waits for less.
void start_writeback(int fd) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The file the staged bytes went to.
int staged_fd(const StagedFile& staged) {
    if (staged.temporary) return staged.temporary->fd();
    if (staged.unnamed) return staged.unnamed.get();
    return staged.old.get();
}

// An unnamed file is given its name through its /proc entry (naming it by its descriptor alone
// takes a privilege); without /proc, sidecars are made as named temporaries.
bool can_name_unnamed_files() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

Status stage_text(StagedFile& staged, std::string_view bytes, mode_t mode) {
    if (staged.created && can_name_unnamed_files()) {
        staged.unnamed =
            UniqueFd(::open(staged.target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    }
    // A change, or a file system without unnamed files: a named temporary.
    if (!staged.unnamed) CV_TRY(open_temporary(staged, xmp::kTemporaryEnd, mode));
    const int fd = staged_fd(staged);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure("Cannot write the file anew: " + os_error_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    start_writeback(fd);
    return ok();
}

Status stage_sidecar(const MarksFile& file, const Record& record, StagedFile& staged) {
    CV_ASSIGN(staged.target, xmp::written_file(file.path));
    if (record.created) {
        if (entry_exists(file.path)) return failure("A sidecar appeared while the finish was running");
        staged.created = true;
        return stage_text(staged, record.text_after, 0);
    }
    constexpr std::string_view kChanged = "The sidecar changed while the finish was running";
    staged.old = open_regular_file(staged.target, O_RDONLY);
    if (!staged.old || ::fstat(staged.old.get(), &staged.was) != 0)
        return failure("Cannot read the sidecar: " + os_error_text(errno));
    std::string text;
    CV_TRY(read_whole(staged.old.get(), text, static_cast<size_t>(staged.was.st_size)));
    if (hash::compute_bytes_xxhash64(text) != record.hash) return failure(std::string(kChanged));
    const auto changed = xmp::apply_splices(text, record.splices);
    if (!changed || hash::compute_bytes_xxhash64(*changed) != record.after)
        return failure(std::string(kChanged));
    CV_TRY(stage_text(staged, *changed, staged.was.st_mode));
    staged.unchanged_from = std::move(text);
    return ok();
}

// Gives the JPEG its new segment in place, synced with the batch: the file's blocks from the one the
// segment's place is in are shifted by the segment's length, the head is copied back into the
// first block inserted and the segment written after it (over the old copy of the head). False,
// nothing written, where the file system cannot shift them (the file is then written anew).
Result<bool> insert_in_place(const MarksFile& file, const Record& record, StagedFile& staged) {
    const auto& segment = record.splices.front();
    const size_t block_at = segment.at - record.head->size();
    UniqueFd fd = open_regular_file(staged.target, O_RDWR);
    if (!fd || ::fstat(fd.get(), &staged.was) != 0)
        return failure("Cannot write the file's stars: " + os_error_text(errno));
    // The block as it is, written again after the segment up to the block's end: the shift drops
    // the file's cached pages, and a write ending inside one would read it back from the disk first.
    const size_t block = record.head->empty() ? 0 : block_size_of(staged.target);
    const auto size = static_cast<size_t>(staged.was.st_size);
    auto bytes = read_at(fd.get(), block_at, std::min(std::max(block, record.head->size()), size - block_at));
    if (staged.was.st_size != file.size || !bytes || !bytes->starts_with(*record.head))
        return failure("The file changed while the finish was running");
    if (::fallocate(fd.get(), FALLOC_FL_INSERT_RANGE, static_cast<off_t>(block_at),
                    static_cast<off_t>(segment.inserted.size())) != 0)
        return false;
    staged.old = std::move(fd);
    staged.in_place = true;
    staged.placed = true;  // from here on, a failure puts the file back
    bytes->insert(record.head->size(), segment.inserted);
    if (!write_at(staged.old.get(), block_at, *bytes))
        return failure("Cannot write the file's stars: " + os_error_text(errno));
    start_writeback(staged.old.get());
    return true;
}

Status stage_jpeg(const MarksFile& file, const Record& record, StagedFile& staged) {
    if (record.created) return failure("The journal does not say how to write the stars");
    CV_ASSIGN(staged.target, xmp::written_file(file.path));
    if (record.region) {
        // Written in place now; synced with the batch's temporaries.
        const auto after = region_after(record);
        if (!after) return failure("The journal does not say how to write the stars");
        staged.old = open_regular_file(staged.target, O_RDWR);
        if (!staged.old || ::fstat(staged.old.get(), &staged.was) != 0)
            return failure("Cannot write the file's stars: " + os_error_text(errno));
        if (staged.was.st_size != file.size || read_region(staged.target, record.splices) != record.region)
            return failure("The file changed while the finish was running");
        const size_t at = record.splices.front().at;
        staged.in_place = true;
        size_t done = 0;
        while (done < after->size()) {
            const ssize_t n = ::pwrite(staged.old.get(), after->data() + done, after->size() - done,
                                       static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return failure("Cannot write the file's stars: " + os_error_text(n < 0 ? errno : EIO));
            done += static_cast<size_t>(n);
        }
        staged.placed = true;
        start_writeback(staged.old.get());
        return ok();
    }
    if (record.head) {
        CV_ASSIGN(const bool inserted, insert_in_place(file, record, staged));
        if (inserted) return ok();
    }
    staged.old = open_regular_file(staged.target, O_RDONLY);
    if (!staged.old || ::fstat(staged.old.get(), &staged.was) != 0)
        return failure("Cannot read the file to write its stars: " + os_error_text(errno));
    CV_TRY(open_temporary(staged, kJpegTemporaryEnd, staged.was.st_mode));
    // Copied a block at a time: a camera's JPEG is not held in memory whole.
    CV_TRY(copy_spliced(staged.old.get(), staged.temporary->fd(), file_splices(record.splices), record.hash,
                        record.after, "The file changed while the finish was running"));
    start_writeback(staged.temporary->fd());
    return ok();
}

// Stages every file of the photo; the first that cannot be staged fails the photo.
void stage_photo(const std::vector<MarksFile>& files, StagedPhoto& photo) {
    photo.files.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const Record* record = files[i].planned.get();
        auto status = !record ? Status(failure("The journal does not say how to write the stars"))
                      : files[i].role == FileRole::Sidecar ? stage_sidecar(files[i], *record, photo.files[i])
                                                           : stage_jpeg(files[i], *record, photo.files[i]);
        if (!status) {
            photo.failed = status.error().message;
            return;
        }
    }
}

bool to_sync(const StagedFile& file) {
    return file.temporary || file.unnamed || file.in_place;
}

// Puts the batch's staged bytes on the disk (each temporary's writeback was started when it was
// written): one sync of the file system they are on does it for all, where a sync for each file
// cost more than the rest of its write. Files on another file system (another library root) get
// their own.
void sync_staged(std::vector<StagedPhoto>& batch) {
    const auto device_of = [](const StagedFile& file) {
        struct stat st {};
        const int fd = staged_fd(file);
        return ::fstat(fd, &st) == 0 ? st.st_dev : dev_t(0);
    };
    std::vector<dev_t> synced;
    std::vector<std::pair<dev_t, int>> refused;  // a file system whose sync failed, and why
    for (const auto& photo : batch) {
        if (photo.failed) continue;
        for (const auto& file : photo.files) {
            if (!to_sync(file)) continue;
            const dev_t dev = device_of(file);
            if (std::find(synced.begin(), synced.end(), dev) != synced.end()) continue;
            synced.push_back(dev);
            if (::syncfs(staged_fd(file)) != 0) refused.emplace_back(dev, errno);
        }
    }
    if (refused.empty()) return;
    for (auto& photo : batch) {
        for (const auto& file : photo.files) {
            if (photo.failed || !to_sync(file)) continue;
            const dev_t dev = device_of(file);
            for (const auto& [on, err] : refused) {
                if (on == dev) photo.failed = "Cannot write the file anew: " + os_error_text(err);
            }
        }
    }
}

// Puts a synced temporary in its place; another program's write since the read (a JPEG's identity,
// size or time changed, a sidecar's text, a sidecar where none was) keeps the other file.
Status place_file(StagedFile& file) {
    if (file.unnamed) {
        const std::string named = "/proc/self/fd/" + std::to_string(file.unnamed.get());
        if (::linkat(AT_FDCWD, named.c_str(), AT_FDCWD, file.target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return failure("A sidecar appeared while the finish was running");
            return failure("Cannot write the sidecar: " + os_error_text(errno));
        }
        file.unnamed.close();
        file.placed = true;
        return ok();
    }
    if (!file.temporary) return ok();
    if (const int err = file.temporary->close(); err != 0)
        return failure("Cannot write the file anew: " + os_error_text(err));
    if (file.created) {
        const auto ec = rename_no_replace(file.temporary->path(), file.target);
        if (ec == std::errc::file_exists) return failure("A sidecar appeared while the finish was running");
        if (ec) return failure("Cannot write the sidecar: " + os_error_text(ec.value()));
    } else {
        if (file.unchanged_from) {
            const auto now = xmp::read_sidecar(file.target);
            if (!now || !*now || **now != *file.unchanged_from)
                return failure("The sidecar changed while the finish was writing it");
        } else {
            struct stat now {};
            if (::stat(file.target.c_str(), &now) != 0 || now.st_ino != file.was.st_ino ||
                now.st_size != file.was.st_size || now.st_mtim.tv_sec != file.was.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != file.was.st_mtim.tv_nsec)
                return failure("The file changed while the finish was running");
        }
        if (::rename(file.temporary->path().c_str(), file.target.c_str()) != 0)
            return failure("Cannot write the file anew: " + os_error_text(errno));
    }
    file.temporary->placed();
    file.placed = true;
    return ok();
}

// Puts each synced photo's files in place; the folders renamed in are added to `folders`, synced
// before the photos count as done.
void place_synced(std::vector<StagedPhoto>& batch, std::vector<fs::path>& folders) {
    for (auto& photo : batch) {
        if (photo.failed) continue;
        for (auto& file : photo.files) {
            if (auto status = place_file(file); !status) {
                photo.failed = status.error().message;
                break;
            }
            const auto folder = file.target.parent_path();
            if (!file.in_place && std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
    }
}

}  // namespace

std::optional<std::string> editor_label(model::ColorLabel label) {
    switch (label) {
        case model::ColorLabel::Red:
            return "Red";
        case model::ColorLabel::Yellow:
            return "Yellow";
        case model::ColorLabel::Green:
            return "Green";
        case model::ColorLabel::Blue:
            return "Blue";
        case model::ColorLabel::Purple:
            return "Purple";
        case model::ColorLabel::None:
            break;
    }
    return std::nullopt;
}

WantedMarks wanted_marks(bool rejected, uint8_t rating, model::ColorLabel label) {
    return {rejected ? -1 : std::min<int>(rating, 5), editor_label(label)};
}

std::string_view to_word(MarksSkip skip) {
    switch (skip) {
        case MarksSkip::Png:
            return "png";
        case MarksSkip::Heic:
            return "heic";
        case MarksSkip::Video:
            return "video";
        case MarksSkip::Other:
            break;
    }
    return "other";
}

Result<MarksContext> marks_context(db::Database& db, const std::vector<model::AssetWithFiles>& scope,
                                   const std::vector<std::string>& photos) {
    MarksContext out;
    CV_ASSIGN(out.roots,
              db.with_read([](db::Connection& conn) { return db::LibraryRootRepository::list(conn); }));
    out.shared = shared_file_refusals(scope, photos, "writing the stars of one would write both");
    out.texts = std::make_shared<MarksTexts>();
    return out;
}

MarksPhotoPlan plan_marks(const model::AssetWithFiles& photo, const WantedMarks& wanted, bool records,
                          const MarksContext& context) {
    MarksPhotoPlan out;
    bool writable = false;
    std::optional<MarksSkip> skip;
    for (const auto& file : photo.files) {
        std::optional<Planned> planned;
        if (file.file_role == FileRole::Raw) {
            writable = true;
            const auto [path, id] = sidecar_path(photo, file.file_path);
            planned = plan_sidecar(path, id, wanted, records, context);
        } else if (file.file_role == FileRole::Raster && is_jpeg(file.file_path)) {
            writable = true;
            planned = plan_jpeg(file, wanted, records, context);
        } else if (file.file_role == FileRole::Raster || file.file_role == FileRole::Video) {
            if (!skip) skip = skip_of(file);
            continue;
        } else {
            continue;
        }
        if (!planned) continue;
        if (planned->refused) {
            if (!out.refused) {
                out.refused = planned->refused;
                out.refused_path = planned->file.path;
                out.refused_reason = planned->reason;
            }
            continue;
        }
        out.files.push_back(std::move(planned->file));
    }
    if (!writable) out.skipped = skip.value_or(MarksSkip::Other);
    const auto shared = context.shared.find(photo.asset.id);
    if (writable && !out.refused && !out.files.empty() && shared != context.shared.end()) {
        out.refused_path = out.files.front().path;
        out.refused_reason = shared->second;
        out.refused = named(out.refused_path, out.refused_reason);
    }
    if (out.refused) out.files.clear();
    return out;
}

Result<MarksOutcome> apply_marks(const std::shared_ptr<db::Database>& db,
                                 const std::vector<MarksRequest>& requests,
                                 const std::vector<model::AssetWithFiles>& shoot,
                                 const MarksProgress& progress,
                                 const std::shared_ptr<std::atomic<bool>>& cancel,
                                 const model::OperationTag& tag) {
    // One for each request, by its place: planned a batch at a time, each batch journalled before
    // any of its files is touched, while the batch before is being written.
    struct Photo {
        const MarksRequest* request = nullptr;
        std::vector<MarksFile> files;
        std::vector<model::FileOperationItem> items;
        bool refused = false;
        bool skipped = false;  // no file of it carries marks editors read
    };
    const std::string op_id = new_uuid_v4();
    const int64_t started = now_ms();
    MarksOutcome outcome;
    // The shoot's other photos may name a file of a photo asked.
    std::vector<model::AssetWithFiles> asked_only;
    if (shoot.empty()) {
        for (const auto& request : requests)
            asked_only.push_back(request.photo);
    }
    const auto& scope = shoot.empty() ? asked_only : shoot;
    std::vector<std::string> asked;
    for (const auto& request : requests)
        asked.push_back(request.photo.asset.id);
    CV_ASSIGN(const auto context, marks_context(*db, scope, asked));
    Workers workers(worker_count());
    std::vector<Photo> photos(requests.size());
    const uint64_t total = requests.size();
    uint64_t done = 0;  // photos looked at: written, failed, stopped, or with nothing to write
    uint32_t journalled_photos = 0;
    uint32_t journalled_files = 0;
    // Journals the items; the first of them opens the operation.
    const auto journal = [&](const std::vector<model::FileOperationItem>& items) -> Status {
        if (items.empty()) return ok();
        if (outcome.operation_id) {
            return db->with_conn(
                [&](db::Connection& conn) { return db::FileOperationRepository::create_items(conn, items); });
        }
        model::FileOperation op;
        op.id = op_id;
        op.operation_type = model::FileOperationType::EditorMarks;
        op.status = FileOperationStatus::Running;
        op.created_at = started;
        op.started_at = started;
        CV_TRY(db->with_conn([&](db::Connection& conn) {
            return db::FileOperationRepository::create_journalled(conn, op, tag, items);
        }));
        outcome.operation_id = op_id;
        log::info(kTarget, "Writing stars and labels", {{"op_id", op_id}, {"photos", requests.size()}});
        return ok();
    };
    // Plans the requests from `from` to `to` and journals the photos that have files to write, as
    // stopped when `stopping`; the photos to write.
    const auto plan_batch = [&](size_t from, size_t to, bool stopping) -> Result<std::vector<size_t>> {
        workers.run(to - from, [&](size_t k) {
            const size_t i = from + k;
            auto plan = plan_marks(requests[i].photo, requests[i].wanted, !stopping, context);
            auto& photo = photos[i];
            photo.request = &requests[i];
            photo.skipped = plan.skipped.has_value();
            if (plan.skipped || plan.unchanged()) return;
            photo.files = std::move(plan.files);
            if (plan.refused) {
                // The file refused carries the reason; nothing of the photo is written.
                MarksFile named_file;
                named_file.path = plan.refused_path;
                auto item = new_item(op_id, requests[i].photo.asset.id, named_file, started);
                item.state = FileItemState::Failed;
                item.error_message = plan.refused_reason;
                photo.items.push_back(std::move(item));
                photo.refused = true;
                return;
            }
            for (const auto& file : photo.files) {
                auto item = new_item(op_id, requests[i].photo.asset.id, file, started);
                if (stopping) {
                    item.state = FileItemState::Cancelled;
                    item.error_message = "Stopped before this photo";
                }
                photo.items.push_back(std::move(item));
            }
        });
        std::vector<model::FileOperationItem> items;
        std::vector<size_t> to_write;
        for (size_t i = from; i < to; ++i) {
            auto& photo = photos[i];
            if (photo.items.empty()) {
                if (photo.skipped) ++outcome.photos_skipped;
                ++done;
                continue;
            }
            ++journalled_photos;
            journalled_files += static_cast<uint32_t>(photo.items.size());
            items.insert(items.end(), photo.items.begin(), photo.items.end());
            if (photo.refused) {
                ++done;
                ++outcome.photos_failed;
            } else if (stopping) {
                ++done;
            } else {
                to_write.push_back(i);
            }
        }
        CV_TRY(journal(items));
        return to_write;
    };
    // The section opens; each photo is counted once its files are settled.
    if (progress) progress(0, total, std::string());
    bool stopped = false;
    // The photos written are completed together once every one is on the disk, in one transaction:
    // one a crash leaves written and pending is completed by start-up recovery, which finds its
    // files as written.
    std::vector<model::FileOperationItem> written_items;
    std::vector<size_t> created_sidecars;  // of written_items, the sidecars written anew
    uint32_t written_photos = 0;
    std::vector<fs::path> folders;  // where files were put anew
    // The files the writes replaced, closed once the photographer no longer waits (see close_later),
    // up to a size: past it, a shoot's old files would hold too much of a full disk.
    constexpr int64_t kReplacedHeld = int64_t{512} << 20;
    std::vector<UniqueFd> replaced;
    int64_t replaced_size = 0;
    // The photos go in batches, one staged while the one before is synced, put in place and read
    // back. A photo whose file cannot be written or does not read back as planned has its files put
    // back and fails.
    constexpr size_t kBatch = 64;
    std::vector<StagedPhoto> batch;    // being filled, then staged
    std::vector<StagedPhoto> syncing;  // staged, settled by `syncer`
    std::jthread syncer;
    // On the syncer's thread: the batch's sync, then each file put in place and read back.
    const auto settle = [&](std::vector<StagedPhoto>& staged_batch) {
        sync_staged(staged_batch);
        place_synced(staged_batch, folders);
        workers.run(staged_batch.size(), [&](size_t i) {
            auto& staged = staged_batch[i];
            const auto& photo = photos[staged.photo];
            for (size_t f = 0; f < photo.files.size() && !staged.failed; ++f) {
                const auto& file = photo.files[f];
                // The planned text was checked to say the marks: the bytes read back must be it.
                const Record* record = file.planned.get();
                if (file.role == FileRole::Sidecar) {
                    const auto back = xmp::read_sidecar(file.path);
                    if (!record || !back || !*back || hash::compute_bytes_xxhash64(**back) != record->after)
                        staged.failed = "The written sidecar does not read back with its stars and label";
                } else {
                    const auto packet = exif::jpeg_xmp_packet(file.path);
                    if (!record || !packet || packet->text != record->text_after)
                        staged.failed = "The written file does not read back with its stars and label";
                }
            }
            if (!staged.failed) return;
            // Every file of the photo that may have changed is put back, the last written first.
            for (size_t f = staged.files.size(); f-- > 0;) {
                if (!staged.files[f].placed) continue;
                const auto& file = photo.files[f];
                const auto back = revert_marks(file.path, file.role, file.record);
                if (!back) log::warn(kTarget, "Could not put a file back", {{"error", back.error().message}});
            }
        });
    };
    // Back on this thread: the settled batch's photos failed or written, in the journal.
    const auto record = [&](std::vector<StagedPhoto>& settled) -> Status {
        for (auto& staged : settled) {
            const auto& photo = photos[staged.photo];
            ++done;
            if (progress) progress(done, total, photo.files.front().path);
            for (auto& file : staged.files) {
                if (!file.old || file.in_place) continue;
                replaced_size += file.was.st_size;
                replaced.push_back(std::move(file.old));
            }
            if (staged.failed) {
                log::warn(kTarget, "Stars not written", {{"msg", *staged.failed}});
                CV_TRY(move_items(*db, photo.items, FileItemState::Pending, FileItemState::Failed,
                                  *staged.failed));
                ++outcome.photos_failed;
                continue;
            }
            for (size_t f = 0; f < photo.items.size() && f < photo.files.size(); ++f) {
                const auto& planned = photo.files[f].planned;
                if (planned && planned->created) created_sidecars.push_back(written_items.size() + f);
            }
            written_items.insert(written_items.end(), photo.items.begin(), photo.items.end());
            ++written_photos;
        }
        settled.clear();
        if (replaced_size > kReplacedHeld) {
            close_later(std::move(replaced));
            replaced.clear();
            replaced_size = 0;
        }
        return ok();
    };
    size_t next = 0;  // the first request not planned yet
    // Plans and journals the next requests until some photo has files to write.
    const auto plan_next = [&]() -> Result<std::vector<size_t>> {
        while (next < requests.size()) {
            stopped = stopped || (cancel && cancel->load(std::memory_order_acquire));
            if (stopped) break;
            const size_t to = std::min(next + kBatch, requests.size());
            CV_ASSIGN(auto to_write, plan_batch(next, to, false));
            next = to;
            if (!to_write.empty()) return to_write;
        }
        return std::vector<size_t>();
    };
    // Each round stages a batch while the next is planned and journalled and the one before is
    // synced, then records that one and starts the sync of the batch staged.
    CV_ASSIGN(auto planned, plan_next());
    while (!planned.empty() || syncer.joinable()) {
        for (const size_t i : planned) {
            stopped = stopped || (cancel && cancel->load(std::memory_order_acquire));
            if (stopped) {
                ++done;
                CV_TRY(move_items(*db, photos[i].items, FileItemState::Pending, FileItemState::Cancelled,
                                  std::string("Stopped before this photo")));
                continue;
            }
            batch.emplace_back().photo = i;
        }
        // The batch's photos were journalled before this; the next batch's plan touches no file of
        // theirs and no state the staging reads.
        std::jthread stager([&] {
            workers.run(batch.size(), [&](size_t k) {
                auto& one = batch[k];
                const auto& photo = photos[one.photo];
                stage_photo(photo.files, one);
            });
        });
        planned.clear();
        if (!stopped) {
            CV_ASSIGN(planned, plan_next());
        }
        stager.join();
        if (syncer.joinable()) {
            syncer.join();
            CV_TRY(record(syncing));
        }
        syncing = std::move(batch);
        batch.clear();
        if (!syncing.empty()) syncer = std::jthread([&] { settle(syncing); });
    }
    // Stopped: the photos not planned yet that had files to write are journalled as not reached.
    if (next < requests.size()) CV_TRY(plan_batch(next, requests.size(), true));
    for (const auto& folder : folders)
        sync_folder(folder);
    if (!written_items.empty()) {
        // Every item still pending is one written: the others were failed or stopped as they went.
        const auto complete = [&] {
            return db->with_conn([&](db::Connection& conn) -> Status {
                return db::transaction(conn, [&]() -> Status {
                    for (const size_t i : created_sidecars)
                        CV_TRY(add_sidecar_row(conn, written_items[i]));
                    return db::FileOperationRepository::move_operation_items(
                        conn, op_id, FileItemState::Pending, FileItemState::Completed,
                        static_cast<int64_t>(written_items.size()));
                });
            });
        };
        auto recorded = complete();
        if (!recorded) recorded = complete();
        if (!recorded) return std::move(recorded).error();
        outcome.photos_done += written_photos;
    }
    outcome.replaced = std::move(replaced);
    if (!outcome.operation_id) return outcome;
    const auto status = outcome.photos_failed == 0 ? FileOperationStatus::Completed
                        : outcome.photos_done > 0  ? FileOperationStatus::PartiallyCompleted
                                                   : FileOperationStatus::Failed;
    CV_TRY(db->with_conn([&](db::Connection& conn) -> Status {
        CV_TRY(db::FileOperationRepository::update_operation_totals(conn, op_id, journalled_photos,
                                                                    journalled_files));
        CV_TRY(db::FileOperationRepository::update_operation_progress(conn, op_id, outcome.photos_done,
                                                                      outcome.photos_done, 0));
        return db::FileOperationRepository::move_operation(conn, op_id, FileOperationStatus::Running, status,
                                                           std::nullopt);
    }));
    return outcome;
}

MarksOnDisk marks_on_disk(const std::string& path, model::FileRole role,
                          const std::optional<std::string>& text) {
    const auto record = record_of(text);
    if (!record) return MarksOnDisk::Neither;
    if (record->created && !entry_exists(path)) return MarksOnDisk::Before;
    std::optional<std::string> now;
    if (role == FileRole::Sidecar) {
        const auto read = xmp::read_sidecar(path);
        if (read && *read) now = hash::compute_bytes_xxhash64(**read);
    } else {
        now = hash::compute_file_xxhash64(path);
    }
    if (!now) return MarksOnDisk::Neither;
    if (*now == record->after) return MarksOnDisk::Written;
    if (!record->created && *now == record->hash) return MarksOnDisk::Before;
    return MarksOnDisk::Neither;
}

Status revert_marks(const std::string& path, model::FileRole role, const std::optional<std::string>& text) {
    const auto record = record_of(text);
    if (!record) return failure("The journal does not say how to take the stars back");
    if (role != FileRole::Sidecar && record->region) return revert_in_place(path, *record);
    if (role != FileRole::Sidecar && record->head) {
        (void)remove_jpeg_temporaries(path);
        return revert_insert(path, *record);
    }
    if (role != FileRole::Sidecar) {
        (void)remove_jpeg_temporaries(path);
        const auto back = xmp::inverse_splices(record->splices);
        const auto hashes = spliced_hashes(path, file_splices(back));
        if (hashes && hashes->first == record->hash) return ok();
        const auto now = hashes ? std::optional(hashes->first) : hash::compute_file_xxhash64(path);
        if (now == record->hash) return ok();
        if (!hashes || hashes->first != record->after || hashes->second != record->hash)
            return failure(std::string(kLeft));
        CV_TRY(write_jpeg_spliced(path, file_splices(back), record->after, record->hash));
        if (hash::compute_file_xxhash64(path) != record->hash)
            return failure("The file does not read back as it was before the finish");
        return ok();
    }
    (void)xmp::remove_temporaries(path);
    CV_ASSIGN(const auto current, xmp::read_sidecar(path));
    if (record->created) {
        if (!current) return ok();
        if (hash::compute_bytes_xxhash64(*current) != record->after) return failure(std::string(kLeft));
        if (::unlink(path.c_str()) != 0)
            return failure("Cannot remove the sidecar: " + std::string(os_error_text(errno)));
        sync_folder(fs::path(path).parent_path());
        return ok();
    }
    if (!current) return failure("The sidecar is gone");
    const std::string& now = *current;
    const auto now_hash = hash::compute_bytes_xxhash64(now);
    if (now_hash == record->hash) return ok();
    std::optional<std::string> restored;
    if (now_hash == record->after) {
        restored = xmp::apply_splices(now, xmp::inverse_splices(record->splices));
        if (!restored || hash::compute_bytes_xxhash64(*restored) != record->hash)
            return failure(std::string(kLeft));
    } else {
        restored = without_marks(now, text);
        if (!restored) return failure(std::string(kLeft));
    }
    CV_TRY(xmp::write_sidecar(path, *restored, xmp::Placement::Replace, now));
    CV_ASSIGN(const auto written, xmp::read_sidecar(path));
    if (!written || *written != *restored)
        return failure("The sidecar does not read back as it was before the finish");
    return ok();
}

std::optional<std::string> without_marks(std::string_view now, const std::optional<std::string>& text) {
    const auto record = record_of(text);
    if (!record || record->created) return std::nullopt;
    const auto back = xmp::inverse_splices(record->splices);
    if (hash::compute_bytes_xxhash64(now) == record->after) return xmp::apply_splices(now, back);
    // Another section changed the sidecar since (a turn's orientation, inserted or taken out before
    // some of the marks' own bytes): only what the write put in is taken out, each change found where
    // it was or shifted by the length the text changed by, proved by writing them all in again.
    const int64_t grown = static_cast<int64_t>(now.size()) - static_cast<int64_t>(record->size);
    const size_t n = back.size();
    if (n > 8) return std::nullopt;
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        if (grown == 0 && mask != 0) break;
        std::vector<xmp::TextSplice> moved = back;
        std::vector<xmp::TextSplice> again = record->splices;
        bool fits = true;
        int64_t moved_by = 0;  // how far the changes before this one moved the text they leave
        for (size_t i = 0; i < n; ++i) {
            const int64_t shift = (mask >> i) & 1u ? grown : 0;
            const int64_t at = static_cast<int64_t>(back[i].at) + shift;
            fits = fits && at + moved_by >= 0;
            moved[i].at = static_cast<size_t>(std::max<int64_t>(at, 0));
            again[i].at = static_cast<size_t>(std::max<int64_t>(at + moved_by, 0));
            moved_by +=
                static_cast<int64_t>(back[i].inserted.size()) - static_cast<int64_t>(back[i].removed.size());
        }
        if (!fits) continue;
        auto candidate = xmp::apply_splices(now, moved);
        if (!candidate) continue;
        if (xmp::apply_splices(*candidate, again) == now) return candidate;
    }
    return std::nullopt;
}

bool creates_sidecar(const std::optional<std::string>& record) {
    const auto parsed = record_of(record);
    return parsed && parsed->created;
}

Result<bool> settle_marks(db::Database& db, const std::vector<model::FileOperationItem>& items,
                          uint32_t& cleaned) {
    constexpr std::string_view kNotWritten = "Operation was interrupted before the stars were written";
    constexpr std::string_view kNeither = "The file is neither as the finish found it nor as it wrote it";
    // A photo's items are completed together, so a crash leaves a photo's open items together: a
    // photo is done only when every one of its files reads as written, and one a crash left between
    // its files (the sidecar written, the JPEG not) is put back whole.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const model::FileOperationItem*>> open;
    for (const auto& item : items) {
        if (item.state != FileItemState::Pending && item.state != FileItemState::Running) continue;
        auto& of_photo = open[item.asset_id];
        if (of_photo.empty()) order.push_back(item.asset_id);
        of_photo.push_back(&item);
    }
    bool any_failed = false;
    for (const auto& asset_id : order) {
        const auto& photo_items = open[asset_id];
        std::vector<MarksOnDisk> found;
        for (const auto* item : photo_items) {
            cleaned += remove_marks_temporaries(item->source_path, item->file_role);
            auto on_disk = marks_on_disk(item->source_path, item->file_role, item->undo_record);
            // A write in place a kill cut short is put back to as before.
            const auto record = record_of(item->undo_record);
            if (on_disk == MarksOnDisk::Neither && item->file_role != FileRole::Sidecar && record &&
                region_restores(item->source_path, *record) && revert_in_place(item->source_path, *record))
                on_disk = MarksOnDisk::Before;
            // So is a new segment a kill cut short, proved by the bytes from before its record gives.
            if (on_disk == MarksOnDisk::Neither && item->file_role != FileRole::Sidecar && record &&
                record->head && revert_insert(item->source_path, *record))
                on_disk = MarksOnDisk::Before;
            found.push_back(on_disk);
        }
        const auto all = [&](MarksOnDisk one) {
            return std::all_of(found.begin(), found.end(), [&](MarksOnDisk f) { return f == one; });
        };
        const bool written = all(MarksOnDisk::Written);
        std::optional<std::string> stuck;  // why a written file of a partly done photo stays written
        if (!written && !all(MarksOnDisk::Before)) {
            for (size_t i = 0; i < photo_items.size(); ++i) {
                if (found[i] != MarksOnDisk::Written) continue;
                const auto* item = photo_items[i];
                auto back = revert_marks(item->source_path, item->file_role, item->undo_record);
                if (back) {
                    found[i] = MarksOnDisk::Before;
                } else if (!stuck) {
                    stuck = back.error().message;
                }
            }
        }
        any_failed = any_failed || !written;
        CV_TRY(db.with_conn([&](db::Connection& conn) -> Status {
            return db::transaction(conn, [&]() -> Status {
                for (size_t i = 0; i < photo_items.size(); ++i) {
                    const auto& item = *photo_items[i];
                    FileItemState to = FileItemState::Completed;
                    std::optional<std::string> reason;
                    if (written) {
                        CV_TRY(add_created_sidecar(conn, item));
                    } else if (found[i] == MarksOnDisk::Neither) {
                        to = FileItemState::Failed;
                        reason = std::string(kNeither);
                    } else if (stuck) {
                        to = FileItemState::Failed;
                        reason = *stuck;
                    } else {
                        to = FileItemState::Cancelled;
                        reason = std::string(kNotWritten);
                    }
                    CV_TRY(db::FileOperationRepository::move_item(
                        conn, item.id, {item.state, to, std::nullopt, std::nullopt, std::nullopt, reason}));
                }
                return ok();
            });
        }));
    }
    return any_failed;
}

uint32_t remove_marks_temporaries(const std::string& path, model::FileRole role) {
    return role == FileRole::Sidecar ? xmp::remove_temporaries(path) : remove_jpeg_temporaries(path);
}

}  // namespace corvane::core::file_ops
