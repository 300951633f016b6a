// How the analysis's figure search fares, setting by setting, on real photos of standing people and on
// every other picture Debian's python3-skimage and opencv-doc ship. Built on request only
// (`ninja corvane_figure_survey`) and run by hand; it is a measurement, not a test.
//
//   corvane_figure_survey [--each] [--workers N] [--try SIDE,STEP,GROUP[,HIT[,TOP_STEP,TOP_SPAN]]]...
//
// Each picture, and each frame the labels name of opencv-doc's videos (decoded with ffmpeg), is read as
// shipped and made into camera JPEGs of 6000 and of 4000 pixels on the longer side (quality 90), each
// copy loaded as the analysis loads a photo (bounded to 1024 pixels); the provider's `analyze` then runs on
// it once for each setting of the figure search: the one before (the whole picture, OpenCV's pyramid step
// of 1.05 throughout, a group threshold of 2, no least score: what OpenCV's detectMultiScale finds, as
// FindsWithOneStepWhatOpenCVsPeopleDetectorFinds holds it), the analysis's own (`ai::FigureSearch{}`) and
// any `--try` names (longest side, 0 for the whole picture; step; group threshold; least score of a
// window, 0 unless told; the step among the top copies and their span, none unless told). The pictures
// are shared among N workers (3 unless told).
//
// Ground truth: data/figure_survey_people.txt, the people of the pictures boxed by hand. A figure found
// is true when its box and a standing person's have an intersection over union of 0.3 or more, each
// person matched once, the best overlaps first (the detector's box holds a margin around the person:
// a person filling the middle of its window overlaps it by about 0.45). A figure that matches no
// standing person is excused when it matches an optional person the same way or lies for at least half
// its area in a crowd's box; any other is false, on the pictures with people (precision) and on those
// without (false figures). Recall is the share of the standing people found, also apart for those under
// 100 pixels high as analysed (the detector's window is 128 pixels high, the person in it about 96) and
// for those taller. The person count (the larger of the faces and the figures) is compared with the
// people labelled, on the pictures whose people are all labelled (no crowd, none only "none-standing").
// CPU is the thread's, per camera photo: the whole of `analyze`, and the figure search run once more
// alone.
//
// `--each` prints every copy's figures as well (box, and what it matched).
//
// The figures, with four workers (92 standing people on 22 pictures, 32 of them under 100 pixels high in
// the camera copies; 145 pictures without people; 30 of people not standing):
//
//   setting                            copy         found false precision recall  false figures without
//                                                                                 people (on pictures)
//   before: 1.05 throughout, more      as shipped   26    35    0.426     0.283    27 (17)
//     than 2 windows, any score        camera 6000  61    29    0.678     0.663   167 (40)
//                                      camera 4000  61    26    0.701     0.663   174 (42)
//   now: 1.2, 1.05 within 1.5 of the   as shipped   33    18    0.647     0.359    13 (9)
//     top, more than 1 window, score   camera 6000  64    13    0.831     0.696    94 (25)
//     0.1                              camera 4000  64    12    0.842     0.696    92 (24)
//   longest side 800, as before        camera 6000  30    41    0.423     0.326   129 (31)
//   longest side 640, as before        camera 6000  11    25    0.306     0.120    34 (22)
//   1.2 throughout, as now             as shipped   31    18    0.633     0.337    12 (8)
//                                      camera 4000  63    12    0.840     0.685    92 (24)
//   1.15 throughout, as now            camera 6000  59    17    0.776     0.641    94 (24)
//   1.25 throughout, as now            camera 6000  54    11    0.831     0.587    73 (19)
//
// Before and now, the pictures of people not standing held 28 and 7 figures (camera 6000), the person
// count was right on 112 and 125 of the 166 camera photos whose people are all labelled (133 and 141 as
// shipped), and the figure search took 0.32 and 0.10 CPU-s of a camera photo. 1.2 throughout lost the
// basketball player as shipped, who fills the picture's height: only the last copies hold him, and the
// coarse step left him one window.

