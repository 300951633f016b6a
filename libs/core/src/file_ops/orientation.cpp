#include "corvane/core/file_ops/orientation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/pairing.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr uint16_t kLongType = 4;
// The reader is called for every thumbnail and analysis image; it only ever needs the file's start.
constexpr size_t kBufferSize = 8192;

uint16_t u16(const unsigned char* p, bool le) {
    return le ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t u32(const unsigned char* p, bool le) {
    return le ? (uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24))
              : ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// Where the TIFF structure of a file starts and in which byte order: at 0 for TIFF files, after the
// first "Exif" APP1 marker for JPEG files.
std::optional<std::pair<uint64_t, bool>> tiff_start(FileReader& reader) {
    unsigned char start[2];
    if (!reader.read(start, 2)) return std::nullopt;
    if ((start[0] == 'I' && start[1] == 'I') || (start[0] == 'M' && start[1] == 'M')) {
        return std::pair<uint64_t, bool>{0, start[0] == 'I'};
    }
    if (start[0] != 0xFF || start[1] != 0xD8) return std::nullopt;
    while (true) {
        unsigned char marker[2];
        if (!reader.read(marker, 2) || marker[0] != 0xFF) return std::nullopt;
        const unsigned char code = marker[1];
        if (code == 0xD9 || code == 0xDA) return std::nullopt;
        if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) continue;
        unsigned char length_bytes[2];
        if (!reader.read(length_bytes, 2)) return std::nullopt;
        const uint16_t length = u16(length_bytes, false);
        if (code == 0xE1) {
            if (length < 8) return std::nullopt;
            unsigned char ident[6];
            if (!reader.read(ident, 6)) return std::nullopt;
            if (std::memcmp(ident, "Exif\0\0", 6) != 0) {
                if (!reader.seek(reader.position() + (length - 8))) return std::nullopt;
                continue;
            }
            const uint64_t base = reader.position();
            unsigned char order[2];
            if (!reader.read(order, 2)) return std::nullopt;
            if ((order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M')) {
                return std::pair<uint64_t, bool>{base, order[0] == 'I'};
            }
            return std::nullopt;
        }
        if (length < 2) return std::nullopt;
        if (!reader.seek(reader.position() + (length - 2))) return std::nullopt;
    }
}

// The located entry's type and count, for the writer's check before it changes bytes in place.
std::optional<std::pair<uint16_t, uint32_t>> entry_type_and_count(FileReader& reader,
                                                                  const OrientationTagLocation& at) {
    unsigned char fields[6];
    if (!reader.seek(at.offset - 6) || !reader.read(fields, 6)) return std::nullopt;
    return std::pair{u16(fields, at.little_endian), u32(fields + 2, at.little_endian)};
}

AppError io_text(AppErrorCode code, std::string text) { return AppError::make(code, std::move(text)); }

AppError from_errno(int err) {
    const auto code = err == ENOENT   ? AppErrorCode::NotFound
                      : err == EACCES || err == EPERM ? AppErrorCode::PermissionDenied
                                                      : AppErrorCode::IoError;
    return io_text(code, os_error_text(err));
}

}  // namespace

std::string_view to_word(RotationBlock) { return "format"; }

std::optional<FileReader> FileReader::open(const std::string& path, bool buffered, bool writable) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return std::nullopt;
    }
    auto fd = open_regular_file(path, writable ? O_RDWR : O_RDONLY);
    if (!fd) return std::nullopt;
    return FileReader(fd.release(), buffered);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReader::seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    position_ = offset;
    return true;
}

