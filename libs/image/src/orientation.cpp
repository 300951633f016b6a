#include "corvane/image/orientation.hpp"

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "vips_support.hpp"

namespace corvane::image {

using core::Result;

// Bytes and files are read by the one EXIF reader every part of the system turns photos by.
uint32_t read_exif_orientation_bytes(std::span<const uint8_t> bytes) {
    return core::exif::read_orientation(bytes).value_or(1);
}

uint32_t read_exif_orientation(const std::string& path) {
    return core::file_ops::read_exif_orientation(path);
}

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
        case 2:
            return flip(decoded, VIPS_DIRECTION_HORIZONTAL);
        case 3:
            return rot(decoded, VIPS_ANGLE_D180);
        case 4:
            return flip(decoded, VIPS_DIRECTION_VERTICAL);
        case 5: {
            CV_ASSIGN(Image flipped, flip(decoded, VIPS_DIRECTION_VERTICAL));
            return rot(flipped, VIPS_ANGLE_D90);
        }
        case 6:
            return rot(decoded, VIPS_ANGLE_D90);
        case 7: {
            CV_ASSIGN(Image flipped, flip(decoded, VIPS_DIRECTION_HORIZONTAL));
            return rot(flipped, VIPS_ANGLE_D90);
        }
        default:
            return rot(decoded, VIPS_ANGLE_D270);
    }
}

}  // namespace corvane::image
