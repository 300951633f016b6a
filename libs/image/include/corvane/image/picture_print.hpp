// The picture print of a photo (`core/model/picture_print.hpp`), made from the pixels the analysis
// already holds.
#pragma once

#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::image {

// From 8-bit RGB pixels of any size of at least 8 x 8 (smaller ones are refused: nothing to read).
core::Result<core::model::PicturePrint> make_picture_print(const Pixels& rgb);
core::Result<core::model::PicturePrint> make_picture_print(const Image& image);

}  // namespace corvane::image