#include <vips/vips.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/ai/linux_vision.hpp"
#include "corvane/core/log.hpp"
#include "corvane/image/analysis.hpp"
#include "support.hpp"

namespace {

using namespace corvane;

const std::filesystem::path kSkimage = "/usr/lib/python3/dist-packages/skimage/data";
const std::filesystem::path kOpencv = "/usr/share/doc/opencv-doc/examples";
// The copies each picture is analysed as: as shipped (0), and camera JPEGs of these longer sides.
const int kCopies[] = {0, 6000, 4000};
constexpr double kMatch = 0.3;
constexpr double kSmallPx = 100;

enum class Kind { Standing, Optional, Crowd };

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

struct Person {
    Box box;  // in the picture's pixels
    Kind kind = Kind::Standing;
};

struct Labelled {
    std::vector<Person> people;
    bool none_standing = false;
    bool nobody = false;
};

std::map<std::string, Labelled> read_labels(const std::filesystem::path& file) {
    std::map<std::string, Labelled> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, first;
        words >> name >> first;
        auto& l = out[name];
        if (first == "none-standing") {
            l.none_standing = true;
            continue;
        }
        if (first == "nobody") {
            l.nobody = true;
            continue;
        }
        Person p;
        p.box.x = std::atof(first.c_str());
        std::string flag;
        words >> p.box.y >> p.box.w >> p.box.h >> flag;
        p.kind = flag == "optional" ? Kind::Optional : flag == "crowd" ? Kind::Crowd : Kind::Standing;
        l.people.push_back(p);
    }
    return out;
}

double iou(const Box& a, const Box& b) {
    const double ix = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const double iy = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    const double inter = ix * iy;
    const double uni = a.w * a.h + b.w * b.h - inter;
    return uni <= 0 ? 0 : inter / uni;
}

