#include "corvane/core/exif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::exif {

// Reads through one 8 KiB window, so the scattered small reads of a directory walk cost a few
// system calls, and never more than the file holds.
class Tiff::Reader {
  public:
    static std::unique_ptr<Reader> open(const std::filesystem::path& path) {
        auto file = file_ops::open_regular_file(path, O_RDONLY);
        if (!file) return nullptr;
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return nullptr;
        return std::unique_ptr<Reader>(new Reader(file.release(), static_cast<uint64_t>(st.st_size)));
    }
    ~Reader() { ::close(fd_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    uint64_t size() const { return size_; }

    bool read(uint64_t position, void* out, size_t count) {
        if (position > size_ || count > size_ - position) return false;
        if (count > kWindow) return read_direct(position, out, count);
        if (position < window_start_ || position + count > window_start_ + window_length_) {
            if (!fill(position)) return false;
            if (position + count > window_start_ + window_length_) return false;
        }
        std::memcpy(out, buffer_ + (position - window_start_), count);
        return true;
    }

  private:
    static constexpr size_t kWindow = 8 * 1024;

    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    bool fill(uint64_t position) {
        window_start_ = position;
        window_length_ = 0;
        while (window_length_ < kWindow) {
            const ssize_t n = ::pread(fd_, buffer_ + window_length_, kWindow - window_length_,
                                      static_cast<off_t>(position + window_length_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            window_length_ += static_cast<size_t>(n);
        }
        return true;
    }

    bool read_direct(uint64_t position, void* out, size_t count) {
        auto* bytes = static_cast<unsigned char*>(out);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, bytes + done, count - done, static_cast<off_t>(position + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_;
    uint64_t size_;
    uint64_t window_start_ = 0;
    size_t window_length_ = 0;
    unsigned char buffer_[kWindow];
};

namespace {

constexpr uint16_t kMaxEntries = 1000;
constexpr uint32_t kMaxAscii = 256;

enum Tag : uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kMake = 271,
    kModel = 272,
    kOrientation = 274,
    kExifPointer = 34665,
    kExposureTime = 33434,
    kFNumber = 33437,
    kIsoSpeedRatings = 34855,
    kDateTimeOriginal = 36867,
    kOffsetTimeOriginal = 36881,
    kFocalLength = 37386,
    kSubSecTimeOriginal = 37521,
    kPixelXDimension = 40962,
    kPixelYDimension = 40963,
    kLensModel = 42036,
};

uint16_t get16(const unsigned char* b, bool le) {
    return le ? static_cast<uint16_t>(b[0] | b[1] << 8) : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t get32(const unsigned char* b, bool le) {
    return le ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
              : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The TIFF header's file position and the end of the structure: the start of the file for TIFF,
// the payload of the first APP1 segment that begins with "Exif\0\0" for JPEG.
struct Located {
    uint64_t base;
    uint64_t end;
};

std::optional<Located> locate_tiff(Tiff::Reader& reader) {
    unsigned char magic[2];
    if (!reader.read(0, magic, 2)) return std::nullopt;
    if ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')) {
        return Located{0, reader.size()};
    }
    if (magic[0] != 0xFF || magic[1] != 0xD8) return std::nullopt;

    // Each step moves on by at least the 4 header bytes, so the walk ends at the end of the file.
    uint64_t position = 2;
    for (;;) {
        unsigned char header[4];
        if (!reader.read(position, header, 4)) return std::nullopt;
        if (header[0] != 0xFF) return std::nullopt;
        const uint8_t marker = header[1];
        const uint16_t length = get16(header + 2, false);
        if (length < 2) return std::nullopt;
        const uint64_t payload = position + 4;
        if (length >= 8 && marker == 0xE1) {
            unsigned char id[6];
            if (!reader.read(payload, id, 6)) return std::nullopt;
            if (std::memcmp(id, "Exif\0\0", 6) == 0) {
                // A segment cut short by the end of the file ends there.
                return Located{payload + 6, std::min<uint64_t>(payload + length - 2, reader.size())};
            }
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        position = payload + length - 2;
    }
}

}  // namespace

Tiff::Tiff(std::unique_ptr<Reader> reader, uint64_t base, uint64_t end, bool little_endian, uint32_t ifd0)
    : reader_(std::move(reader)), base_(base), end_(end), little_endian_(little_endian), ifd0_(ifd0) {}
Tiff::~Tiff() = default;
Tiff::Tiff(Tiff&& other) noexcept = default;

std::optional<Tiff> Tiff::open(const std::filesystem::path& path) {
    auto reader = Reader::open(path);
    if (!reader) return std::nullopt;
    const auto located = locate_tiff(*reader);
    if (!located) return std::nullopt;
    Tiff tiff(std::move(reader), located->base, located->end, false, 0);

    unsigned char order[2];
    if (!tiff.read(0, order, 2)) return std::nullopt;
    if (order[0] == 'I' && order[1] == 'I') {
        tiff.little_endian_ = true;
    } else if (!(order[0] == 'M' && order[1] == 'M')) {
        return std::nullopt;
    }
    if (tiff.u16_at(2) != std::optional<uint16_t>(42)) return std::nullopt;
    const auto ifd0 = tiff.u32_at(4);
    if (!ifd0) return std::nullopt;
    tiff.ifd0_ = *ifd0;
    return tiff;
}

bool Tiff::read(uint64_t offset, void* out, size_t size) {
    // Offsets come from the file: compare without forming sums that could wrap.
    if (base_ > end_ || offset > end_ - base_ || size > end_ - base_ - offset) return false;
    return reader_->read(base_ + offset, out, size);
}

std::optional<uint16_t> Tiff::u16_at(uint64_t offset) {
    unsigned char b[2];
    if (!read(offset, b, 2)) return std::nullopt;
    return get16(b, little_endian_);
}

std::optional<uint32_t> Tiff::u32_at(uint64_t offset) {
    unsigned char b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    return get32(b, little_endian_);
}

std::optional<uint32_t> Tiff::uint(uint16_t type, uint64_t value_position) {
    if (type == kShort) {
        const auto v = u16_at(value_position);
        if (!v) return std::nullopt;
        return *v;
    }
    if (type == kLong) return u32_at(value_position);
    return std::nullopt;
}

std::optional<std::string> Tiff::ascii(uint16_t type, uint32_t count, uint64_t value_position) {
    if (type != kAscii || count < 1 || count > kMaxAscii) return std::nullopt;
    uint64_t position = value_position;
    if (count > 4) {
        const auto offset = u32_at(value_position);
        if (!offset) return std::nullopt;
        position = *offset;
    }
    std::string raw(count, '\0');
    if (!read(position, raw.data(), count)) return std::nullopt;
    // The text ends at its first NUL; what follows is padding or left-over bytes, never text.
    raw.resize(std::min(raw.find('\0'), raw.size()));
    auto text = std::string(text::trim(text::sanitize_utf8(raw)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<Rational> Tiff::rational(uint16_t type, uint32_t count, uint64_t value_position) {
    if (type != kRational || count == 0) return std::nullopt;
    const auto offset = u32_at(value_position);
    if (!offset) return std::nullopt;
    const auto numerator = u32_at(*offset);
    const auto denominator = u32_at(uint64_t{*offset} + 4);
    if (!numerator || !denominator || *denominator == 0) return std::nullopt;
    return Rational{*numerator, *denominator};
}

std::optional<std::vector<IfdEntry>> Tiff::entries(uint64_t directory_offset) {
    const auto count = u16_at(directory_offset);
    if (!count || *count > kMaxEntries) return std::nullopt;
    std::vector<IfdEntry> out;
    out.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t at = directory_offset + 2 + 12 * uint64_t{i};
        unsigned char b[12];
        if (!read(at, b, 12)) return std::nullopt;
        out.push_back(IfdEntry{get16(b, little_endian_), get16(b + 2, little_endian_),
                               get32(b + 4, little_endian_), at + 8});
    }
    return out;
}

std::optional<CaptureInfo> read_capture_info(const std::filesystem::path& path) {
    auto tiff = Tiff::open(path);
    if (!tiff) return std::nullopt;
    const auto ifd0 = tiff->entries(tiff->ifd0_offset());
    if (!ifd0) return std::nullopt;

    CaptureInfo info;
    std::optional<uint32_t> exif_offset;
    for (const auto& e : *ifd0) {
        switch (e.tag) {
            case kImageWidth:
                info.width = tiff->uint(e.type, e.value_position);
                break;
            case kImageLength:
                info.height = tiff->uint(e.type, e.value_position);
                break;
            case kMake:
                info.make = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kModel:
                info.model = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kOrientation: {
                // A LONG orientation keeps its low 16 bits.
                const auto v = tiff->uint(e.type, e.value_position);
                info.orientation = v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
                break;
            }
            case kExifPointer:
                exif_offset = tiff->uint(e.type, e.value_position);
                break;
            default:
                break;
        }
    }

    // Only the Exif directory is followed, and only once, so directories that point at each other
    // (or at themselves) cannot make the walk loop.
    if (!exif_offset) return info;
    const auto exif = tiff->entries(*exif_offset);
    if (!exif) return info;
    std::optional<uint32_t> pixel_x;
    std::optional<uint32_t> pixel_y;
    for (const auto& e : *exif) {
        switch (e.tag) {
            case kExposureTime:
                info.exposure_time = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kFNumber:
                info.f_number = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kIsoSpeedRatings:
                info.iso = tiff->uint(e.type, e.value_position);
                break;
            case kDateTimeOriginal:
                info.date_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kOffsetTimeOriginal:
                info.offset_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kFocalLength:
                info.focal_length = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kSubSecTimeOriginal:
                info.sub_sec_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kPixelXDimension:
                pixel_x = tiff->uint(e.type, e.value_position);
                break;
            case kPixelYDimension:
                pixel_y = tiff->uint(e.type, e.value_position);
                break;
            case kLensModel:
                info.lens_model = tiff->ascii(e.type, e.count, e.value_position);
                break;
            default:
                break;
        }
    }
    if (pixel_x && pixel_y) {
        info.width = pixel_x;
        info.height = pixel_y;
    }
    return info;
}

}  // namespace corvane::core::exif
