// The face pipeline of one photo: both detectors, quarter-turned copies for faces lying sideways,
// confirmation on blurred crops, duplicates removed, prints and clothing colours.
#include "corvane/ai/face_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "corvane/core/log.hpp"
#include "face_image_ops.hpp"

namespace corvane::ai::face_scan {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

constexpr const char* kTarget = "corvane_ai::faces";
// A floor only for the YuNet pass over the whole photo; the faces given by face_points reach the
// confirmation step whatever their confidence.
constexpr float kPhotoMinScore = 0.8F;
constexpr uint32_t kVerifySide = 320;
constexpr double kVerifyBlurSigma = 2.0;
// Lower than kConfirmScore, so eyes_and_mouth can return a weak match; the cut at 0.8 is made
// afterwards in scan_faces_internal.
constexpr float kVerifyMinScore = 0.3F;
constexpr float kConfirmScore = 0.8F;

using Box = std::array<float, 4>;  // x, y, width, height

// One candidate face. The pixel values in face belong to the image in its slot, which may be a
// turned copy, while box is already mapped back to the photo so that candidates from different
// copies can be compared. The slot number is the count of clockwise quarter turns, 0 for the photo
// itself.
struct Found {
    DetectedFace face;
    Box box{};  // fractions of the loaded photo
    bool upright = false;
    int slot = 0;
};

int round_half_away(double v) {
    return static_cast<int>(std::lround(v));
}

float truncate_to_whole(float v) {
    return std::trunc(v);
}

// Total order of floats, as the ordering of candidates needs one even for NaN.
int total_order_compare(float a, float b) {
    auto key = [](float f) {
        int32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        return bits < 0 ? ~bits : (bits | INT32_MIN) ^ INT32_MIN;
    };
    const int64_t ka = key(a), kb = key(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

}  // namespace

// Gives the clockwise quarter turns, 0 to 3, that bring the face upright, from the direction
// between the middle of the mouth (points 3 and 4) and the middle of the eyes (points 0 and 1).
// The y axis points down, so eyes straight above the mouth give 0 degrees. Eyes to the right of
// the mouth give 90 degrees and 3 turns; eyes to the left give -90 degrees and 1 turn.
int quarter_turn(const DetectedFace& face) {
    const float ex = (face.points[0].x + face.points[1].x) / 2,
                ey = (face.points[0].y + face.points[1].y) / 2;
    const float mx = (face.points[3].x + face.points[4].x) / 2,
                my = (face.points[3].y + face.points[4].y) / 2;
    const float angle = std::atan2(ex - mx, my - ey) * 57.29578F;
    const int turn = -round_half_away(angle / 90.0F);
    // The remainder of a negative number is negative in C++, so 4 is added before the second one:
    // -1 becomes 3. Callers use the result as an array index.
    return ((turn % 4) + 4) % 4;
}

// Maps a box, in fractions of a copy turned q quarters clockwise, back to fractions of the
// unturned photo. With q = 1, a copy point (x, y) came from (y, 1 - x), so {0.1, 0.2, 0.3, 0.4}
// becomes {0.2, 0.6, 0.4, 0.3}: width and height change places.
Box box_in_photo(const Box& c, int q) {
    const float x1 = c[0], x2 = c[0] + c[2], y1 = c[1], y2 = c[1] + c[3];
    float ax = x1, bx = x2, ay = y1, by = y2;
    switch (((q % 4) + 4) % 4) {
        case 1:
            ax = y1, bx = y2, ay = 1 - x2, by = 1 - x1;
            break;
        case 2:
            ax = 1 - x2, bx = 1 - x1, ay = 1 - y2, by = 1 - y1;
            break;
        case 3:
            ax = 1 - y2, bx = 1 - y1, ay = x1, by = x2;
            break;
        default:
            break;
    }
    return {std::min(ax, bx), std::min(ay, by), std::abs(bx - ax), std::abs(by - ay)};
}

// Both boxes must be in the same units; the pipeline passes fractions of the photo.
bool same_face(const Box& a, const Box& b) {
    const float iw = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
    const float ih = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
    if (!(iw > 0) || !(ih > 0)) return false;
    const float inter = iw * ih;
    const float area_a = a[2] * a[3], area_b = b[2] * b[3];
    const float uni = area_a + area_b - inter;
    if (uni > 0 && inter / uni >= 0.4F) return true;
    // Catches a small box inside a much larger one, where the overlap ratio stays low: a 0.1 x 0.1
    // box inside a 0.3 x 0.3 one reaches only 0.11 above, but is covered completely and counts as
    // the same face.
    return inter >= 0.6F * std::min(area_a, area_b);
}

// Cuts a square around the face centre with twice the longer side of the face, clipped to the
// image. A 40 x 50 face at (100, 100) in a large photo gives left 70, top 75 and 100 x 100 pixels.
// The image must be at least 1 x 1, or the clamp bounds would be reversed; eyes_and_mouth checks
// this first.
CropRect verification_crop(float x, float y, float width, float height, uint32_t image_w, uint32_t image_h) {
    const float side = std::max(width, height);
    const float cx = x + width / 2, cy = y + height / 2;
    const float w = static_cast<float>(image_w), h = static_cast<float>(image_h);
    const float left = std::clamp(cx - side, 0.0F, w - 1), top = std::clamp(cy - side, 0.0F, h - 1);
    const float right = std::min(std::max(cx + side, left + 1), w);
    const float bottom = std::min(std::max(cy + side, top + 1), h);
    // Position and size are both cut down, never rounded up, so their sum can't pass the image
    // edge: left 10.6 and right 20.5 give position 10 and width 9.
    return {static_cast<uint32_t>(truncate_to_whole(left)), static_cast<uint32_t>(truncate_to_whole(top)),
            static_cast<uint32_t>(truncate_to_whole(right - left)),
            static_cast<uint32_t>(truncate_to_whole(bottom - top))};
}

// Unlike the other boxes here, f and the result hold two corners (x1, y1, x2, y2), in pixels. rw
// and rh are the image size before the turn. For a 320 x 200 image and t = 1, {10, 20, 110, 170}
// becomes {30, 10, 180, 110} in the 200 x 320 copy.
Box expected_box_after_turn(const Box& f, float rw, float rh, int t) {
    const float fx1 = f[0], fy1 = f[1], fx2 = f[2], fy2 = f[3];
    switch (((t % 4) + 4) % 4) {
        case 1:
            return {rh - fy2, fx1, rh - fy1, fx2};
        case 2:
            return {rw - fx2, rh - fy2, rw - fx1, rh - fy1};
        case 3:
            return {fy1, rw - fx2, fy2, rw - fx1};
        default:
            return {fx1, fy1, fx2, fy2};
    }
}

// Looks for the same face again with YuNet in an enlarged or reduced, blurred crop, and returns
// the best match, or an empty optional when nothing fits. Errors are kept for image or detector
// failures. The coordinates of the returned face belong to the scaled and possibly turned crop, so
// the caller reads only its score.
Result<std::optional<RawDetectedFace>> eyes_and_mouth(const image::Image& image, const DetectedFace& face,
                                                      int quarter) {
    const uint32_t w = image.width(), h = image.height();
    if (w == 0 || h == 0) return std::optional<RawDetectedFace>{};
    const CropRect rect = verification_crop(face.x, face.y, face.width, face.height, w, h);
    if (rect.width == 0 || rect.height == 0) return std::optional<RawDetectedFace>{};
    CV_ASSIGN(auto cropped, detail::crop(image, rect.left, rect.top, rect.width, rect.height));
    const float s = static_cast<float>(kVerifySide) / static_cast<float>(std::max(rect.width, rect.height));
    // The longer side becomes 320: a 100 x 80 crop is scaled by 3.2 to 320 x 256. The lower limit
    // of 1 matters for very thin crops, where a 1000 x 1 strip would otherwise round to height 0.
    const auto rw = static_cast<uint32_t>(std::max(1L, std::lround(s * rect.width)));
    const auto rh = static_cast<uint32_t>(std::max(1L, std::lround(s * rect.height)));
    CV_ASSIGN(auto resized, detail::resize_exact(cropped, rw, rh));
    // Blurring comes after scaling, so the sigma is measured in pixels of the scaled crop and not
    // in those of the photo.
    CV_ASSIGN(auto blurred, detail::gaussian_blur(resized, kVerifyBlurSigma));
    const float left = static_cast<float>(rect.left), top = static_cast<float>(rect.top);
    const Box fbox = {(face.x - left) * s, (face.y - top) * s, (face.x + face.width - left) * s,
                      (face.y + face.height - top) * s};
    // The unturned crop is always tried; a face lying sideways gets a second try in the position
    // where it should be upright.
    std::vector<int> turns = {0};
    if (quarter != 0) turns.push_back(quarter);
    std::optional<RawDetectedFace> best;
    for (const int t : turns) {
        CV_ASSIGN(auto turned, detail::turn_clockwise(blurred, t));
        const Box e = expected_box_after_turn(fbox, static_cast<float>(rw), static_cast<float>(rh), t);
        auto inside = [&](float px, float py) {
            return px >= e[0] && px <= e[2] && py >= e[1] && py <= e[3];
        };
        CV_ASSIGN(auto detections, yunet::YunetDetector::detect_faces_above(turned, kVerifyMinScore));
        for (const auto& d : detections) {
            const auto& lm = d.landmarks;
            // A detection counts only if its centre and both eyes lie in the box of the face being
            // checked, which keeps a neighbour in the crop from confirming it. The lower eye must
            // also be above the higher mouth corner, so the face has to stand upright in this
            // turn.
            const bool qualifies = inside(d.x + d.width / 2, d.y + d.height / 2) &&
                                   inside(lm[0].x, lm[0].y) && inside(lm[1].x, lm[1].y) &&
                                   std::max(lm[0].y, lm[1].y) < std::min(lm[3].y, lm[4].y);
            // On equal scores the earlier detection stays, so the unturned crop wins over the
            // turned one.
            if (qualifies && (!best || d.score > best->score)) best = d;
        }
    }
    return best;
}

// Builds a colour histogram of the area below the face: two face widths wide, from 1.3 to 3.3 face
// heights below the top of the box. "Below" means larger y, so the face must be upright in rgb,
// and its coordinates must be pixels of that same image.
std::optional<std::vector<float>> clothing_colours(const image::Pixels& rgb, const DetectedFace& face) {
    if (rgb.channels < 3) return std::nullopt;
    const float w = static_cast<float>(rgb.width), h = static_cast<float>(rgb.height);
    const float cx = face.x + face.width / 2;
    const float left = std::max(cx - face.width, 0.0F), right = std::min(cx + face.width, w);
    const float top = std::max(face.y + 1.3F * face.height, 0.0F);
    const float bottom = std::min(face.y + 3.3F * face.height, h);
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    const float visible = (right - left) * (bottom - top);
    // At least half of the full area must be inside the image. A 100 x 100 face needs 20000 of its
    // 40000 square pixels.
    if (visible < 0.5F * (2 * face.width * 2 * face.height)) return std::nullopt;
    // Keeps the work near 2000 samples whatever the face size: 40000 square pixels give a step of
    // about 4.5. Areas under 2000 are read at every pixel.
    const float step = std::max(std::sqrt(visible / 2000.0F), 1.0F);
    std::vector<float> bins(kClothingBins, 0.0F);
    double total = 0;
    for (float py = top; py < bottom; py += step) {
        for (float px = left; px < right; px += step) {
            const auto x = std::min(static_cast<uint32_t>(px), rgb.width - 1);
            const auto y = std::min(static_cast<uint32_t>(py), rgb.height - 1);
            const float r = rgb.at(x, y, 0) / 255.0F, g = rgb.at(x, y, 1) / 255.0F,
                        b = rgb.at(x, y, 2) / 255.0F;
            const float v = std::max({r, g, b});
            const float d = v - std::min({r, g, b});
            const float sat = v == 0 ? 0 : d / v;
            size_t bin = 0;
            // Dark or pale pixels have no reliable hue and go by brightness into bins 24 to 27; a
            // mid grey of 128 lands in bin 26. The cap at 3 is for full white, where 4 * v is 4.
            if (v < 0.15F || sat < 0.2F) {
                bin = 24 + std::min(static_cast<size_t>(4 * v), size_t{3});
            } else {
                float hue = 0;
                if (v == r) {
                    hue = std::fmod((g - b) / d, 6.0F);
                    // Hue runs from 0 to 6, and reds leaning to blue come out negative. For (200,
                    // 0, 100) it is -0.5, wrapped to 5.5, which gives sector 7, band 2 and bin 23.
                    if (hue < 0) hue += 6;
                } else if (v == g) {
                    hue = (b - r) / d + 2;
                } else {
                    hue = (r - g) / d + 4;
                }
                // Adding 6 to a tiny negative hue can round to exactly 6, which would give sector
                // 8 and spill into the grey bins; hence the cap.
                const size_t sector = std::min(static_cast<size_t>(hue / 6 * 8), size_t{7});
                const size_t band = sat < 0.45F ? 0 : sat < 0.7F ? 1 : 2;
                bin = sector * 3 + band;
            }
            bins[bin] += 1;
            total += 1;
        }
    }
    if (total == 0) return std::nullopt;
    // Counts become shares that add up to about 1, so histograms from different numbers of samples
    // can be compared.
    for (auto& b : bins)
        b = static_cast<float>(b / total);
    return bins;
}

Result<std::vector<ScannedFace>> scan_faces_internal(const image::Image& photo,
                                                     const FacePointsFn& face_points, const PrintFn& print) {
    const uint32_t W = photo.empty() ? 0 : photo.width(), H = photo.empty() ? 0 : photo.height();
    if (W == 0 || H == 0) return std::vector<ScannedFace>{};
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    auto fraction = [&](const DetectedFace& f) -> Box {
        return {f.x / fw, f.y / fh, f.width / fw, f.height / fh};
    };

    CV_ASSIGN(auto merged, face_points(photo));
    CV_ASSIGN(auto raw, yunet::YunetDetector::detect_faces_above(photo, kPhotoMinScore));
    // YuNet only fills gaps: where both detectors see a face, the one from face_points is kept.
    // Candidates are also checked against YuNet faces added before them.
    for (const auto& candidate : yunet_faces(raw)) {
        const Box box = fraction(candidate);
        const bool duplicate = std::any_of(
            merged.begin(), merged.end(), [&](const DetectedFace& f) { return same_face(box, fraction(f)); });
        if (!duplicate) merged.push_back(candidate);
    }
    if (merged.empty()) return std::vector<ScannedFace>{};

    // Indexed by clockwise quarter turns. Besides the photo, a slot is filled only for a turn that
    // some face asks for, and each Found must point to a filled one, as the slots are dereferenced
    // below without a check.
    std::array<std::optional<image::Image>, 4> slots;
    slots[0] = photo;
    std::vector<Found> found;
    std::vector<int> turns;
    for (const auto& face : merged) {
        const int q = quarter_turn(face);
        found.push_back({face, fraction(face), q == 0, 0});
        if (q != 0 && std::find(turns.begin(), turns.end(), q) == turns.end()) turns.push_back(q);
    }
    for (const int q : turns) {
        CV_ASSIGN(auto turned, detail::turn_clockwise(photo, q));
        CV_ASSIGN(auto faces, face_points(turned));
        const float tw = static_cast<float>(turned.width()), th = static_cast<float>(turned.height());
        for (const auto& face : faces) {
            // Only faces that stand upright in this copy are taken; the others are left to the
            // photo or to another turn.
            if (quarter_turn(face) != 0) continue;
            const Box in_copy = {face.x / tw, face.y / th, face.width / tw, face.height / th};
            found.push_back({face, box_in_photo(in_copy, q), true, q});
        }
        slots[q] = std::move(turned);
    }

    struct Survivor {
        float score;
        Found found;
    };
    std::vector<Survivor> survivors;
    for (const auto& f : found) {
        CV_ASSIGN(auto best, eyes_and_mouth(*slots[f.slot], f.face, quarter_turn(f.face)));
        if (best && best->score >= kConfirmScore) survivors.push_back({best->score, f});
    }
    // The order decides which of several duplicates survives below: the best confirmation score
    // first, then upright faces, then the detector's confidence. A sideways face at 0.95 therefore
    // beats its upright twin at 0.93, and then gets no clothing colours.
    std::stable_sort(survivors.begin(), survivors.end(), [](const Survivor& a, const Survivor& b) {
        if (const int c = total_order_compare(a.score, b.score); c != 0) return c > 0;
        if (a.found.upright != b.found.upright) return a.found.upright;
        return total_order_compare(a.found.face.confidence, b.found.face.confidence) > 0;
    });
    std::vector<Found> taken;
    for (const auto& s : survivors) {
        const bool duplicate = std::any_of(taken.begin(), taken.end(),
                                           [&](const Found& t) { return same_face(s.found.box, t.box); });
        if (!duplicate) taken.push_back(s.found);
    }
    // Output runs from top to bottom, and from left to right only where the top edges are exactly
    // equal.
    std::stable_sort(taken.begin(), taken.end(), [](const Found& a, const Found& b) {
        if (a.box[1] != b.box[1]) return a.box[1] < b.box[1];
        return a.box[0] < b.box[0];
    });

    // RGB pixels are made at most once per slot, and only when an upright face needs them.
    std::array<std::optional<image::Pixels>, 4> rgb_slots;
    std::vector<ScannedFace> out;
    out.reserve(taken.size());
    for (const auto& f : taken) {
        const image::Image& slot_image = *slots[f.slot];
        ScannedFace face;
        face.quality = f.face.quality;
        face.x = std::clamp(f.box[0], 0.0F, 1.0F);
        face.y = std::clamp(f.box[1], 0.0F, 1.0F);
        face.width = std::clamp(f.box[2], 0.0F, 1.0F);
        face.height = std::clamp(f.box[3], 0.0F, 1.0F);
        // The shorter side is the same in a turned copy as in the photo, so this needs no mapping
        // back.
        face.size_px = std::min(f.face.width, f.face.height);
        face.image_aspect = fw / fh;
        face.confidence = f.face.confidence;
        if (face.size_px >= kMinPrintFacePx) {
            // The print needs the slot's image, not the photo, because the face points are in that
            // copy's pixels. A failed print is only logged and the face stays without one, whereas
            // a failed RGB conversion below ends the whole scan.
            auto made = print(slot_image, f.face);
            if (made) {
                face.embedding = std::move(made->values);
                face.model_tag = std::move(made->model_tag);
            } else {
                core::log::warn(kTarget, "Face kept without a print", {{"error", made.error().text()}});
            }
        }
        if (f.upright) {
            if (!rgb_slots[f.slot]) {
                CV_ASSIGN(auto rgb, slot_image.rgb8());
                rgb_slots[f.slot] = std::move(rgb);
            }
            face.context = clothing_colours(*rgb_slots[f.slot], f.face);
        }
        out.push_back(std::move(face));
    }
    return out;
}

Result<std::vector<ScannedFace>> scan_faces_with_provider(const image::Image& photo,
                                                          const FacePointsFn& face_points,
                                                          std::shared_ptr<FaceEmbeddingProvider> provider) {
    // The provider is captured by value, so the callback shares its ownership. It must not be
    // null, as it is called without a check.
    return scan_faces_internal(photo, face_points,
                               [provider](const image::Image& image, const DetectedFace& face) {
                                   return provider->embed_face(image, face);
                               });
}

Result<std::vector<ScannedFace>> scan_faces(const image::Image& photo) {
    // Created on the first call and shared by later ones; C++ makes this initialisation
    // thread-safe.
    static const std::shared_ptr<FaceEmbeddingProvider> provider = make_face_resnet_provider();
    return scan_faces_with_provider(photo, default_face_points(), provider);
}

}  // namespace corvane::ai::face_scan
