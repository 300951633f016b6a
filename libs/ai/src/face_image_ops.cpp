/*
 * Wraps libvips operations so that each gives either a new image or an error carrying the
 * library's message. The functions pass the return code and output pointer to take, which settles
 * ownership and clears the error buffer on failure. Requests that change nothing, such as a resize
 * to the present size or a full turn, return the given image without calling libvips.
 */
#include "face_image_ops.hpp"

#include <string>

#include <vips/vips.h>

namespace corvane::ai::face_scan::detail {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

Result<image::Image> take(int rc, VipsImage* out, const char* what) {
    if (rc != 0 || out == nullptr) {
        std::string text = vips_error_buffer();
        vips_error_clear();
        // A failed call may still have set an output; it is released here because no Image will
        // own it.
        if (out != nullptr) g_object_unref(out);
        // Only the first line of the libvips text is kept; when it has no line break, find returns
        // npos and substr takes it whole.
        return AppError::make(
            AppErrorCode::InternalError,
            std::string(what) + (text.empty() ? "" : ": " + text.substr(0, text.find('\n'))));
    }
    return image::Image(out);
}

}  // namespace

Result<image::Image> resize_exact(const image::Image& image, uint32_t width, uint32_t height) {
    if (image.empty() || image.width() == 0 || image.height() == 0 || width == 0 || height == 0)
        return AppError::make(AppErrorCode::InternalError, "Cannot resize an empty image");
    if (width == image.width() && height == image.height()) return image;
    // The axes scale independently, so proportions are not kept: 200 x 100 to 50 x 50 uses 0.25
    // and 0.5.
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();
    VipsImage* out = nullptr;
    const int rc =
        vips_resize(image.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr);
    CV_ASSIGN(auto resized, take(rc, out, "Could not resize the image"));
    if (resized.width() == width && resized.height() == height) return resized;
    // Rounding can leave the result a pixel off: trim or repeat the edge to land exactly.
    VipsImage* fitted = nullptr;
    // Anchored at the top left, so a missing column or row is filled at the right or bottom by
    // repeating the edge, and a surplus one is cut there.
    const int frc =
        vips_gravity(resized.get(), &fitted, VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(width),
                     static_cast<int>(height), "extend", VIPS_EXTEND_COPY, nullptr);
    return take(frc, fitted, "Could not resize the image");
}

Result<image::Image> turn_clockwise(const image::Image& image, int q) {
    // The % operator keeps the sign of q, so 4 is added before the second modulo: -1 gives 3, a
    // 270 degree clockwise turn, and 5 gives 1.
    const int turns = ((q % 4) + 4) % 4;
    if (turns == 0) return image;
    const VipsAngle angle = turns == 1 ? VIPS_ANGLE_D90 : turns == 2 ? VIPS_ANGLE_D180 : VIPS_ANGLE_D270;
    VipsImage* out = nullptr;
    const int rc = vips_rot(image.get(), &out, angle, nullptr);
    return take(rc, out, "Could not turn the image");
}

Result<image::Image> crop(const image::Image& image, uint32_t left, uint32_t top, uint32_t width,
                          uint32_t height) {
    if (width == 0 || height == 0 || left + width > image.width() || top + height > image.height())
        return AppError::make(AppErrorCode::InternalError, "Crop outside the image");
    VipsImage* out = nullptr;
    const int rc = vips_extract_area(image.get(), &out, static_cast<int>(left), static_cast<int>(top),
                                     static_cast<int>(width), static_cast<int>(height), nullptr);
    return take(rc, out, "Could not crop the image");
}

Result<image::Image> gaussian_blur(const image::Image& image, double sigma) {
    VipsImage* out = nullptr;
    const int rc = vips_gaussblur(image.get(), &out, sigma, nullptr);
    return take(rc, out, "Could not blur the image");
}

}  // namespace corvane::ai::face_scan::detail
