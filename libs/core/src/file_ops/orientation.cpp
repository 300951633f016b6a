#include "corvane/core/file_ops/orientation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/pairing.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;

namespace {

AppError io_text(AppErrorCode code, std::string text) {
    return AppError::make(code, std::move(text));
}

AppError from_errno(int err) {
    const auto code = err == ENOENT                   ? AppErrorCode::NotFound
                      : err == EACCES || err == EPERM ? AppErrorCode::PermissionDenied
                                                      : AppErrorCode::IoError;
    return io_text(code, os_error_text(err));
}

// Where a JPEG's XMP packet holds its tiff:Orientation, and the bytes to write there: those the
// caller gives (an undo giving back what was stored), else the digits that say `value` in exactly
// the room the old ones take ("1" becomes "8", "01" becomes "08"), so the packet is rewritten in
// place like the EXIF entry and nothing else in the file moves. None when the packet holds no
// valid orientation: it is left alone then.
struct PacketValue {
    size_t offset = 0;
    std::string digits;
};

Result<std::optional<PacketValue>> packet_value(std::string_view packet, uint16_t value,
                                                const std::optional<std::string>& exact) {
    const auto found = xmp::find_orientation(packet);
    if (!found || !*found || !xmp::orientation_of((*found)->value)) return std::optional<PacketValue>();
    const auto& spot = **found;
    const std::string_view stored = packet.substr(spot.begin, spot.end - spot.begin);
    if (exact) {
        if (exact->size() != stored.size())
            return io_text(AppErrorCode::IoError,
                           "The XMP packet's orientation is not the one the fix wrote");
        return std::optional<PacketValue>(PacketValue{spot.begin, *exact});
    }
    // Only digits can be rewritten at the same length; a reference such as "&#54;" cannot.
    const size_t first = stored.find_first_of("0123456789");
    const size_t last = stored.find_last_of("0123456789");
    const bool plain =
        first != std::string_view::npos &&
        stored.substr(first, last - first + 1).find_first_not_of("0123456789") == std::string_view::npos &&
        stored.find_first_not_of(" \t\r\n+0123456789") == std::string_view::npos;
    if (!plain) {
        return io_text(
            AppErrorCode::IoError,
            "The XMP orientation of the file is written in a form that cannot be rewritten in place");
    }
    PacketValue out{spot.begin + first, std::string(last - first, '0')};
    out.digits += static_cast<char>('0' + value);
    return std::optional<PacketValue>(std::move(out));
}

// The whole file, read through one descriptor; none when it cannot be read.
std::optional<std::string> whole_file(const std::string& path) {
    auto file = open_regular_file(path, O_RDONLY);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// The bytes the file would hold with its EXIF orientation set to `value` and its packet's value
// to `packet_bytes` (when given), changed in place as the writer changes them; none when the file
// has no orientation entry that can be written or the packet cannot take the bytes.
std::optional<std::string> with_orientation(std::string bytes, uint16_t value,
                                            const std::optional<std::string>& packet_bytes) {
    const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto tiff = exif::Tiff::over_bytes(view);
    if (!tiff) return std::nullopt;
    const auto at = exif::orientation_entry(*tiff);
    if (!at || at->type != exif::kShort) return std::nullopt;
    std::optional<std::pair<size_t, std::string>> packet_write;
    if (packet_bytes) {
        const auto packet = tiff->xmp_packet();
        if (!packet) return std::nullopt;
        const auto held = packet_value(packet->text, value, packet_bytes);
        if (!held || !*held) return std::nullopt;
        packet_write.emplace(static_cast<size_t>(packet->position + (*held)->offset), (*held)->digits);
    }
    const uint64_t position = tiff->position_of(at->value_position);
    const bool little = tiff->little_endian();
    if (position + 2 > bytes.size()) return std::nullopt;
    bytes[position] = static_cast<char>(little ? value & 0xFF : value >> 8);
    bytes[position + 1] = static_cast<char>(little ? value >> 8 : value & 0xFF);
    if (packet_write) {
        if (packet_write->first + packet_write->second.size() > bytes.size()) return std::nullopt;
        bytes.replace(packet_write->first, packet_write->second.size(), packet_write->second);
    }
    return bytes;
}

// Whether XMP text holds an orientation, read by namespace as for a sidecar; none when it cannot
// be told (text that is no well-formed XML, or holds more than one).
std::optional<bool> holds_orientation(std::string_view text) {
    const auto found = xmp::find_orientation(text);
    if (!found) return std::nullopt;
    return found->has_value();
}

// A turn keeps one XMP copy of the orientation in agreement with the EXIF: the first standard
// packet. A JPEG may hold others, a second standard packet or extended XMP, which readers such as
// exiftool merge in; one holding an orientation would go on saying the photo's old turn, so the
// photo is refused before any of its files is touched, and so is one whose XMP cannot be read far
// enough to tell. Extended XMP without an orientation (a depth map, say) does not stand in the way.
Status other_xmp_refusal(exif::Tiff& tiff) {
    const auto all = tiff.all_xmp();
    if (!all) return ok();
    if (!all->complete) {
        return io_text(
            AppErrorCode::IoError,
            "The file's XMP cannot be read up to its image data to tell whether it holds an orientation");
    }
    for (size_t i = 1; i < all->packets.size(); ++i) {
        const auto holds = holds_orientation(all->packets[i].text);
        if (!holds) {
            return io_text(AppErrorCode::IoError,
                           "The file holds a second XMP packet that cannot be read to tell whether it holds "
                           "an orientation");
        }
        if (*holds) {
            return io_text(AppErrorCode::IoError,
                           "The file holds a second XMP packet with an orientation, which a turn would "
                           "leave as it is");
        }
    }
    for (const auto& extended : all->extended) {
        const auto holds = extended.text ? holds_orientation(*extended.text) : std::nullopt;
        if (!holds) {
            return io_text(AppErrorCode::IoError,
                           "The file's extended XMP cannot be read to tell whether it holds an orientation");
        }
        if (*holds) {
            return io_text(AppErrorCode::IoError,
                           "The file's extended XMP holds an orientation, which a turn would leave as it is");
        }
    }
    return ok();
}

}  // namespace

std::string_view to_word(RotationBlock) {
    return "format";
}

std::optional<uint16_t> read_orientation_tag(const std::string& path) {
    return exif::read_orientation(path);
}

uint16_t read_exif_orientation(const std::string& path) {
    return read_orientation_tag(path).value_or(1);
}

Result<std::optional<uint16_t>> write_exif_orientation(const std::string& path, uint16_t value,
                                                       const std::optional<std::string>& packet_bytes) {
    if (value < 1 || value > 8) {
        return io_text(AppErrorCode::InvalidInput, "Invalid EXIF orientation " + std::to_string(value));
    }
    if (pairing::detect_file_role(path) == model::FileRole::Raw) {
        return io_text(AppErrorCode::PermissionDenied, "RAW files are never modified");
    }
    auto file = open_regular_file(path, O_RDWR);
    if (!file) return from_errno(errno);
    auto tiff = exif::Tiff::over_file(std::move(file));
    if (!tiff) return std::optional<uint16_t>{};
    const auto at = exif::orientation_entry(*tiff);
    if (!at) return std::optional<uint16_t>{};
    // Two bytes are written in place, so the entry must really be one SHORT held in its value
    // field; a LONG would be half-overwritten.
    if (at->type != exif::kShort) {
        return io_text(AppErrorCode::IoError, "The EXIF orientation entry is not a single SHORT value");
    }
    const auto packet = tiff->xmp_packet();
    std::optional<PacketValue> held;
    if (packet) {
        CV_ASSIGN(held, packet_value(packet->text, value, packet_bytes));
    }
    if (const int err = tiff->write_u16(at->value_position, value); err != 0) return from_errno(err);
    if (held && packet->text.compare(held->offset, held->digits.size(), held->digits) != 0) {
        // A packet left behind would show the photo unturned in programs that prefer XMP. When
        // it cannot follow, the EXIF value goes back so the file is as it was.
        if (const int err = tiff->write_in_packet(*packet, held->offset, held->digits); err != 0) {
            (void)tiff->write_u16(at->value_position, at->value);
            return from_errno(err);
        }
    }
    return std::optional<uint16_t>(at->value);
}

std::optional<uint16_t> read_packet_orientation(const std::string& path) {
    auto tiff = exif::Tiff::open(path);
    if (!tiff) return std::nullopt;
    const auto packet = tiff->xmp_packet();
    if (!packet) return std::nullopt;
    return xmp::read_orientation(packet->text);
}

Result<std::string> exif_undo_record(const std::string& path) {
    const auto hash = hash::compute_file_xxhash64(path);
    if (!hash) return io_text(AppErrorCode::IoError, "Cannot read the file to turn it");
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["hash"] = *hash;
    if (auto tiff = exif::Tiff::open(path)) {
        CV_TRY(other_xmp_refusal(*tiff));
        if (const auto packet = tiff->xmp_packet()) {
            // Checked now, so a packet that could not follow the turn fails the photo before any
            // of its files is touched.
            CV_ASSIGN(const auto held, packet_value(packet->text, 1, std::nullopt));
            if (held) {
                const auto spot = xmp::value_range(packet->text);
                record["packet"] = packet->text.substr(spot->first, spot->second - spot->first);
            }
        }
    }
    return record.dump();
}

Result<ExifUndo> undo_exif_turn(const std::string& path, uint16_t previous, uint16_t turned,
                                const std::optional<std::string>& record) {
    constexpr std::string_view kChanged = "The file was changed after the fix; left as is";
    const auto packet = packet_bytes_of(record);
    const auto before = hash_of(record);
    if (!before) {
        const auto tag = read_orientation_tag(path);
        if (!tag) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
        if (*tag != turned)
            return io_text(AppErrorCode::IoError, "Orientation was changed after the fix; left as is");
        if (packet && read_packet_orientation(path) != turned)
            return io_text(AppErrorCode::IoError, "XMP orientation was changed after the fix; left as is");
        CV_ASSIGN(const auto written, write_exif_orientation(path, previous, packet));
        if (!written) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
        return ExifUndo::Reverted;
    }
    auto bytes = whole_file(path);
    if (!bytes) return io_text(AppErrorCode::IoError, "Cannot read the file to put its orientation back");
    if (hash::compute_bytes_xxhash64(*bytes) == *before) return ExifUndo::AlreadyBack;
    // Each value must read as the turn or its undo left it: one set since by someone else is theirs.
    const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    const auto tag = exif::read_orientation(view);
    if (!tag) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
    if (*tag != turned && *tag != previous)
        return io_text(AppErrorCode::IoError, "Orientation was changed after the fix; left as is");
    if (packet) {
        auto tiff = exif::Tiff::over_bytes(view);
        const auto held = tiff ? tiff->xmp_packet() : std::nullopt;
        const auto in_packet = held ? xmp::read_orientation(held->text) : std::nullopt;
        if (in_packet != turned && in_packet != previous && in_packet != xmp::orientation_of(*packet))
            return io_text(AppErrorCode::IoError, "XMP orientation was changed after the fix; left as is");
    }
    // Written only when the write gives back exactly the bytes the turn found: that proves the file
    // is the one turned, whatever half of the write a crash left.
    const auto restored = with_orientation(std::move(*bytes), previous, packet);
    if (!restored || hash::compute_bytes_xxhash64(*restored) != *before)
        return io_text(AppErrorCode::IoError, std::string(kChanged));
    CV_ASSIGN(const auto written, write_exif_orientation(path, previous, packet));
    if (!written) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
    if (hash::compute_file_xxhash64(path) != *before)
        return io_text(AppErrorCode::IoError, "The file does not read back as it was before the fix");
    return ExifUndo::Reverted;
}

bool exif_turn_on_disk(const std::string& path, uint16_t turned, const std::optional<std::string>& record) {
    if (read_orientation_tag(path) != turned) return false;
    return !packet_bytes_of(record) || read_packet_orientation(path) == turned;
}

std::optional<std::string> packet_bytes_of(const std::optional<std::string>& record) {
    if (!record) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*record, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto packet = parsed.find("packet");
    if (packet == parsed.end() || !packet->is_string()) return std::nullopt;
    return packet->get<std::string>();
}

std::optional<std::string> hash_of(const std::optional<std::string>& record) {
    if (!record) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*record, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto hash = parsed.find("hash");
    if (hash == parsed.end() || !hash->is_string()) return std::nullopt;
    return hash->get<std::string>();
}

std::optional<std::string> sidecar_link_refusal(const std::string& path,
                                                const std::vector<library::LibraryRoot>& roots) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const auto target = xmp::written_file(path);
    if (!target) return target.error().message;
    for (const auto& root : roots) {
        const fs::path base(root.path);
        auto it = target->begin();
        bool inside = true;
        for (const auto& part : base) {
            if (part.empty()) continue;
            if (it == target->end() || *it != part) {
                inside = false;
                break;
            }
            ++it;
        }
        if (inside && it != target->end()) return std::nullopt;
    }
    return "The sidecar is a link to a file outside the library: " + text::sanitize_utf8(target->string());
}

