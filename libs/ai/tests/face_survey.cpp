// How the two face counts fare on every picture Debian's python3-skimage and opencv-doc ship: the
// analysis's faces (those whose eyes it reads) and the face scan's (those it prints and groups into
// people). Each picture is read twice, as the package ships it and made into a camera JPEG of 6000
// pixels on its longer side, and each copy is loaded as its job loads it. Built on request only
// (`ninja corvane_face_survey`) and run by hand; it is a measurement, not a test.
//
//   corvane_face_survey [--each] [--floor F] [--workers N]
//
// `--floor` sets the analysis's face floor (the provider's `min_face_score`, kMinVisionFaceScore unless
// told); the pictures are shared among N workers (3 unless told).
//
// Photos without people: every picture but those of the table below. Each face found there is false.
// Photos with people: the table's, with the centre of every face a person shows; a face found within
// half its width of one is true, any other is false (precision), and a true face not found is lost
// (recall). People grouping: every true face's photo also shot again with camera-like edits (sizes,
// grey, a low JPEG quality, blur, light, a mirror, turns of 10 degrees, lying on either side), the scan's
// faces of all the copies grouped as a scan groups them; its pairwise recall is the share of the pairs of
// copies of one face, counted over every copy where the face is, that end in one person, its precision the
// share of the pairs in one person that are copies of one face.
//
// Eyes: the eye tests' photos (the astronaut with her eyes open, both painted shut and the left one
// shut; the footballer, whose eyes are too small to read) as camera JPEGs at four qualities and stored
// four ways behind their EXIF orientation; a copy reads as it is when the analysis finds its one face
// with the eye states and the summary the tests expect.
//
// `--each` prints every picture's faces as well (box centre, size and score).

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/ai/face_pipeline.hpp"
#include "corvane/ai/face_points.hpp"
#include "corvane/ai/linux_vision.hpp"
#include "corvane/ai/vision_rules.hpp"
#include "corvane/core/face_grouping.hpp"
#include "corvane/core/log.hpp"
#include "corvane/image/analysis.hpp"
#include "support.hpp"

