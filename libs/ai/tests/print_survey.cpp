// How the picture print tells one scene from another, on the pictures Debian's python3-skimage,
// opencv-doc and python3-imageio ship, each made into a camera-sized JPEG and read back as the analysis
// reads it (bounded to 1024 pixels). Built on request only (`ninja corvane_print_survey`) and run by hand;
// it is a measurement, not a test.
//
//   corvane_print_survey [--each] [--sweep]
//
// Pairs of one scene ("same"):
//   - stereo cameras' two frames: opencv-doc's aloe, books and thirteen calibration pairs, skimage's
//     motorcycle;
//   - frames of real videos half a second to two seconds apart (opencv-doc's vtest and tree, imageio's
//     cockatoo and realshort, shots of Megamind), and opencv-doc's optical-flow pairs;
//   - a building shot at two exposures (leuven), a notebook with a sticker added (ela);
//   - every distinct photo shot again 2 % and 4 % aside, half a stop and a stop over and under, and with a
//     hand in front of a corner of the lens.
// Pairs of different scenes ("other"): every two distinct photos and video frames of different sources,
// two cuts between shots of one film scene (one room, one light, another view), two portraits on one
// studio backdrop, and two halves of one landscape that share its colours but not its view.
//
// `--each` prints every pair's distances (combined, tone, layout, edges, colour); `--sweep` the precision
// and recall at other bounds. With CORVANE_PRINT_DUMP=FILE the prints and pairs are written out, to try
// other comparisons on the same prints.
//
// The measures tried, on the same 2,268 pairs (375 of one scene); recall where no different scene is said
// the same, and where the bound keeps a margin of 15 % below the nearest different scene:
//   a perceptual hash (DCT of a 32 x 32 grey, 63 bits) with colour moments of a 4 x 4 grid and
//   an 8 x 8 edge layout, weighed 0.5 / 0.25 / 0.25:                          recall 0.94, with margin 0.89
//   the hash with a 16 x 16 grey correlated over shifts of 2 cells and colour: recall 0.95, with margin 0.92
//   the hash, the light at 8 x 8 correlated over shifts of a cell, the edges of the 16 x 16 grey
//   correlated over shifts of two, colour where the edges line up (or in place, when closer),
//   0.2 / 0.2 / 0.2 / 0.4 (chosen):                                           recall 0.99, with margin 0.96
// The last at the program's bound (combined distance <= 0.26, 14 % below the nearest different scenes, two
// portraits on one backdrop at 0.302):
//   precision 1.000 (0 of 1,893 pairs of different scenes said the same), recall 0.955 (358 of 375);
//   every exposure and 48 of 49 photos shot 2 % aside, 47 of 49 4 % aside, 45 of 49 with a hand in front,
//   13 of 14 video frames, 9 of 16 stereo pairs (the calibration pairs' board a metre from the lens moves
//   a fifth of the frame between the eyes); the leuven building's two exposures (0.300, the second also
//   re-toned) and the notebook with a sticker added are missed.
//   Bounds: 0.22 recall 0.912, 0.24 0.933, 0.28 0.965, 0.30 0.987 (still no false pair), 0.32 precision
//   0.981.

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/log.hpp"
#include "corvane/core/model/picture_print.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/picture_print.hpp"
#include "run_program.hpp"
#include "support.hpp"