std::optional<uint16_t> compose_orientation(uint16_t orientation, uint32_t clockwise) {
    if (clockwise % 90 != 0 || orientation < 1 || orientation > 8) return std::nullopt;
    // Angle of each orientation (index = orientation) and whether it is mirrored.
    static constexpr uint32_t kAngle[9] = {0, 0, 0, 180, 180, 270, 90, 90, 270};
    static constexpr bool kMirrored[9] = {false, false, true, false, true, true, false, true, false};
    static constexpr uint16_t kPlain[4] = {1, 6, 3, 8};
    static constexpr uint16_t kMirror[4] = {2, 7, 4, 5};
    const uint32_t sum = (kAngle[orientation] + clockwise % 360) % 360;
    return kMirrored[orientation] ? kMirror[sum / 90] : kPlain[sum / 90];
}

uint32_t turn_between(uint16_t previous, uint16_t written) {
    for (const uint32_t turn : {90u, 180u, 270u}) {
        if (compose_orientation(previous, turn) == written) return turn;
    }
    return 0;
}

std::optional<RotationBlock> rotation_block(const model::AssetWithFiles& asset) {
    bool has_raster = false;
    bool has_raw = false;
    for (const auto& f : asset.files) {
        if (f.file_role == model::FileRole::Raw) has_raw = true;
        if (f.file_role != model::FileRole::Raster) continue;
        has_raster = true;
        const auto ext = std::filesystem::path(f.file_path).extension().string();
        std::string lower;
        for (char c : ext)
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower != ".jpg" && lower != ".jpeg") return RotationBlock::Format;
    }
    if (!has_raster && !has_raw) return RotationBlock::Format;
    return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> sidecar_path(const model::AssetWithFiles& asset,
                                                                const std::string& raw_path) {
    for (const auto& f : asset.files) {
        if (f.file_role != model::FileRole::Sidecar) continue;
        const auto ext = std::filesystem::path(f.file_path).extension().string();
        if (ext.size() == 4 && (ext[1] | 0x20) == 'x' && (ext[2] | 0x20) == 'm' && (ext[3] | 0x20) == 'p') {
            return {f.file_path, f.id};
        }
    }
    return {std::filesystem::path(raw_path).replace_extension("xmp").string(), std::nullopt};
}

}  // namespace corvane::core::file_ops