// The share of `a`'s area inside `b`.
double inside(const Box& a, const Box& b) {
    const double ix = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const double iy = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    return a.w * a.h <= 0 ? 0 : ix * iy / (a.w * a.h);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

VipsImage* flat_srgb(VipsImage* source) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(source, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    VipsImage* flat = nullptr;
    const int rc =
        vips_image_hasalpha(srgb) ? vips_flatten(srgb, &flat, nullptr) : vips_copy(srgb, &flat, nullptr);
    g_object_unref(srgb);
    return rc == 0 ? flat : nullptr;
}

// A camera's JPEG of the picture: `side` pixels on its longer side, quality 90.
bool camera_jpeg(VipsImage* source, int side, const std::string& path) {
    VipsImage* flat = flat_srgb(source);
    if (flat == nullptr) return false;
    const double longer = std::max(vips_image_get_width(flat), vips_image_get_height(flat));
    VipsImage* large = nullptr;
    const int rc = vips_resize(flat, &large, side / longer, nullptr);
    g_object_unref(flat);
    if (rc != 0) return false;
    const bool ok = vips_jpegsave(large, path.c_str(), "Q", 90, nullptr) == 0;
    g_object_unref(large);
    return ok;
}

std::string copy_name(int side) {
    return side == 0 ? "as shipped" : "camera " + std::to_string(side);
}

struct Setting {
    std::string name;
    ai::FigureSearch search;
    std::shared_ptr<ai::VisionProvider> vision;
};

std::string describe(const ai::FigureSearch& s) {
    char buf[160];
    const std::string picture =
        s.longest_side == 0 ? "whole picture" : "longest side " + std::to_string(s.longest_side);
    if (s.top_span > 1 && s.top_step != s.scale_step)
        std::snprintf(buf, sizeof buf, "%s, step %.2f, %.2f within %.2f of the top, group %.0f, hit %.2f",
                      picture.c_str(), s.scale_step, s.top_step, s.top_span, s.group_threshold,
                      s.hit_threshold);
    else
        std::snprintf(buf, sizeof buf, "%s, step %.2f, group %.0f, hit %.2f", picture.c_str(), s.scale_step,
                      s.group_threshold, s.hit_threshold);
    return buf;
}

struct Tally {
    int people_pictures = 0;
    int standing = 0, found = 0, false_figures = 0, excused = 0;
    int small = 0, small_found = 0;
    int empty_pictures = 0, empty_false = 0, empty_with_false = 0;
    int seated_pictures = 0, seated_figures = 0;
    int counted = 0, count_right = 0, count_error = 0;
    double analyze_cpu = 0, figures_cpu = 0;
    int analysed = 0;
    std::vector<std::string> false_names;
};

// What one setting made of one copy, judged against its labels (as fractions of the picture).
struct Judged {
    int found = 0, false_figures = 0, excused = 0, small = 0, small_found = 0;
    std::string text;
};

Judged judge(const std::vector<ai::VisionRect>& figures, const std::vector<std::pair<Box, Kind>>& people,
             double analysed_height) {
    Judged j;
    std::vector<Box> found;
    for (const auto& f : figures)
        found.push_back({f.x, f.y, f.width, f.height});
    std::vector<int> match(found.size(), -1);  // the person each figure matched
    std::vector<bool> taken(people.size(), false);
    // Standing people first, then the optional ones, each time the best overlaps first.
    for (const Kind kind : {Kind::Standing, Kind::Optional}) {
        std::vector<std::tuple<double, size_t, size_t>> pairs;
        for (size_t f = 0; f < found.size(); ++f)
            for (size_t p = 0; p < people.size(); ++p)
                if (people[p].second == kind && match[f] < 0 && !taken[p]) {
                    const double o = iou(found[f], people[p].first);
                    if (o >= kMatch) pairs.emplace_back(o, f, p);
                }
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a > b; });
        for (const auto& [o, f, p] : pairs) {
            if (match[f] >= 0 || taken[p]) continue;
            match[f] = static_cast<int>(p);
            taken[p] = true;
        }
    }
    char buf[160];
    for (size_t f = 0; f < found.size(); ++f) {
        const char* what = "false";
        if (match[f] >= 0) {
            what = people[static_cast<size_t>(match[f])].second == Kind::Standing ? "true" : "optional";
        } else {
            for (const auto& [box, kind] : people)
                if (kind == Kind::Crowd && inside(found[f], box) >= 0.5) what = "crowd";
        }
        if (std::strcmp(what, "true") == 0)
            ++j.found;
        else if (std::strcmp(what, "false") == 0)
            ++j.false_figures;
        else
            ++j.excused;
        std::snprintf(buf, sizeof buf, " (%.3f,%.3f %.3fx%.3f %s)", found[f].x, found[f].y, found[f].w,
                      found[f].h, what);
        j.text += buf;
    }
    for (size_t p = 0; p < people.size(); ++p) {
        if (people[p].second != Kind::Standing || people[p].first.h * analysed_height >= kSmallPx) continue;
        ++j.small;
        j.small_found += taken[p];
    }
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 2;
    core::log::init_from_env();
    bool each = false;
    int workers = 3;
    std::vector<Setting> settings = {{"before", ai::FigureSearch{0, 1.05, 1.05, 1.0, 2.0, 0.0}, nullptr},
                                     {"now", ai::FigureSearch{}, nullptr}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0) {
            each = true;
        } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
            workers = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--try") == 0 && i + 1 < argc) {
            ai::FigureSearch s{0, 1.05, 1.05, 1.0, 2.0, 0.0};
            unsigned side = 0;
            if (std::sscanf(argv[++i], "%u,%lf,%lf,%lf,%lf,%lf", &side, &s.scale_step, &s.group_threshold,
                            &s.hit_threshold, &s.top_step, &s.top_span) < 3) {
                std::fprintf(stderr, "--try takes SIDE,STEP,GROUP[,HIT[,TOP_STEP,TOP_SPAN]]\n");
                return 2;
            }
            s.longest_side = side;
            settings.push_back({argv[i], s, nullptr});
        }
    }
    auto landmarker = ai::FaceLandmarker::create([] {
        ai::FaceLandmarkerOptions lo;
        lo.max_faces = 4 * ai::kMaxVisionFaces;
        return lo;
    }());
    if (!landmarker) {
        std::fprintf(stderr, "%s\n", landmarker.error().text().c_str());
        return 2;
    }
    for (auto& s : settings) {
        ai::LinuxVisionOptions options;
        options.landmarker = *landmarker;
        options.figures = s.search;
        auto made = ai::make_linux_vision_provider(options);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().text().c_str());
            return 2;
        }
        s.vision = *made;
    }
    const auto labels = read_labels(CORVANE_FIGURE_SURVEY_PEOPLE);
    if (labels.empty()) {
        std::fprintf(stderr, "no labels in %s\n", CORVANE_FIGURE_SURVEY_PEOPLE);
        return 2;
    }

    // Every picture of the packages, and the video frames the labels name.
    std::vector<std::string> names;
    std::map<std::string, std::filesystem::path> path_of;
    for (const auto& folder : {kSkimage, kOpencv}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto ext = it->path().extension().string();
            if (!it->is_regular_file() || (ext != ".png" && ext != ".jpg")) continue;
            const auto name = it->path().filename().string();
            if (path_of.emplace(name, it->path()).second) names.push_back(name);
        }
    }
    for (const auto& [name, l] : labels) {
        const auto at = name.find('@');
        if (at == std::string::npos) {
            if (path_of.count(name) == 0)
                std::fprintf(stderr, "labelled %s is not installed\n", name.c_str());
            continue;
        }
        path_of[name] = kOpencv / "data" / name.substr(0, at);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());

    test::TempDir dir;
    std::mutex mutex;
    std::atomic<size_t> next{0};
    std::map<std::string, Tally> tallies;  // by setting and camera size
    auto work = [&](int worker) {
        const auto frame = dir.file("frame-" + std::to_string(worker) + ".png");
        const auto camera = dir.file("camera-" + std::to_string(worker) + ".jpg");
        for (size_t i = next++; i < names.size(); i = next++) {
            const auto& name = names[i];
            const auto at = name.find('@');
            std::string source_path = path_of[name].string();
            if (at != std::string::npos) {
                const auto drawn =
                    test::run_program({"ffmpeg", "-v", "error", "-nostdin", "-y", "-ss", name.substr(at + 1),
                                       "-i", source_path, "-frames:v", "1", frame});
                if (!drawn) {
                    std::fprintf(stderr, "ffmpeg could not decode %s\n", name.c_str());
                    continue;
                }
                source_path = frame;
            }
            VipsImage* source = vips_image_new_from_file(source_path.c_str(), nullptr);
            if (source == nullptr) {
                vips_error_clear();
                continue;
            }
            const double sw = vips_image_get_width(source), sh = vips_image_get_height(source);
            if (sw < 64 || sh < 64) {
                g_object_unref(source);
                continue;
            }
            const auto found_label = labels.find(name);
            const Labelled* l = found_label == labels.end() ? nullptr : &found_label->second;
            const bool with_people = l != nullptr && !l->people.empty();
            const bool none_standing = l != nullptr && l->none_standing;
            std::vector<std::pair<Box, Kind>> people;
            bool crowd = false;
            if (with_people)
                for (const auto& p : l->people) {
                    people.push_back({{p.box.x / sw, p.box.y / sh, p.box.w / sw, p.box.h / sh}, p.kind});
                    crowd = crowd || p.kind == Kind::Crowd;
                }
            for (const int side : kCopies) {
                if (side != 0 && !camera_jpeg(source, side, camera)) {
                    vips_error_clear();
                    continue;
                }
                auto img = image::load_analysis_image(side == 0 ? source_path : camera, image::kAnalysisBound,
                                                      image::OrientationHint{});
                if (!img) continue;
                auto rgb = img->rgb8();
                if (!rgb) continue;
                for (const auto& s : settings) {
                    const double start = thread_cpu_seconds();
                    auto seen = s.vision->analyze("survey", *img);
                    const double looked = thread_cpu_seconds();
                    (void)ai::find_figures(*rgb, s.search);
                    const double searched = thread_cpu_seconds();
                    if (!seen) continue;
                    const Judged j = judge(seen->humans, people, static_cast<double>(rgb->height));
                    std::lock_guard lock(mutex);
                    auto& t = tallies[s.name + ", " + copy_name(side)];
                    ++t.analysed;
                    t.analyze_cpu += looked - start;
                    t.figures_cpu += searched - looked;
                    if (with_people) {
                        ++t.people_pictures;
                        t.found += j.found;
                        t.false_figures += j.false_figures;
                        t.excused += j.excused;
                        t.small += j.small;
                        t.small_found += j.small_found;
                        for (const auto& [box, kind] : people)
                            t.standing += kind == Kind::Standing;
                        if (j.false_figures > 0)
                            t.false_names.push_back(name + " " + std::to_string(j.false_figures));
                    } else if (none_standing) {
                        ++t.seated_pictures;
                        t.seated_figures += static_cast<int>(seen->humans.size());
                    } else {
                        ++t.empty_pictures;
                        t.empty_false += j.false_figures;
                        t.empty_with_false += j.false_figures > 0;
                        if (j.false_figures > 0)
                            t.false_names.push_back(name + " " + std::to_string(j.false_figures));
                    }
                    if (!crowd && !none_standing) {
                        const int truth = static_cast<int>(people.size());
                        const int error = std::abs(static_cast<int>(seen->person_count) - truth);
                        ++t.counted;
                        t.count_right += error == 0;
                        t.count_error += error;
                    }
                    if (each)
                        std::printf("%s %s %s: %zu figures, %u people:%s\n", name.c_str(),
                                    copy_name(side).c_str(), s.name.c_str(), seen->humans.size(),
                                    seen->person_count, j.text.c_str());
                }
                std::fflush(stdout);
            }
            g_object_unref(source);
        }
    };
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back(work, w);
    for (auto& th : pool)
        th.join();

    for (const auto& s : settings) {
        std::printf("%s (%s):\n", s.name.c_str(), describe(s.search).c_str());
        for (const int side : kCopies) {
            const auto it = tallies.find(s.name + ", " + copy_name(side));
            if (it == tallies.end()) continue;
            auto t = it->second;
            std::sort(t.false_names.begin(), t.false_names.end());
            const int large = t.standing - t.small, large_found = t.found - t.small_found;
            std::printf(
                "  %s: %d standing people on %d pictures, %d found (%d of %d under %.0f px, %d of %d "
                "taller), %d false, %d excused: precision %.3f, recall %.3f\n",
                copy_name(side).c_str(), t.standing, t.people_pictures, t.found, t.small_found, t.small,
                kSmallPx, large_found, large, t.false_figures, t.excused,
                t.found + t.false_figures == 0 ? 1.0
                                               : static_cast<double>(t.found) / (t.found + t.false_figures),
                t.standing == 0 ? 0.0 : static_cast<double>(t.found) / t.standing);
            std::printf("    pictures without people: %d, %d false figures on %d of them\n", t.empty_pictures,
                        t.empty_false, t.empty_with_false);
            std::printf("    pictures of people not standing: %d, %d figures\n", t.seated_pictures,
                        t.seated_figures);
            std::printf("    person count right on %d of %d pictures, off by %d in all\n", t.count_right,
                        t.counted, t.count_error);
            std::printf("    CPU per photo: analyze %.3f s, of it the figure search %.3f s\n",
                        t.analysed == 0 ? 0.0 : t.analyze_cpu / t.analysed,
                        t.analysed == 0 ? 0.0 : t.figures_cpu / t.analysed);
            for (const auto& n : t.false_names)
                std::printf("      false: %s\n", n.c_str());
        }
    }
    vips_shutdown();
    return 0;
}
