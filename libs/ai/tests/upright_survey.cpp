// How the upright guess fares on every picture Debian's python3-skimage and opencv-doc ship, each made
// into camera JPEGs: stored upright, with its pixels turned a quarter, a half and three quarters, and with
// turned pixels that an EXIF orientation turns back. Built on request only (`ninja corvane_upright_survey`)
// and run by hand; it is a measurement, not a test: a wrong turn written by a finish is far worse than a
// turn left unguessed, so the figures to watch are the false and the wrong turns.
//
//   corvane_upright_survey [--each] [--workers N] [folder...]
//
// `--each` prints every photo's answers as well; the photos are shared among N workers (3 unless told).
// `--leans 10,20,30` reads each picture also leaned by those degrees each way (turned counter-clockwise for
// a positive lean, before the quarter turns of its storage), the head of a portrait tilted as in a pose,
// and gives the figures lean by lean; a picture's face counts as found when it is found unleaned.

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/core/log.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/thumbnail.hpp"
#include "support.hpp"

namespace {

using namespace corvane;

// The turn that sets right pixels stored turned clockwise by `stored` degrees.
int32_t fix_for(int stored) {
    return (360 - stored) % 360;
}

VipsAngle angle_of(int degrees) {
    switch (degrees) {
        case 90:
            return VIPS_ANGLE_D90;
        case 180:
            return VIPS_ANGLE_D180;
        case 270:
            return VIPS_ANGLE_D270;
        default:
            return VIPS_ANGLE_D0;
    }
}

// The EXIF orientation that shows pixels stored turned clockwise by `stored` degrees upright.
uint16_t orientation_for(int stored) {
    switch (stored) {
        case 90:
            return 8;
        case 180:
            return 3;
        case 270:
            return 6;
        default:
            return 1;
    }
}

// A camera's JPEG: the picture in sRGB, enlarged to a camera's size, its pixels turned clockwise by
// `stored` degrees, with the given EXIF orientation, at quality `q`. False when libvips cannot write it.
bool camera_jpeg(VipsImage* upright, int stored, uint16_t orientation, int q, const std::string& path) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(upright, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    VipsImage* flat = nullptr;
    const int rc =
        vips_image_hasalpha(srgb) ? vips_flatten(srgb, &flat, nullptr) : vips_copy(srgb, &flat, nullptr);
    g_object_unref(srgb);
    if (rc != 0) return false;
    const double longer = std::max(vips_image_get_width(flat), vips_image_get_height(flat));
    VipsImage* big = nullptr;
    const int rz =
        longer < 2048 ? vips_resize(flat, &big, 2048.0 / longer, nullptr) : vips_copy(flat, &big, nullptr);
    g_object_unref(flat);
    if (rz != 0) return false;
    VipsImage* turned = nullptr;
    const int rr = vips_rot(big, &turned, angle_of(stored), nullptr);
    g_object_unref(big);
    if (rr != 0) return false;
    VipsImage* out = nullptr;
    if (vips_copy(turned, &out, nullptr) != 0) {
        g_object_unref(turned);
        return false;
    }
    g_object_unref(turned);
    vips_image_set_int(out, VIPS_META_ORIENTATION, orientation);
    const int rs = vips_jpegsave(out, path.c_str(), "Q", q, nullptr);
    g_object_unref(out);
    return rs == 0;
}

// The picture turned counter-clockwise by `degrees` about its centre, on a canvas that holds it whole
// (its corners grey).
VipsImage* leaned(VipsImage* upright, int degrees) {
    VipsImage* out = nullptr;
    if (degrees == 0) {
        if (vips_copy(upright, &out, nullptr) != 0) return nullptr;
        return out;
    }
    const double grey[] = {128, 128, 128, 255};
    const int bands = std::min(4, vips_image_get_bands(upright));
    if (vips_rotate(upright, &out, -static_cast<double>(degrees), "background",
                    vips_array_double_new(grey, bands), nullptr) != 0)
        return nullptr;
    return out;
}

struct Tally {
    int upright_photos = 0;
    int false_turns = 0;      // 90 or 270 on a photo that is upright as loaded
    int sideways_photos = 0;  // turned a quarter, with a face found once upright
    int set_right = 0;        // of those, given the turn that sets them right
    int wrong_quarters = 0;   // a turned photo given a quarter turn that does not set it right
    int upside_down = 0;      // stored a half turn
    int left_alone = 0;       // a sideways face given no quarter turn
    std::vector<std::string> false_names, wrong_names;
};

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 2;
    // CORVANE_LOG=corvane_ai::upright_guess=debug shows each face the guess reads.
    core::log::init_from_env();
    bool each = false;
    int workers = 3;
    std::vector<int> leans = {0};
    std::vector<std::filesystem::path> folders;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0)
            each = true;
        else if (std::strcmp(argv[i], "--leans") == 0 && i + 1 < argc) {
            for (const char* at = argv[++i]; *at != 0;) {
                char* end = nullptr;
                const long lean = std::strtol(at, &end, 10);
                if (end == at) break;
                leans.push_back(static_cast<int>(lean));
                leans.push_back(-static_cast<int>(lean));
                at = *end == ',' ? end + 1 : end;
            }
        } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::max(1, std::atoi(argv[++i]));
        else
            folders.emplace_back(argv[i]);
    }
    if (folders.empty())
        folders = {"/usr/lib/python3/dist-packages/skimage/data", "/usr/share/doc/opencv-doc/examples/data"};
    auto made = ai::make_linux_vision_provider();
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().text().c_str());
        return 2;
    }
    const auto& vision = **made;
    test::TempDir dir;
    std::map<int, Tally> tallies;
    std::vector<std::filesystem::path> files;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::mutex mutex;
    std::atomic<size_t> next{0};
    int photos = 0;
    auto work = [&](int worker) {
        const auto path = dir.file("survey-" + std::to_string(worker) + ".jpg");
        for (size_t i = next++; i < files.size(); i = next++) {
            const auto& file = files[i];
            VipsImage* source = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
            if (source == nullptr) {
                vips_error_clear();
                continue;
            }
            if (vips_image_get_width(source) < 64 || vips_image_get_height(source) < 64) {
                g_object_unref(source);
                continue;
            }
            const int q = 80 + 5 * static_cast<int>(i % 4);
            auto load = [&](VipsImage* picture, int stored,
                            uint16_t orientation) -> std::optional<image::Image> {
                if (!camera_jpeg(picture, stored, orientation, q, path)) {
                    vips_error_clear();
                    return std::nullopt;
                }
                auto img = image::load_analysis_image(path, image::kAnalysisBound,
                                                      image::OrientationHint{true, orientation});
                if (!img) return std::nullopt;
                // Read once, so that the file can be written again for the next case.
                auto px = img->rgb8();
                if (!px) return std::nullopt;
                auto plain = image::Image::from_pixels(*px);
                if (!plain) return std::nullopt;
                return std::move(plain).value();
            };
            auto unleaned = load(source, 0, 1);
            if (!unleaned) {
                g_object_unref(source);
                continue;
            }
            const auto analysis = vision.analyze("survey", *unleaned);
            const bool has_face = analysis && !analysis->faces.empty();
            std::string line =
                file.filename().string() + " q" + std::to_string(q) + (has_face ? " face" : "");
            {
                std::lock_guard count(mutex);
                ++photos;
            }
            for (const int lean : leans) {
                VipsImage* picture = leaned(source, lean);
                if (picture == nullptr) {
                    vips_error_clear();
                    continue;
                }
                auto upright = lean == 0 ? std::move(unleaned) : load(picture, 0, 1);
                if (!upright) {
                    g_object_unref(picture);
                    continue;
                }
                if (leans.size() > 1) line += " lean" + std::to_string(lean) + ":";
                struct Answer {
                    int stored;
                    bool behind_exif;
                    int32_t turn;
                };
                std::vector<Answer> answers;
                answers.push_back({0, false, vision.detect_orientation(*upright)});
                for (const int stored : {90, 180, 270}) {
                    if (auto behind_exif = load(picture, stored, orientation_for(stored)))
                        answers.push_back({stored, true, vision.detect_orientation(*behind_exif)});
                    if (auto turned = load(picture, stored, 1))
                        answers.push_back({stored, false, vision.detect_orientation(*turned)});
                }
                g_object_unref(picture);
                std::lock_guard lock(mutex);
                auto& t = tallies[lean];
                for (const auto& a : answers) {
                    const bool quarter_answer = a.turn == 90 || a.turn == 270;
                    if (a.stored == 0 || a.behind_exif) {
                        const std::string how =
                            a.stored == 0 ? "up" : "exif" + std::to_string(orientation_for(a.stored));
                        line += " " + how + "=" + std::to_string(a.turn);
                        ++t.upright_photos;
                        if (quarter_answer) {
                            ++t.false_turns;
                            t.false_names.push_back(file.filename().string() + " " + how);
                        }
                        continue;
                    }
                    const std::string how = "turned" + std::to_string(a.stored);
                    line += " " + how + "=" + std::to_string(a.turn);
                    if (a.stored == 180) {
                        ++t.upside_down;
                        if (quarter_answer) {
                            ++t.wrong_quarters;
                            t.wrong_names.push_back(file.filename().string() + " " + how);
                        }
                        continue;
                    }
                    if (has_face) ++t.sideways_photos;
                    if (a.turn == fix_for(a.stored)) {
                        if (has_face) ++t.set_right;
                    } else if (quarter_answer) {
                        ++t.wrong_quarters;
                        t.wrong_names.push_back(file.filename().string() + " " + how);
                    } else if (has_face) {
                        ++t.left_alone;
                    }
                }
            }
            g_object_unref(source);
            if (each) std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back(work, w);
    for (auto& th : pool)
        th.join();
    const int photo_index = photos;
    std::printf("photos %d\n", photo_index);
    for (const auto& [lean, t] : tallies) {
        if (leans.size() > 1) std::printf("lean %d degrees\n", lean);
        std::printf("false suggestions on upright photos: %d of %d\n", t.false_turns, t.upright_photos);
        for (const auto& n : t.false_names)
            std::printf("  %s\n", n.c_str());
        std::printf("wrong quarter turns: %d (of %d photos turned a quarter and %d upside down)\n",
                    t.wrong_quarters, 2 * photo_index, t.upside_down);
        for (const auto& n : t.wrong_names)
            std::printf("  %s\n", n.c_str());
        std::printf("sideways faces set right: %d of %d (left alone %d)\n", t.set_right, t.sideways_photos,
                    t.left_alone);
    }
    vips_shutdown();
    return 0;
}