bool FileReader::read(void* out, size_t size) {
    auto* dest = static_cast<unsigned char*>(out);
    while (size > 0) {
        if (buffered_ && position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size()) {
            const size_t at = static_cast<size_t>(position_ - buffer_start_);
            const size_t take = std::min(size, buffer_.size() - at);
            std::memcpy(dest, buffer_.data() + at, take);
            dest += take;
            size -= take;
            position_ += take;
            continue;
        }
        if (buffered_) buffer_.resize(kBufferSize);
        unsigned char* target = buffered_ ? buffer_.data() : dest;
        const size_t want = buffered_ ? kBufferSize : size;
        ssize_t got;
        do {
            got = ::pread(fd_, target, want, static_cast<off_t>(position_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            buffer_.clear();
            return false;
        }
        if (buffered_) {
            buffer_start_ = position_;
            buffer_.resize(static_cast<size_t>(got));
        } else {
            dest += got;
            size -= static_cast<size_t>(got);
            position_ += static_cast<uint64_t>(got);
        }
    }
    return true;
}

std::optional<OrientationTagLocation> find_tiff_orientation_location(FileReader& reader, uint64_t base,
                                                                     bool little_endian) {
    unsigned char header[8];
    if (!reader.seek(base) || !reader.read(header, 8)) return std::nullopt;
    if (u16(header + 2, little_endian) != 42) return std::nullopt;
    const uint32_t ifd0 = u32(header + 4, little_endian);
    unsigned char count_bytes[2];
    if (!reader.seek(base + ifd0) || !reader.read(count_bytes, 2)) return std::nullopt;
    const uint16_t count = u16(count_bytes, little_endian);
    for (uint16_t i = 0; i < count; ++i) {
        const uint64_t entry_at = reader.position();
        unsigned char entry[12];
        if (!reader.read(entry, 12)) return std::nullopt;
        if (u16(entry, little_endian) != kOrientationTag) continue;
        // Only a single SHORT (or a LONG written by a careless tool) holds a value in the entry;
        // the value field of any other type is an offset, and reading it as a turn would turn
        // the photo by chance.
        const uint16_t type = u16(entry + 2, little_endian);
        if (u32(entry + 4, little_endian) != 1 || (type != kShortType && type != kLongType)) continue;
        const uint32_t value = type == kShortType ? u16(entry + 8, little_endian) : u32(entry + 8, little_endian);
        if (value >= 1 && value <= 8) {
            return OrientationTagLocation{entry_at + 8, static_cast<uint16_t>(value), little_endian};
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> read_orientation_tag(const std::string& path) {
    auto reader = FileReader::open(path, true);
    if (!reader) return std::nullopt;
    const auto start = tiff_start(*reader);
    if (!start) return std::nullopt;
    const auto at = find_tiff_orientation_location(*reader, start->first, start->second);
    if (!at) return std::nullopt;
    return at->value;
}

uint16_t read_exif_orientation(const std::string& path) { return read_orientation_tag(path).value_or(1); }

Result<std::optional<uint16_t>> write_exif_orientation(const std::string& path, uint16_t value) {
    if (value < 1 || value > 8) {
        return io_text(AppErrorCode::InvalidInput, "Invalid EXIF orientation " + std::to_string(value));
    }
    if (pairing::detect_file_role(path) == model::FileRole::Raw) {
        return io_text(AppErrorCode::PermissionDenied, "RAW files are never modified");
    }
    auto file = FileReader::open(path, false, true);
    if (!file) return from_errno(errno);
    const auto start = tiff_start(*file);
    if (!start) return std::optional<uint16_t>{};
    const auto at = find_tiff_orientation_location(*file, start->first, start->second);
    if (!at) return std::optional<uint16_t>{};
    // Two bytes are written in place, so the entry must really be one SHORT held in its value
    // field; anything else would be corrupted by the write.
    const auto type_count = entry_type_and_count(*file, *at);
    if (!type_count || type_count->first != kShortType || type_count->second != 1) {
        return io_text(AppErrorCode::IoError, "The EXIF orientation entry is not a single SHORT value");
    }
    const unsigned char bytes[2] = {
        static_cast<unsigned char>(at->little_endian ? value & 0xFF : 0),
        static_cast<unsigned char>(at->little_endian ? 0 : value & 0xFF),
    };
    ssize_t wrote;
    do {
        wrote = ::pwrite(file->fd(), bytes, 2, static_cast<off_t>(at->offset));
    } while (wrote < 0 && errno == EINTR);
    if (wrote != 2) return from_errno(wrote < 0 ? errno : EIO);
    if (::fsync(file->fd()) != 0) return from_errno(errno);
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
        for (char c : ext) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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
