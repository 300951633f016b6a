#include "corvane/image/orientation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "corvane/core/file_ops/orientation.hpp"
#include "vips_support.hpp"

namespace corvane::image {

using core::Result;

namespace {

constexpr uint32_t kUpright = 1;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
// An Exif APP1 segment is at most 64 KiB; the markers before it are few and small.
constexpr size_t kJpegHead = 256 * 1024;

// Reads `n` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

struct ByteOrder {
    bool little = true;
    uint16_t u16(const uint8_t* p) const {
        return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
    }
    uint32_t u32(const uint8_t* p) const {
        return little ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                      : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
    }
};

// IFD0 of a TIFF structure whose header starts at offset 0 of `read`.
uint32_t orientation_of_tiff(const ReadAt& read) {
    uint8_t header[8];
    if (!read(0, 8, header)) return kUpright;
    ByteOrder order;
    if (header[0] == 'I' && header[1] == 'I') {
        order.little = true;
    } else if (header[0] == 'M' && header[1] == 'M') {
        order.little = false;
    } else {
        return kUpright;
    }
    if (order.u16(header + 2) != 42) return kUpright;
    const uint64_t ifd = order.u32(header + 4);
    uint8_t count_bytes[2];
    if (ifd < 8 || !read(ifd, 2, count_bytes)) return kUpright;
    const uint16_t count = order.u16(count_bytes);
    std::vector<uint8_t> entries(static_cast<size_t>(count) * 12);
    if (count == 0 || !read(ifd + 2, entries.size(), entries.data())) return kUpright;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries.data() + static_cast<size_t>(i) * 12;
        if (order.u16(entry) != kOrientationTag) continue;
        const uint16_t type = order.u16(entry + 2);
        if (order.u32(entry + 4) != 1) return kUpright;
        uint32_t value = 0;
        if (type == kTypeShort) {
            value = order.u16(entry + 8);
        } else if (type == kTypeLong) {
            value = order.u32(entry + 8);
        } else {
            return kUpright;
        }
        return value >= 1 && value <= 8 ? value : kUpright;
    }
    return kUpright;
}

ReadAt over_bytes(std::span<const uint8_t> bytes) {
    return [bytes](uint64_t offset, size_t n, uint8_t* out) {
        if (offset > bytes.size() || n > bytes.size() - offset) return false;
        std::copy_n(bytes.data() + offset, n, out);
        return true;
    };
}

// The Exif segment of a JPEG held in `bytes`, walked marker by marker up to the image data.
uint32_t orientation_of_jpeg(std::span<const uint8_t> bytes) {
    size_t pos = 2;
    while (pos + 4 <= bytes.size()) {
        if (bytes[pos] != 0xFF) return kUpright;
        const uint8_t marker = bytes[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return kUpright;
        const size_t length = static_cast<size_t>(bytes[pos + 2]) << 8 | bytes[pos + 3];
        if (length < 2) return kUpright;
        const size_t payload = pos + 4;
        const size_t payload_size = length - 2;
        if (payload_size > bytes.size() - payload) return kUpright;
        if (marker == 0xE1 && payload_size >= 6 && std::memcmp(bytes.data() + payload, "Exif\0\0", 6) == 0) {
            return orientation_of_tiff(over_bytes(bytes.subspan(payload + 6, payload_size - 6)));
        }
        pos = payload + payload_size;
    }
    return kUpright;
}

class FileHandle {
public:
    explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};


}  // namespace

uint32_t read_exif_orientation_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return orientation_of_jpeg(bytes);
    return orientation_of_tiff(over_bytes(bytes));
}

// Files are read by the one orientation reader every part of the system turns photos by.
uint32_t read_exif_orientation(const std::string& path) { return core::file_ops::read_exif_orientation(path); }

Result<Image> apply_orientation(const Image& image, uint32_t orientation) {
    using detail::wrap;
    if (orientation < 2 || orientation > 8 || image.empty()) return image;
    // Turns and mirrors read the pixels in another order than they are decoded, and a loader that
    // streams a file top to bottom cannot go back: decode the (already bounded) picture first.
    VipsImage* out = vips_image_copy_memory(image.get());
    if (!out) return detail::internal(detail::take_vips_error("image decoding failed"));
    const Image decoded(out);
    out = nullptr;
    auto flip = [&](const Image& in, VipsDirection direction) {
        out = nullptr;
        return wrap(vips_flip(in.get(), &out, direction, nullptr), out, "flip failed");
    };
    auto rot = [&](const Image& in, VipsAngle angle) {
        out = nullptr;
        return wrap(vips_rot(in.get(), &out, angle, nullptr), out, "rotation failed");
    };
    switch (orientation) {
        case 2: return flip(decoded, VIPS_DIRECTION_HORIZONTAL);
        case 3: return rot(decoded, VIPS_ANGLE_D180);
        case 4: return flip(decoded, VIPS_DIRECTION_VERTICAL);
        case 5: {
            CV_ASSIGN(Image flipped, flip(decoded, VIPS_DIRECTION_VERTICAL));
            return rot(flipped, VIPS_ANGLE_D90);
        }
        case 6: return rot(decoded, VIPS_ANGLE_D90);
        case 7: {
            CV_ASSIGN(Image flipped, flip(decoded, VIPS_DIRECTION_HORIZONTAL));
            return rot(flipped, VIPS_ANGLE_D90);
        }
        default: return rot(decoded, VIPS_ANGLE_D270);
    }
}

}  // namespace corvane::image