namespace {

using namespace corvane;

const std::filesystem::path kSkimage = "/usr/lib/python3/dist-packages/skimage/data";
const std::filesystem::path kOpencv = "/usr/share/doc/opencv-doc/examples";

struct Centre {
    double x = 0;
    double y = 0;
};

// The pictures that show a person, each with the centres of the faces it shows (fractions of the
// picture). A person whose face the picture hides (behind a board, turned away) shows no face.
struct PeoplePhoto {
    const char* name;
    std::vector<Centre> faces;
    std::vector<const char*> who;  // the person of each face
};

const std::vector<PeoplePhoto> kPeople = {
    {"astronaut.png", {{0.44, 0.247}}, {"astronaut"}},
    {"camera.png", {{0.436, 0.315}}, {"cameraman"}},
    {"messi5.jpg", {{0.44, 0.332}}, {"footballer"}},
    {"basketball1.png", {{0.15, 0.24}}, {"player"}},
    {"basketball2.png", {{0.15, 0.24}}, {"player"}},
    {"left06.jpg", {{0.45, 0.36}}, {"calibrator"}},
    {"right06.jpg", {{0.33, 0.35}}, {"calibrator"}},
    {"scenetext01.jpg", {}, {}},
    {"input.png", {}, {}},
};

struct Seen {
    double x = 0, y = 0, w = 0;  // centre and width, fractions of the picture
    float score = 0;
};

// Faces of one copy, by both counts.
struct Counted {
    std::vector<Seen> analysis;
    std::vector<Seen> scan;
    std::vector<ai::face_scan::ScannedFace> scanned;
};

VipsImage* flat_srgb(VipsImage* source) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(source, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    VipsImage* flat = nullptr;
    const int rc =
        vips_image_hasalpha(srgb) ? vips_flatten(srgb, &flat, nullptr) : vips_copy(srgb, &flat, nullptr);
    g_object_unref(srgb);
    return rc == 0 ? flat : nullptr;
}

// Takes `in` (a reference of the caller's) and returns the result of `step`, or null.
template <typename Step>
VipsImage* then(VipsImage* in, Step step) {
    if (in == nullptr) return nullptr;
    VipsImage* out = nullptr;
    const int rc = step(in, &out);
    g_object_unref(in);
    return rc == 0 ? out : nullptr;
}

bool save_jpeg(VipsImage* picture, const std::string& path, int q) {
    const bool ok = picture != nullptr && vips_jpegsave(picture, path.c_str(), "Q", q, nullptr) == 0;
    if (picture != nullptr) g_object_unref(picture);
    return ok;
}

// A camera's JPEG of the picture: 6000 pixels on its longer side, quality 90.
bool camera_jpeg(VipsImage* source, const std::string& path) {
    VipsImage* flat = flat_srgb(source);
    if (flat == nullptr) return false;
    const double longer = std::max(vips_image_get_width(flat), vips_image_get_height(flat));
    return save_jpeg(
        then(flat,
             [&](VipsImage* in, VipsImage** out) { return vips_resize(in, out, 6000.0 / longer, nullptr); }),
        path, 90);
}

struct Edit {
    const char* name;
    double scale = 1;     // of the camera copy's 3000 pixels
    double turn = 0;      // degrees counter-clockwise
    bool mirror = false;  // left to right
    bool grey = false;
    double blur = 0;
    double light = 1;
    int quality = 90;
};

const Edit kEdits[] = {
    {"as shot"},
    {"smaller", 0.5},
    {"larger", 1.6},
    {"grey", 1, 0, false, true},
    {"jpeg q20", 1, 0, false, false, 0, 1, 20},
    {"blurred", 1, 0, false, false, 2.0},
    {"darker", 1, 0, false, false, 0, 0.55},
    {"brighter", 1, 0, false, false, 0, 1.35},
    {"mirrored", 1, 0, true},
    {"turned left", 1, 10},
    {"turned right", 1, -10},
    {"on its left side", 1, 90},
    {"on its right side", 1, -90},
};

// The edited copy, 3000 pixels on its longer side before the edit's scale, and where a centre of the
// picture lands in it.
bool edited_jpeg(VipsImage* source, const Edit& e, const std::string& path) {
    VipsImage* picture = flat_srgb(source);
    if (picture == nullptr) return false;
    const double longer = std::max(vips_image_get_width(picture), vips_image_get_height(picture));
    picture = then(picture, [&](VipsImage* in, VipsImage** out) {
        return vips_resize(in, out, 3000.0 * e.scale / longer, nullptr);
    });
    if (e.grey)
        picture = then(picture, [](VipsImage* in, VipsImage** out) {
            VipsImage* g = nullptr;
            if (vips_colourspace(in, &g, VIPS_INTERPRETATION_B_W, nullptr) != 0) return -1;
            const int rc = vips_colourspace(g, out, VIPS_INTERPRETATION_sRGB, nullptr);
            g_object_unref(g);
            return rc;
        });
    if (e.blur > 0)
        picture = then(picture, [&](VipsImage* in, VipsImage** out) {
            return vips_gaussblur(in, out, e.blur * 3000.0 * e.scale / 1000.0, nullptr);
        });
    if (e.light != 1)
        picture = then(picture, [&](VipsImage* in, VipsImage** out) {
            VipsImage* lit = nullptr;
            if (vips_linear1(in, &lit, e.light, 0, nullptr) != 0) return -1;
            const int rc = vips_cast(lit, out, VIPS_FORMAT_UCHAR, nullptr);
            g_object_unref(lit);
            return rc;
        });
    if (e.mirror)
        picture = then(picture, [](VipsImage* in, VipsImage** out) {
            return vips_flip(in, out, VIPS_DIRECTION_HORIZONTAL, nullptr);
        });
    if (e.turn != 0)
        picture = then(picture, [&](VipsImage* in, VipsImage** out) {
            const double grey[] = {128, 128, 128};
            return vips_rotate(in, out, -e.turn, "background", vips_array_double_new(grey, 3), nullptr);
        });
    return save_jpeg(picture, path, e.quality);
}

// Where the picture's point (fractions) lands in the edited copy (fractions of the copy).
Centre moved(const Centre& c, const Edit& e, double w, double h) {
    Centre p{e.mirror ? 1 - c.x : c.x, c.y};
    if (e.turn == 0) return p;
    const double a = e.turn * M_PI / 180;
    const double dx = (p.x - 0.5) * w, dy = (p.y - 0.5) * h;
    // Counter-clockwise on the screen, whose y runs down.
    const double rx = dx * std::cos(a) + dy * std::sin(a), ry = -dx * std::sin(a) + dy * std::cos(a);
    const double cw = std::abs(w * std::cos(a)) + std::abs(h * std::sin(a));
    const double ch = std::abs(w * std::sin(a)) + std::abs(h * std::cos(a));
    return {0.5 + rx / cw, 0.5 + ry / ch};
}

// The two counts as the jobs make them, the analysis taking every box scoring below `floor` for no
// face.
struct Counters {
    std::shared_ptr<ai::VisionProvider> vision;
    ai::face_scan::FacePointsFn points;
    std::shared_ptr<ai::face_scan::FaceEmbeddingProvider> prints;
};

std::optional<Counters> counters(float floor) {
    ai::LinuxVisionOptions options;
    options.min_face_score = floor;
    auto vision = ai::make_linux_vision_provider(options);
    if (!vision) return std::nullopt;
    auto points = ai::face_scan::default_face_points();
    return Counters{*vision, points, ai::face_scan::make_face_resnet_provider()};
}

core::Result<std::vector<ai::face_scan::ScannedFace>> scan(const Counters& c, const image::Image& img) {
    return ai::face_scan::scan_faces_with_provider(img, c.points, c.prints);
}

Counted count(const Counters& c, const std::string& path) {
    Counted out;
    if (auto img = image::load_analysis_image(path, image::kAnalysisBound, image::OrientationHint{})) {
        if (auto a = c.vision->analyze("survey", *img))
            for (const auto& f : a->faces)
                out.analysis.push_back({f.x + f.width / 2, f.y + f.height / 2, f.width, f.confidence});
    }
    if (auto img = image::load_analysis_image(path, image::kFaceScanBound, image::OrientationHint{})) {
        if (auto faces = scan(c, *img)) {
            for (const auto& f : *faces)
                out.scan.push_back({f.x + f.width / 2, f.y + f.height / 2, f.width, f.confidence});
            out.scanned = std::move(*faces);
        }
    }
    return out;
}

// Closes an eye painted on a photo as the eye tests do: between its corners the eye and its lids are
// covered with the skin above blended down into the skin below, and a dark lash line is drawn where the
// lids would meet.
void close_eye(image::Pixels& px, const std::array<ai::LandmarkPoint, 6>& eye) {
    float x0 = eye[0].x, x1 = eye[0].x, y0 = eye[0].y, y1 = eye[0].y;
    for (const auto& q : eye) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    const float margin = std::max(2.0f, (x1 - x0) * 0.2f);
    const int left = std::max(0, static_cast<int>(x0 - margin));
    const int right = std::min(static_cast<int>(px.width) - 1, static_cast<int>(x1 + margin));
    const int top = std::max(0, static_cast<int>(y0 - margin));
    const int bottom = std::min(static_cast<int>(px.height) - 1, static_cast<int>(y1 + margin));
    const int lash = static_cast<int>(std::lround((eye[0].y + eye[3].y) / 2 + (y1 - y0) * 0.25f));
    const image::Pixels original = px;
    for (int x = left; x <= right; ++x) {
        for (int y = top + 1; y < bottom; ++y) {
            const float t = static_cast<float>(y - top) / static_cast<float>(bottom - top);
            for (uint32_t c = 0; c < px.channels; ++c) {
                const float skin = (1 - t) * original.at(x, top, c) + t * original.at(x, bottom, c);
                const float v = y == lash ? skin * 0.4f : skin;
                px.data[(static_cast<size_t>(y) * px.width + x) * px.channels + c] = static_cast<uint8_t>(v);
            }
        }
    }
}

// A camera JPEG of the picture as the eye tests make it: enlarged four times onto a 3072 x 2048 grey
// frame, its pixels stored turned as a camera held turned stores them, with the EXIF orientation that
// turns them back.
bool eye_jpeg(const image::Pixels& px, uint16_t orientation, int q, const std::string& path) {
    auto img = image::Image::from_pixels(px);
    if (!img) return false;
    VipsImage* big = nullptr;
    if (vips_resize(img->get(), &big, 4.0, nullptr) != 0) return false;
    const double grey[] = {128, 128, 128};
    VipsImage* framed = then(big, [&](VipsImage* in, VipsImage** out) {
        return vips_embed(in, out, 512, 0, 3072, 2048, "extend", VIPS_EXTEND_BACKGROUND, "background",
                          vips_array_double_new(grey, 3), nullptr);
    });
    const VipsAngle stored = orientation == 6   ? VIPS_ANGLE_D270
                             : orientation == 8 ? VIPS_ANGLE_D90
                             : orientation == 3 ? VIPS_ANGLE_D180
                                                : VIPS_ANGLE_D0;
    VipsImage* turned =
        then(framed, [&](VipsImage* in, VipsImage** out) { return vips_rot(in, out, stored, nullptr); });
    if (turned == nullptr) return false;
    vips_image_set_int(turned, VIPS_META_ORIENTATION, orientation);
    return save_jpeg(turned, path, q);
}

// The index of the true face `s` lies on, or -1.
int true_face(const Seen& s, const std::vector<Centre>& truth) {
    for (size_t i = 0; i < truth.size(); ++i)
        if (std::hypot(s.x - truth[i].x, s.y - truth[i].y) < std::max(s.w / 2, 0.02))
            return static_cast<int>(i);
    return -1;
}

struct Tally {
    int photos = 0;
    int photos_with_false = 0;
    int false_faces = 0;
    int true_found = 0;
    int true_faces = 0;
    std::vector<std::string> false_names;
};

std::string faces_text(const std::vector<Seen>& faces) {
    std::string s;
    char buf[96];
    for (const auto& f : faces) {
        std::snprintf(buf, sizeof buf, " (%.3f,%.3f w%.3f s%.3f)", f.x, f.y, f.w, f.score);
        s += buf;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 2;
    core::log::init_from_env();
    bool each = false;
    int workers = 3;
    float floor = ai::kMinVisionFaceScore;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0)
            each = true;
        else if (std::strcmp(argv[i], "--floor") == 0 && i + 1 < argc)
            floor = std::strtof(argv[++i], nullptr);
        else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::max(1, std::atoi(argv[++i]));
    }
    auto made = counters(floor);
    if (!made) {
        std::fprintf(stderr, "the face models could not be loaded\n");
        return 2;
    }
    const Counters& counters_ = *made;
    test::TempDir dir;

