// The picture print of a photo: a few hundred bits that say what the picture shows, made with no model
// from the analysis image, so that two frames of one scene can be told from two scenes shot a second
// apart. The print is made by the image library (`image/picture_print.hpp`); here are its form, its
// stored bytes and the comparison, which the cull and the bursts share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::core::model {

// The sides of the layouts: a 16 x 16 grid of light, an 8 x 8 grid of colour.
inline constexpr size_t kPrintGreySide = 16;
inline constexpr size_t kPrintColourSide = 8;

struct PicturePrint {
    // Signs of the 63 lowest frequencies of the grey picture's cosine transform against their median
    // (bit 0, the mean, is always 0): the layout of light and dark, as a perceptual hash keeps it.
    uint64_t tone_hash = 0;
    // The picture's light in a 16 x 16 grid, its mean at 128 and its spread at 32 a step, so that
    // another exposure of it reads the same.
    std::array<uint8_t, kPrintGreySide * kPrintGreySide> grey{};
    // The chromaticity of each cell of an 8 x 8 grid, r / (r + g + b) and g / (r + g + b), times 255:
    // colour apart from exposure.
    std::array<uint8_t, 2 * kPrintColourSide * kPrintColourSide> colour{};

    bool operator==(const PicturePrint&) const = default;
};

// How far apart two prints are in each of their parts, and all of them weighed together. Each part is 0
// for pictures alike; the hash and the colour go up to 1, the correlations' parts up to 2 (opposite).
struct PrintDistance {
    // The share of the perceptual hash's bits that differ.
    float tone = 0;
    // One less the best correlation of the light at 8 x 8 (the grey grid's cells taken four together),
    // one grid moved against the other by up to a cell each way: the layout, for a frame shot a little
    // aside or from a stereo camera's other eye as for one shot in place.
    float layout = 0;
    // The same for the strength of the light's edges in the grey grid, moved by up to two cells: where
    // the detail is, whatever the exposure.
    float edges = 0;
    // The chromaticities' mean difference, 0.1 on every cell counting as 1, at the shift that best lines
    // up the edges or in place, whichever is closer.
    float colour = 0;
    float combined = 0;
};

// The combined distance up to which two prints show one scene.
inline constexpr float kSameSceneDistance = 0.26f;

PrintDistance print_distance(const PicturePrint& a, const PicturePrint& b);
// Whether the two prints show one scene (their combined distance at most kSameSceneDistance): a frame of a
// burst, the same view shot again a little aside or at another exposure, or with a hand in front.
bool same_scene(const PicturePrint& a, const PicturePrint& b);

// The stored form: a version byte and the parts in order. None for bytes of another version or length,
// which the next analysis makes again.
std::vector<uint8_t> print_to_bytes(const PicturePrint& print);
std::optional<PicturePrint> print_from_bytes(const std::vector<uint8_t>& bytes);

}  // namespace corvane::core::model
