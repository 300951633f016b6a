#include "corvane/core/file_ops/orientation.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/pairing.hpp"

namespace corvane::core::file_ops {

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

// Where a JPEG's XMP packet holds its tiff:Orientation, and the bytes that say `value` in exactly
// the room the old value takes ("1" becomes "8", "01" becomes "08"), so the packet is rewritten in
// place like the EXIF entry and nothing else in the file moves.
struct PacketValue {
    size_t offset = 0;
    std::string digits;
};

std::optional<PacketValue> packet_value(std::string_view packet, uint16_t value) {
    if (!xmp::read_orientation(packet)) return std::nullopt;
    const auto range = xmp::value_range(packet);
    if (!range) return std::nullopt;
    const std::string_view text = packet.substr(range->first, range->second - range->first);
    const size_t first = text.find_first_of("0123456789");
    if (first == std::string_view::npos) return std::nullopt;
    size_t last = first;
    while (last + 1 < text.size() && text[last + 1] >= '0' && text[last + 1] <= '9')
        ++last;
    PacketValue out{range->first + first, std::string(last - first, '0')};
    out.digits += static_cast<char>('0' + value);
    return out;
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

Result<std::optional<uint16_t>> write_exif_orientation(const std::string& path, uint16_t value) {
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
    if (const int err = tiff->write_u16(at->value_position, value); err != 0) return from_errno(err);
    if (const auto held = packet ? packet_value(packet->text, value) : std::nullopt;
        held && packet->text.compare(held->offset, held->digits.size(), held->digits) != 0) {
        // A packet left behind would show the photo unturned in programs that prefer XMP. When
        // it cannot follow, the EXIF value goes back so the file is as it was.
        if (const int err = tiff->write_in_packet(*packet, held->offset, held->digits); err != 0) {
            (void)tiff->write_u16(at->value_position, at->value);
            return from_errno(err);
        }
    }
    return std::optional<uint16_t>(at->value);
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