namespace {

using namespace corvane;
using core::model::PicturePrint;

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kOpencv = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kImageio = "/usr/lib/python3/dist-packages/imageio/resources/images/";

// Distinct photos: no two show one scene.
const std::vector<std::string> kPhotos = {
    kSkimage + "astronaut.png",
    kSkimage + "camera.png",
    kSkimage + "coffee.png",
    kSkimage + "chelsea.png",
    kSkimage + "rocket.jpg",
    kSkimage + "horse.png",
    kSkimage + "moon.png",
    kSkimage + "page.png",
    kSkimage + "brick.png",
    kSkimage + "hubble_deep_field.jpg",
    kSkimage + "coins.png",
    kSkimage + "ihc.png",
    kSkimage + "motorcycle_left.png",
    kSkimage + "retina.jpg",
    kSkimage + "grass.png",
    kSkimage + "gravel.png",
    kSkimage + "clock_motion.png",
    kSkimage + "text.png",
    kOpencv + "baboon.jpg",
    kOpencv + "fruits.jpg",
    kOpencv + "home.jpg",
    kOpencv + "building.jpg",
    kOpencv + "butterfly.jpg",
    kOpencv + "messi5.jpg",
    kOpencv + "orange.jpg",
    kOpencv + "apple.jpg",
    kOpencv + "starry_night.jpg",
    kOpencv + "squirrel_cls.jpg",
    kOpencv + "stuff.jpg",
    kOpencv + "board.jpg",
    kOpencv + "pca_test1.jpg",
    kOpencv + "smarties.png",
    kOpencv + "leuvenA.jpg",
    kOpencv + "graf1.png",
    kOpencv + "aero1.jpg",
    kOpencv + "left.jpg",
    kOpencv + "aloeL.jpg",
    kOpencv + "basketball1.png",
    kOpencv + "rubberwhale1.png",
    kOpencv + "ela_original.jpg",
    kOpencv + "left01.jpg",
    kOpencv + "HappyFish.jpg",
    kOpencv + "licenseplate_motion.jpg",
    kOpencv + "text_defocus.jpg",
    kOpencv + "sudoku.png",
    kOpencv + "chicky_512.png",
    kOpencv + "box_in_scene.png",
    kOpencv + "cards.png",
    kOpencv + "Blender_Suzanne1.jpg",
};

struct Pair {
    std::string a;
    std::string b;
    std::string kind;
    bool same = false;
};

struct Survey {
    test::TempDir dir;
    std::map<std::string, PicturePrint> prints;
    std::vector<Pair> pairs;
    std::atomic<int> made{0};
    std::mutex mutex;  // over the prints and the pairs, which the workers fill
};

using VipsRef = std::unique_ptr<VipsImage, decltype(&g_object_unref)>;
VipsRef ref(VipsImage* image) {
    return VipsRef(image, g_object_unref);
}

// The picture as sRGB without alpha, enlarged to a camera's 4000 pixels across (or its longer side).
VipsRef camera_sized(const std::string& path) {
    VipsImage* source = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
    if (!source) return ref(nullptr);
    auto s = ref(source);
    VipsImage* srgb = nullptr;
    if (vips_colourspace(s.get(), &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return ref(nullptr);
    auto c = ref(srgb);
    VipsImage* flat = nullptr;
    if ((vips_image_hasalpha(c.get()) ? vips_flatten(c.get(), &flat, nullptr)
                                      : vips_copy(c.get(), &flat, nullptr)) != 0)
        return ref(nullptr);
    auto f = ref(flat);
    VipsImage* big = nullptr;
    const double longer = std::max(vips_image_get_width(f.get()), vips_image_get_height(f.get()));
    if (vips_resize(f.get(), &big, 4000.0 / longer, nullptr) != 0) return ref(nullptr);
    VipsImage* cast = nullptr;
    auto b = ref(big);
    if (vips_cast_uchar(b.get(), &cast, nullptr) != 0) return ref(nullptr);
    return ref(cast);
}

// Saved as a camera's JPEG, read back as the analysis reads it, and printed.
bool print_of(Survey& s, const std::string& name, VipsImage* picture) {
    if (!picture) return false;
    const std::string path = s.dir.file("p" + std::to_string(s.made++) + ".jpg");
    if (vips_jpegsave(picture, path.c_str(), "Q", 90, nullptr) != 0) {
        vips_error_clear();
        return false;
    }
    auto img = image::load_analysis_image(path, image::kAnalysisBound, image::OrientationHint{});
    std::filesystem::remove(path);
    if (!img) return false;
    auto print = image::make_picture_print(*img);
    if (!print) return false;
    std::lock_guard lock(s.mutex);
    s.prints[name] = *print;
    return true;
}

bool print_file(Survey& s, const std::string& name, const std::string& path) {
    auto picture = camera_sized(path);
    if (!picture) {
        vips_error_clear();
        return false;
    }
    return print_of(s, name, picture.get());
}

std::string base(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

VipsRef cropped(VipsImage* in, double left, double top, double width, double height) {
    const int w = vips_image_get_width(in);
    const int h = vips_image_get_height(in);
    VipsImage* out = nullptr;
    if (vips_extract_area(in, &out, static_cast<int>(left * w), static_cast<int>(top * h),
                          static_cast<int>(width * w), static_cast<int>(height * h), nullptr) != 0)
        return ref(nullptr);
    return ref(out);
}

// Exposure `stops` over (negative: under), as the camera's tone curve turns it: in linear light.
VipsRef exposed(VipsImage* in, double stops) {
    VipsImage* linear = nullptr;
    if (vips_colourspace(in, &linear, VIPS_INTERPRETATION_scRGB, nullptr) != 0) return ref(nullptr);
    auto l = ref(linear);
    VipsImage* brighter = nullptr;
    if (vips_linear1(l.get(), &brighter, std::pow(2.0, stops), 0.0, nullptr) != 0) return ref(nullptr);
    auto br = ref(brighter);
    VipsImage* back = nullptr;
    if (vips_colourspace(br.get(), &back, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return ref(nullptr);
    auto bk = ref(back);
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(bk.get(), &cast, nullptr) != 0) return ref(nullptr);
    return ref(cast);
}

// A hand close to the lens over the lower right corner: out of focus, skin lit from the front, a
// palm and two fingers about a sixth of the frame.
VipsRef with_hand(VipsImage* in) {
    VipsImage* copy = vips_image_copy_memory(in);
    if (!copy) return ref(nullptr);
    const int w = vips_image_get_width(copy);
    const int h = vips_image_get_height(copy);
    double skin[3] = {201, 150, 122};
    double shade[3] = {170, 118, 95};
    vips_draw_circle(copy, shade, 3, static_cast<int>(0.92 * w), static_cast<int>(0.95 * h),
                     static_cast<int>(0.24 * h), "fill", TRUE, nullptr);
    vips_draw_circle(copy, skin, 3, static_cast<int>(0.93 * w), static_cast<int>(0.97 * h),
                     static_cast<int>(0.2 * h), "fill", TRUE, nullptr);
    for (int f = 0; f < 2; ++f)
        vips_draw_rect(copy, skin, 3, static_cast<int>((0.72 + 0.07 * f) * w), static_cast<int>(0.62 * h),
                       static_cast<int>(0.055 * w), static_cast<int>(0.3 * h), "fill", TRUE, nullptr);
    VipsImage* blurred = nullptr;
    auto c = ref(copy);
    if (vips_gaussblur(c.get(), &blurred, 0.004 * w, "precision", VIPS_PRECISION_APPROXIMATE, nullptr) != 0)
        return ref(nullptr);
    // Only the hand is out of focus: the blurred copy over the hand's region, the sharp picture elsewhere.
    auto b = ref(blurred);
    VipsImage* mask = vips_image_new_from_image1(in, 0.0);
    if (!mask) return ref(nullptr);
    auto m0 = ref(mask);
    VipsImage* mask1 = nullptr;
    if (vips_extract_band(m0.get(), &mask1, 0, nullptr) != 0) return ref(nullptr);
    auto m1 = ref(mask1);
    VipsImage* m = vips_image_copy_memory(m1.get());
    if (!m) return ref(nullptr);
    auto mm = ref(m);
    double white[1] = {255};
    vips_draw_circle(mm.get(), white, 1, static_cast<int>(0.92 * w), static_cast<int>(0.95 * h),
                     static_cast<int>(0.26 * h), "fill", TRUE, nullptr);
    vips_draw_rect(mm.get(), white, 1, static_cast<int>(0.70 * w), static_cast<int>(0.6 * h),
                   static_cast<int>(0.2 * w), static_cast<int>(0.4 * h), "fill", TRUE, nullptr);
    VipsImage* out = nullptr;
    if (vips_ifthenelse(mm.get(), b.get(), in, &out, nullptr) != 0) return ref(nullptr);
    return ref(out);
}

// The photo and its variants as a photographer shoots them again; each variant pairs with the original.
void add_variants(Survey& s, const std::string& path) {
    auto picture = camera_sized(path);
    if (!picture) {
        vips_error_clear();
        return;
    }
    const std::string name = base(path);
    if (!print_of(s, name, picture.get())) return;
    auto pair_with = [&](const std::string& kind, VipsRef variant) {
        const std::string v = name + "~" + kind;
        if (variant && print_of(s, v, variant.get())) {
            std::lock_guard lock(s.mutex);
            s.pairs.push_back({name, v, kind, true});
        }
        vips_error_clear();
    };
    // Shot again aside: both frames are crops of the scene, one shifted against the other.
    for (const double shift : {0.02, 0.04}) {
        auto a = cropped(picture.get(), 0, 0, 1 - shift, 1 - shift);
        auto b = cropped(picture.get(), shift, shift, 1 - shift, 1 - shift);
        const std::string kind = "aside " + std::to_string(static_cast<int>(shift * 100)) + "%";
        if (a && b && print_of(s, name + "~a" + kind, a.get()) && print_of(s, name + "~b" + kind, b.get())) {
            std::lock_guard lock(s.mutex);
            s.pairs.push_back({name + "~a" + kind, name + "~b" + kind, kind, true});
        }
        vips_error_clear();
    }
    for (const double stops : {0.5, 1.0, -0.5, -1.0}) {
        char kind[32];
        std::snprintf(kind, sizeof kind, "exposure %+.1f", stops);
        pair_with(kind, exposed(picture.get(), stops));
    }
    pair_with("hand in front", with_hand(picture.get()));
}

std::optional<std::string> frame(Survey& s, const std::string& video, double seconds) {
    char at[32];
    std::snprintf(at, sizeof at, "%.2f", seconds);
    const std::string out = s.dir.file(base(video) + "@" + at + ".png");
    const auto ran =
        test::run_program({"ffmpeg", "-v", "quiet", "-y", "-i", video, "-ss", at, "-frames:v", "1", out});
    if (!ran || !std::filesystem::exists(out)) return std::nullopt;
    const std::string name = base(video) + "@" + at;
    if (!print_file(s, name, out)) return std::nullopt;
    return name;
}

struct VideoShot {
    std::string video;
    double at;
    double apart;
};

void add_videos(Survey& s, std::vector<std::string>& frames) {
    // Shots that hold a scene at least `apart` seconds from `at`: their frames pair as one scene.
    const std::vector<VideoShot> shots = {
        {kOpencv + "vtest.avi", 5, 1},        {kOpencv + "vtest.avi", 20, 2},
        {kOpencv + "vtest.avi", 40, 0.5},     {kOpencv + "vtest.avi", 60, 2},
        {kOpencv + "tree.avi", 2, 1},         {kOpencv + "tree.avi", 10, 2},
        {kOpencv + "tree.avi", 20, 1},        {kImageio + "cockatoo.mp4", 2, 0.5},
        {kImageio + "cockatoo.mp4", 5, 0.5},  {kImageio + "realshort.mp4", 1, 1},
        {kOpencv + "Megamind.avi", 0.5, 0.5}, {kOpencv + "Megamind.avi", 1, 0.5},
        {kOpencv + "Megamind.avi", 8.5, 0.2},
    };
    for (const auto& shot : shots) {
        const auto a = frame(s, shot.video, shot.at);
        const auto b = frame(s, shot.video, shot.at + shot.apart);
        if (a && b) s.pairs.push_back({*a, *b, "video frames", true});
        if (a) frames.push_back(*a);
    }
    // Cuts between two shots of one scene of a film: the same room and light, another view.
    for (const auto& [at, after] : {std::pair{4.0, 4.5}, std::pair{8.0, 8.5}, std::pair{4.0, 4.2}}) {
        const auto a = frame(s, kOpencv + "Megamind.avi", at);
        const auto b = frame(s, kOpencv + "Megamind.avi", after);
        if (a && b) s.pairs.push_back({*a, *b, "cut in one film", false});
    }
}

void add_file_pair(Survey& s, const std::string& a, const std::string& b, const std::string& kind,
                   bool same) {
    const std::string na = base(a);
    const std::string nb = base(b);
    if (!s.prints.count(na) && !print_file(s, na, a)) return;
    if (!s.prints.count(nb) && !print_file(s, nb, b)) return;
    s.pairs.push_back({na, nb, kind, same});
}

// Two portraits on one backdrop: each person's head and shoulders set in the middle of the same grey
// studio paper.
void add_portraits(Survey& s) {
    struct Sitter {
        std::string path;
        double left, top, width, height;
    };
    const std::vector<Sitter> sitters = {{kSkimage + "astronaut.png", 0.3, 0.0, 0.45, 0.7},
                                         {kSkimage + "camera.png", 0.3, 0.05, 0.4, 0.6},
                                         {kOpencv + "messi5.jpg", 0.45, 0.1, 0.2, 0.55},
                                         {kSkimage + "chelsea.png", 0.25, 0.0, 0.45, 0.8}};
    std::vector<std::string> names;
    for (const auto& sitter : sitters) {
        auto picture = camera_sized(sitter.path);
        if (!picture) continue;
        auto person = cropped(picture.get(), sitter.left, sitter.top, sitter.width, sitter.height);
        if (!person) continue;
        VipsImage* sized = nullptr;
        if (vips_resize(person.get(), &sized, 2400.0 / vips_image_get_height(person.get()), nullptr) != 0)
            continue;
        auto sz = ref(sized);
        VipsImage* backdrop = nullptr;
        double paper[3] = {128, 134, 140};
        if (vips_embed(sz.get(), &backdrop, (4000 - vips_image_get_width(sz.get())) / 2, 600, 4000, 3000,
                       "extend", VIPS_EXTEND_BACKGROUND, "background", vips_array_double_new(paper, 3),
                       nullptr) != 0)
            continue;
        auto bd = ref(backdrop);
        const std::string name = "portrait of " + base(sitter.path);
        if (print_of(s, name, bd.get())) names.push_back(name);
        vips_error_clear();
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            s.pairs.push_back({names[i], names[j], "portraits, one backdrop", false});
}

// Two halves of one wide view: its colours and light, but not one frame of it shared.
void add_halves(Survey& s) {
    for (const auto& path :
         {kOpencv + "aero1.jpg", kOpencv + "leuvenA.jpg", kOpencv + "building.jpg",
          kOpencv + "starry_night.jpg", kSkimage + "motorcycle_left.png", kOpencv + "home.jpg"}) {
        auto picture = camera_sized(path);
        if (!picture) continue;
        auto left = cropped(picture.get(), 0, 0, 0.5, 1);
        auto right = cropped(picture.get(), 0.5, 0, 0.5, 1);
        const std::string l = base(path) + " left half";
        const std::string r = base(path) + " right half";
        if (left && right && print_of(s, l, left.get()) && print_of(s, r, right.get()))
            s.pairs.push_back({l, r, "halves of one view", false});
        vips_error_clear();
    }
}

struct Figures {
    int same = 0, other = 0, true_same = 0, false_same = 0;
};

Figures count(const Survey& s, float bound, const std::vector<float>& distances) {
    Figures f;
    for (size_t i = 0; i < s.pairs.size(); ++i) {
        const bool said = distances[i] <= bound;
        (s.pairs[i].same ? f.same : f.other) += 1;
        if (said && s.pairs[i].same) ++f.true_same;
        if (said && !s.pairs[i].same) ++f.false_same;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bool each = false;
    bool sweep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0) each = true;
        if (std::strcmp(argv[i], "--sweep") == 0) sweep = true;
    }
    core::log::set_filter("off");
    if (VIPS_INIT(argv[0]) != 0) return 1;
    Survey s;
    std::vector<std::string> singles;
    {
        // The photos' variants are made on a few threads: each is a few camera-sized JPEGs.
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency() / 2); ++w)
            workers.emplace_back([&] {
                for (size_t i = next++; i < kPhotos.size(); i = next++)
                    add_variants(s, kPhotos[i]);
            });
        for (auto& w : workers)
            w.join();
    }
    for (const auto& path : kPhotos)
        if (s.prints.count(base(path))) singles.push_back(base(path));
    std::vector<std::string> frames;
    add_videos(s, frames);
    add_file_pair(s, kOpencv + "aloeL.jpg", kOpencv + "aloeR.jpg", "stereo", true);
    add_file_pair(s, kOpencv + "left.jpg", kOpencv + "right.jpg", "stereo", true);
    add_file_pair(s, kSkimage + "motorcycle_left.png", kSkimage + "motorcycle_right.png", "stereo", true);
    for (int i = 1; i <= 14; ++i) {
        if (i == 10) continue;  // not shipped
        char l[32], r[32];
        std::snprintf(l, sizeof l, "left%02d.jpg", i);
        std::snprintf(r, sizeof r, "right%02d.jpg", i);
        add_file_pair(s, kOpencv + l, kOpencv + r, "stereo", true);
    }
    add_file_pair(s, kOpencv + "basketball1.png", kOpencv + "basketball2.png", "video frames", true);
    add_file_pair(s, kOpencv + "rubberwhale1.png", kOpencv + "rubberwhale2.png", "video frames", true);
    add_file_pair(s, kOpencv + "leuvenA.jpg", kOpencv + "leuvenB.jpg", "exposure, real", true);
    add_file_pair(s, kOpencv + "ela_original.jpg", kOpencv + "ela_modified.jpg", "edited", true);
    for (size_t i = 0; i < singles.size(); ++i)
        for (size_t j = i + 1; j < singles.size(); ++j)
            s.pairs.push_back({singles[i], singles[j], "different photos", false});
    for (size_t i = 0; i < frames.size(); ++i) {
        for (size_t j = i + 1; j < frames.size(); ++j) {
            // Frames of one video may show one scene; only frames of different videos are counted apart.
            if (frames[i].substr(0, frames[i].find('@')) == frames[j].substr(0, frames[j].find('@')))
                continue;
            s.pairs.push_back({frames[i], frames[j], "different videos", false});
        }
        for (const auto& photo : singles)
            s.pairs.push_back({frames[i], photo, "video and photo", false});
    }
    add_portraits(s);
    add_halves(s);

    if (const char* dump = std::getenv("CORVANE_PRINT_DUMP")) {
        // Each print as hex, for trying other comparisons on the same prints.
        FILE* out = std::fopen(dump, "w");
        for (const auto& [name, print] : s.prints) {
            std::fprintf(out, "%s\t", name.c_str());
            for (const auto b : core::model::print_to_bytes(print))
                std::fprintf(out, "%02x", b);
            std::fprintf(out, "\n");
        }
        for (const auto& p : s.pairs)
            std::fprintf(out, "PAIR\t%d\t%s\t%s\t%s\n", p.same ? 1 : 0, p.kind.c_str(), p.a.c_str(),
                         p.b.c_str());
        std::fclose(out);
    }
    std::vector<float> distances;
    std::map<std::string, std::vector<float>> by_kind;
    for (const auto& p : s.pairs) {
        const auto d = core::model::print_distance(s.prints.at(p.a), s.prints.at(p.b));
        distances.push_back(d.combined);
        by_kind[(p.same ? "same: " : "other: ") + p.kind].push_back(d.combined);
        if (each)
            std::printf("%-5s\t%-26s\t%6.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%s | %s\n", p.same ? "same" : "other",
                        p.kind.c_str(), d.combined, d.tone, d.layout, d.edges, d.colour, p.a.c_str(),
                        p.b.c_str());
    }
    std::printf("\n%-34s %6s %7s %7s %7s %7s\n", "pairs", "count", "min", "median", "p90", "max");
    for (auto& [kind, values] : by_kind) {
        std::sort(values.begin(), values.end());
        const auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1))]; };
        std::printf("%-34s %6zu %7.3f %7.3f %7.3f %7.3f\n", kind.c_str(), values.size(), values.front(),
                    at(0.5), at(0.9), values.back());
    }
    const auto report = [&](float bound) {
        const auto f = count(s, bound, distances);
        const int said = f.true_same + f.false_same;
        std::printf(
            "bound %.3f: precision %.3f (%d of %d said same), recall %.3f (%d of %d same pairs), "
            "%d of %d other pairs said same\n",
            bound, said == 0 ? 1.0 : static_cast<double>(f.true_same) / said, f.true_same, said,
            f.same == 0 ? 0.0 : static_cast<double>(f.true_same) / f.same, f.true_same, f.same, f.false_same,
            f.other);
    };
    std::printf("\n");
    if (sweep)
        for (float bound = 0.16f; bound <= 0.36f; bound += 0.02f)
            report(bound);
    const core::model::PicturePrint blank{};
    (void)blank;
    std::printf("\nat the bound the program uses:\n");
    int true_same = 0, false_same = 0, same = 0;
    for (size_t i = 0; i < s.pairs.size(); ++i) {
        const bool said = core::model::same_scene(s.prints.at(s.pairs[i].a), s.prints.at(s.pairs[i].b));
        same += s.pairs[i].same;
        if (said && s.pairs[i].same) ++true_same;
        if (said && !s.pairs[i].same) {
            ++false_same;
            std::printf("  false same: %s | %s (%s)\n", s.pairs[i].a.c_str(), s.pairs[i].b.c_str(),
                        s.pairs[i].kind.c_str());
        }
        if (!said && s.pairs[i].same)
            std::printf("  missed: %s | %s (%s)\n", s.pairs[i].a.c_str(), s.pairs[i].b.c_str(),
                        s.pairs[i].kind.c_str());
    }
    std::printf("precision %.3f, recall %.3f (%d same pairs, %zu in all)\n",
                true_same + false_same == 0 ? 1.0 : static_cast<double>(true_same) / (true_same + false_same),
                same == 0 ? 0.0 : static_cast<double>(true_same) / same, same, s.pairs.size());
    vips_shutdown();
    return 0;
}