    std::vector<std::filesystem::path> files;
    for (const auto& folder : {kSkimage, kOpencv}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto ext = it->path().extension().string();
            if (it->is_regular_file() && (ext == ".png" || ext == ".jpg")) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    // The camera calibration series shows a man behind the board he holds up, his face hidden but in the
    // table's two.
    static const PeoplePhoto behind_the_board{"", {}, {}};
    auto people_of = [](const std::filesystem::path& file) -> const PeoplePhoto* {
        for (const auto& p : kPeople)
            if (file.filename() == p.name) return &p;
        const std::string n = file.filename().string();
        const bool calibration = (n.starts_with("left") || n.starts_with("right")) && n.size() <= 11 &&
                                 std::isdigit(static_cast<unsigned char>(n[n.size() - 5])) != 0;
        return calibration ? &behind_the_board : nullptr;
    };

    std::mutex mutex;
    std::atomic<size_t> next{0};
    // Keyed by count ("analysis", "scan") and copy ("as shipped", "camera").
    std::map<std::string, Tally> without, with;
    std::vector<core::faces::GroupFace> group;
    std::map<std::string, std::string> identity;  // face id -> its person, empty for a false face
    std::map<std::string, int> copies_of;         // person -> copies showing their face
    auto work = [&](int worker) {
        const auto camera = dir.file("camera-" + std::to_string(worker) + ".jpg");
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
            const std::string name = file.filename().string();
            const PeoplePhoto* people = people_of(file);
            std::vector<std::pair<std::string, Counted>> copies;
            copies.emplace_back("as shipped", count(counters_, file.string()));
            if (camera_jpeg(source, camera)) copies.emplace_back("camera", count(counters_, camera));
            vips_error_clear();
            struct Copy {
                std::string edit;
                Centre size;
                std::vector<ai::face_scan::ScannedFace> faces;
            };
            std::vector<Copy> edited;
            if (people && !people->faces.empty()) {
                const double w = vips_image_get_width(source), h = vips_image_get_height(source);
                for (const auto& e : kEdits) {
                    if (!edited_jpeg(source, e, camera)) {
                        vips_error_clear();
                        continue;
                    }
                    auto img =
                        image::load_analysis_image(camera, image::kFaceScanBound, image::OrientationHint{});
                    if (!img) continue;
                    auto faces = scan(counters_, *img);
                    if (!faces) continue;
                    edited.push_back({e.name, {w, h}, std::move(*faces)});
                }
            }
            g_object_unref(source);

            std::lock_guard lock(mutex);
            for (const auto& [copy, counted] : copies) {
                for (const auto& [how, faces] :
                     {std::pair{"analysis", &counted.analysis}, std::pair{"scan", &counted.scan}}) {
                    auto& t = (people ? with : without)[std::string(how) + ", " + copy];
                    ++t.photos;
                    int falses = 0;
                    std::vector<bool> found(people ? people->faces.size() : 0, false);
                    for (const auto& f : *faces) {
                        const int k = people ? true_face(f, people->faces) : -1;
                        if (k < 0 || found[static_cast<size_t>(k)])
                            ++falses;
                        else
                            found[static_cast<size_t>(k)] = true;
                    }
                    t.false_faces += falses;
                    if (falses > 0) {
                        ++t.photos_with_false;
                        t.false_names.push_back(name + " " + std::to_string(falses));
                    }
                    t.true_faces += static_cast<int>(found.size());
                    t.true_found += static_cast<int>(std::count(found.begin(), found.end(), true));
                    if (each)
                        std::printf("%s %s %s:%s\n", name.c_str(), how, copy.c_str(),
                                    faces_text(*faces).c_str());
                }
            }
            for (const auto& c : edited) {
                const Edit* e = nullptr;
                for (const auto& k : kEdits)
                    if (c.edit == k.name) e = &k;
                std::vector<Centre> truth;
                for (const auto& f : people->faces)
                    truth.push_back(moved(f, *e, c.size.x, c.size.y));
                for (size_t k = 0; k < truth.size(); ++k)
                    ++copies_of[people->who[k]];
                std::vector<Seen> seen;
                for (size_t k = 0; k < c.faces.size(); ++k) {
                    const auto& f = c.faces[k];
                    const Seen s{f.x + f.width / 2, f.y + f.height / 2, f.width, f.confidence};
                    seen.push_back(s);
                    if (!f.embedding || f.size_px < core::faces::kMinGroupFacePx) continue;
                    auto print = *f.embedding;
                    double n = 0;
                    for (const float v : print)
                        n += static_cast<double>(v) * v;
                    for (auto& v : print)
                        v = static_cast<float>(v / std::sqrt(n));
                    const std::string id = name + "/" + c.edit + "/" + std::to_string(k);
                    group.push_back(core::faces::GroupFace{id, name + "/" + c.edit, std::move(print),
                                                           *f.model_tag, f.size_px});
                    const int t = true_face(s, truth);
                    identity[id] = t < 0 ? "" : people->who[static_cast<size_t>(t)];
                }
                if (each) std::printf("%s %s:%s\n", name.c_str(), c.edit.c_str(), faces_text(seen).c_str());
            }
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back(work, w);
    for (auto& th : pool)
        th.join();

    for (const auto& [label, tallies] :
         {std::pair{"photos without people", &without}, std::pair{"photos with people", &with}}) {
        for (const auto& [key, t] : *tallies) {
            std::printf("%s, %s: %d photos, %d false faces on %d of them", label, key.c_str(), t.photos,
                        t.false_faces, t.photos_with_false);
            if (t.true_faces > 0) {
                const int found = t.true_found;
                std::printf(
                    "; %d of %d true faces found, precision %.3f, recall %.3f", found, t.true_faces,
                    found + t.false_faces == 0 ? 1.0 : static_cast<double>(found) / (found + t.false_faces),
                    static_cast<double>(found) / t.true_faces);
            }
            std::printf("\n");
            for (const auto& n : t.false_names)
                std::printf("  %s\n", n.c_str());
        }
    }

    // Eyes: the astronaut with her eyes open, both painted shut and the left one shut, and the footballer
    // whose eyes are too small to read, each as camera JPEGs at four qualities and four orientations.
    {
        std::optional<image::Pixels> astronaut, footballer;
        if (auto img =
                image::load_analysis_image((kSkimage / "astronaut.png").string(), image::kAnalysisBound, {}))
            if (auto px = img->rgb8()) astronaut = std::move(*px);
        if (auto img =
                image::load_analysis_image((kOpencv / "data/messi5.jpg").string(), image::kAnalysisBound, {}))
            if (auto px = img->rgb8()) footballer = std::move(*px);
        std::shared_ptr<ai::FaceLandmarker> landmarker;
        if (auto made_lm = ai::FaceLandmarker::create()) landmarker = *made_lm;
        std::optional<std::vector<ai::FaceLandmarks>> marks;
        if (astronaut && landmarker)
            if (auto found = landmarker->find_faces(*astronaut)) marks = std::move(*found);
        using core::model::EyeState;
        struct EyeCase {
            std::string name;
            image::Pixels px;
            EyeState left, right;
            uint8_t summary;
        };
        std::vector<EyeCase> cases;
        if (marks && marks->size() == 1) {
            auto both = *astronaut, left = *astronaut;
            close_eye(both, marks->front().first_eye);
            close_eye(both, marks->front().second_eye);
            close_eye(left, marks->front().first_eye);
            cases.push_back({"open", *astronaut, EyeState::Open, EyeState::Open, ai::kEyesNoneClosed});
            cases.push_back({"both shut", both, EyeState::Closed, EyeState::Closed, ai::kEyesSomeClosed});
            cases.push_back({"left shut", left, EyeState::Closed, EyeState::Open, ai::kEyesSomeClosed});
        }
        if (footballer)
            cases.push_back(
                {"too small", *footballer, EyeState::Uncertain, EyeState::Uncertain, ai::kEyesUncertain});
        const auto path = dir.file("eyes.jpg");
        for (const auto& c : cases) {
            int copies = 0, right = 0;
            float lowest = 1;
            for (const int q : {80, 85, 92, 98}) {
                for (const uint16_t orientation : {1, 6, 8, 3}) {
                    if (!eye_jpeg(c.px, orientation, q, path)) {
                        vips_error_clear();
                        continue;
                    }
                    auto img = image::load_analysis_image(path, image::kAnalysisBound,
                                                          image::OrientationHint{true, orientation});
                    if (!img) continue;
                    auto a = counters_.vision->analyze("eyes", *img);
                    if (!a) continue;
                    ++copies;
                    for (const auto& f : a->faces)
                        lowest = std::min(lowest, f.confidence);
                    right += a->faces.size() == 1 && a->faces[0].left_eye_state == c.left &&
                             a->faces[0].right_eye_state == c.right && a->has_closed_eyes == c.summary;
                    if (each)
                        std::printf(
                            "eyes %s q%d o%u: %zu faces%s\n", c.name.c_str(), q, orientation, a->faces.size(),
                            a->faces.empty() ? ""
                                             : (" score " + std::to_string(a->faces[0].confidence)).c_str());
                }
            }
            std::printf("eyes %s: %d of %d copies read as they are, lowest face score %.3f\n", c.name.c_str(),
                        right, copies, lowest);
        }
    }

    std::vector<core::faces::GroupPerson> persons;
    const auto placed = core::faces::group_faces(persons, group, {});
    std::map<std::string, std::string> person_of;
    for (const auto& [face, person] : placed)
        person_of[face] = person;
    long together = 0, together_same = 0, same_together = 0;
    for (auto a = person_of.begin(); a != person_of.end(); ++a) {
        for (auto b = std::next(a); b != person_of.end(); ++b) {
            const auto& ia = identity[a->first];
            const auto& ib = identity[b->first];
            const bool same = !ia.empty() && ia == ib;
            const bool joined = a->second == b->second;
            together += joined;
            together_same += joined && same;
            same_together += joined && same;
        }
    }
    long same_pairs = 0;
    for (const auto& [face, n] : copies_of)
        same_pairs += static_cast<long>(n) * (n - 1) / 2;
    int true_copies = 0, printed_true = 0;
    for (const auto& [face, n] : copies_of)
        true_copies += n;
    for (const auto& [face, id] : identity)
        printed_true += !id.empty();
    std::printf(
        "people grouping: %zu faces printed (%d on the %d copies of true faces), %zu people; pairwise recall "
        "%.3f (%ld of %ld pairs), precision %.3f (%ld of %ld)\n",
        group.size(), printed_true, true_copies, persons.size(),
        same_pairs == 0 ? 0.0 : static_cast<double>(same_together) / same_pairs, same_together, same_pairs,
        together == 0 ? 1.0 : static_cast<double>(together_same) / together, together_same, together);
    vips_shutdown();
    return 0;
}
