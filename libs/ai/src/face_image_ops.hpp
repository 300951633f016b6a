// The image operations of the face scan, on libvips: exact resize with the triangle filter,
// clockwise quarter turns, crops and Gaussian blur. Private to the library.
#pragma once

#include <cstdint>
#include <span>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai::face_scan::detail {

// Exactly width x height (each at least 1), with the triangle (linear) kernel.
core::Result<image::Image> resize_exact(const image::Image& image, uint32_t width, uint32_t height);
// Turned clockwise by q quarter turns (q taken modulo 4).
core::Result<image::Image> turn_clockwise(const image::Image& image, int q);
core::Result<image::Image> crop(const image::Image& image, uint32_t left, uint32_t top, uint32_t width,
                                uint32_t height);
core::Result<image::Image> gaussian_blur(const image::Image& image, double sigma);

}  // namespace corvane::ai::face_scan::detail

namespace corvane::ai {
// The embedded models' bytes (generated sources).
std::span<const unsigned char> embedded_yunet_model();
std::span<const unsigned char> embedded_face_resnet_model();
}  // namespace corvane::ai
