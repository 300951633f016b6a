#include <gtest/gtest.h>
#include <vips/vips.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/ai/vision_rules.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/image.hpp"
#include "support.hpp"

namespace corvane::ai {
namespace {

using core::model::EyeState;

const std::filesystem::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";
const std::filesystem::path kOpencvData = "/usr/share/doc/opencv-doc/examples/data";

std::optional<image::Image> photo(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto img = image::decode_bytes(bytes);
    if (!img) return std::nullopt;
    // Decoded lazily: read the pixels once so that threads share a plain picture.
    auto px = img->rgb8();
    if (!px) return std::nullopt;
    auto plain = image::Image::from_pixels(*px);
    if (!plain) return std::nullopt;
    return std::move(plain).value();
}

// One provider for the suite, released before the process's static objects go (Tesseract's model
// cache is one of them and must outlive every engine).
class LinuxVision : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        auto made = make_linux_vision_provider();
        ASSERT_TRUE(made) << made.error().text();
        shared_ = *made;
    }
    static void TearDownTestSuite() { shared_.reset(); }

  protected:
    static std::shared_ptr<VisionProvider> shared_;
};
std::shared_ptr<VisionProvider> LinuxVision::shared_;

image::Image wrap(VipsImage* out) {
    return image::Image(out);
}

image::Image rotated(const image::Image& img, VipsAngle angle) {
    VipsImage* out = nullptr;
    EXPECT_EQ(vips_rot(img.get(), &out, angle, nullptr), 0);
    return wrap(out);
}

image::Image blurred(const image::Image& img, double sigma) {
    VipsImage* out = nullptr;
    EXPECT_EQ(vips_gaussblur(img.get(), &out, sigma, nullptr), 0);
    return wrap(out);
}

// Dark text on a white sign with a margin, as a camera would see a printed notice.
image::Image sign(const std::string& text) {
    VipsImage* mask = nullptr;
    EXPECT_EQ(vips_text(&mask, text.c_str(), "font", "DejaVu Sans Bold 40", "dpi", 72, nullptr), 0);
    VipsImage* inverted = nullptr;
    EXPECT_EQ(vips_invert(mask, &inverted, nullptr), 0);
    g_object_unref(mask);
    VipsImage* framed = nullptr;
    EXPECT_EQ(vips_embed(inverted, &framed, 40, 40, vips_image_get_width(inverted) + 80,
                         vips_image_get_height(inverted) + 80, "extend", VIPS_EXTEND_WHITE, nullptr),
              0);
    g_object_unref(inverted);
    VipsImage* rgb = nullptr;
    EXPECT_EQ(vips_colourspace(framed, &rgb, VIPS_INTERPRETATION_sRGB, nullptr), 0);
    g_object_unref(framed);
    return wrap(rgb);
}

// Each of the Latin words is read on the photo, as a run of letters and digits of its text.
void expect_words_read(VisionProvider& p, const std::filesystem::path& file,
                       const std::vector<std::string>& expected) {
    auto img = image::load_analysis_image(file, image::kAnalysisBound, {});
    ASSERT_TRUE(img.ok()) << img.error().text();
    const auto read = p.recognize_text(*img);
    ASSERT_TRUE(read);
    std::vector<std::string> words;
    std::string word;
    for (const char ch : *read + ' ') {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            word += ch;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    for (const auto& w : expected)
        EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w << " in " << *read;
}

TEST_F(LinuxVision, NamesItselfAndClassifiesNothing) {
    auto p = shared_;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->provider_name(), kLinuxVisionProvider);
    EXPECT_EQ(p->model_name(), kLinuxVisionModel);
    EXPECT_EQ(p->model_version(), kLinuxVisionModelVersion);
    auto astronaut = photo(kSkimageData / "astronaut.png");
    if (!astronaut) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    // No scene classifier ships on this platform.
    EXPECT_TRUE(p->classify(*astronaut).empty());
}

TEST_F(LinuxVision, ReadsEnglishAndUkrainianSigns) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const struct { const char* text; } cases[] = {{"PRIVATE PARKING"}, {"КИЇВ ВОКЗАЛ"}, {"Вихід\nWelcome"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = p->recognize_text(sign(c.text));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.text);
    }
}

TEST_F(LinuxVision, ReadsNoTextInABlankPicture) {
    auto p = shared_;
    ASSERT_TRUE(p);
    image::Pixels white{320, 200, 3, std::vector<uint8_t>(320 * 200 * 3, 255)};
    auto img = image::Image::from_pixels(white);
    ASSERT_TRUE(img);
    EXPECT_FALSE(p->recognize_text(*img));
}

// Tesseract reads pages; in a street photo it finds no line to read, so the sign's regions are found
// first and each is read as a line.
TEST_F(LinuxVision, ReadsTheSignOnAPhotoOfABuilding) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    for (const std::string word : {"ВІДЧИНЕНО", "OPEN"}) {
        SCOPED_TRACE(word);
        const auto path = dir.file("sign.jpg");
        if (auto why = test::make_sign_photo(path, word)) GTEST_SKIP() << *why;
        auto img = image::load_analysis_image(path, 1024, {});
        ASSERT_TRUE(img.ok()) << img.error().text();
        const auto read = p->recognize_text(*img);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, word);
    }
}

// A camera's photo of a board: opencv-doc's building made `width` x `height`, and on it a white board
// with `text` in `font`, its capitals `cap` pixels high, saved as the camera's JPEG at `path`.
std::optional<std::string> board_photo(const std::string& path, const std::string& text, const char* font,
                                       int width, int height, double cap) {
    VipsImage* building = vips_image_new_from_file((kOpencvData / "building.jpg").c_str(), nullptr);
    if (building == nullptr) return "opencv-doc's building.jpg is not installed";
    std::vector<VipsImage*> held{building};
    auto done = [&](std::optional<std::string> why) {
        for (auto* image : held)
            g_object_unref(image);
        vips_error_clear();
        return why;
    };
    // Each image is taken by reference, so that it is read after the call that makes it.
    auto made = [&](int rc, VipsImage*& image) {
        if (rc == 0) held.push_back(image);
        return rc == 0;
    };
    VipsImage* frame = nullptr;
    VipsImage* letters = nullptr;
    VipsImage* board = nullptr;
    VipsImage* ink = nullptr;
    VipsImage* painted = nullptr;
    VipsImage* photo_out = nullptr;
    const double sx = static_cast<double>(width) / vips_image_get_width(building);
    const double sy = static_cast<double>(height) / vips_image_get_height(building);
    // DejaVu's capitals stand 0.73 of the face's size, set here at 100 points.
    const int dpi = static_cast<int>(std::lround(cap / 0.73 * 72.0 / 100.0));
    const std::string face = std::string(font) + " 100";
    const double scale[] = {-1, -1, -1};
    const double offset[] = {255, 255, 255};
    if (!made(vips_resize(building, &frame, sx, "vscale", sy, nullptr), frame) ||
        !made(vips_text(&letters, text.c_str(), "font", face.c_str(), "dpi", dpi, "align", VIPS_ALIGN_CENTRE,
                        nullptr),
              letters) ||
        !made(vips_embed(letters, &board, static_cast<int>(cap), static_cast<int>(cap),
                         vips_image_get_width(letters) + static_cast<int>(2 * cap),
                         vips_image_get_height(letters) + static_cast<int>(2 * cap), nullptr),
              board) ||
        !made(vips_linear(board, &ink, scale, offset, 3, "uchar", TRUE, nullptr), ink) ||
        !made(vips_insert(frame, ink, &painted, width / 3, height / 2, nullptr), painted) ||
        !made(vips_copy(painted, &photo_out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), photo_out))
        return done("libvips could not draw the board");
    if (vips_jpegsave(photo_out, path.c_str(), "Q", 90, nullptr) != 0)
        return done("libvips could not save it");
    return done(std::nullopt);
}

// A board on a camera's photo reads in its own alphabet, word for word, as a words search looks for
// it, whatever the camera's size: Latin capitals made of letters Cyrillic type shares ("OPEN",
// "BAKERY") once read as their Cyrillic look-alikes, and a name as look-alikes and a digit.
TEST_F(LinuxVision, ReadsABoardOnACameraPhotoInItsOwnAlphabet) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    const struct {
        const char* text;
        const char* font;
        int width;
        int height;
        double cap;
    } cases[] = {
        {"OPEN", "DejaVu Sans Bold", 4000, 3000, 90},
        {"BAKERY", "DejaVu Sans Bold", 6000, 4000, 110},
        {"EXIT", "DejaVu Serif Bold", 5472, 3648, 100},
        {"JUST MARRIED\nOlena and Taras", "DejaVu Sans Bold", 4752, 3168, 80},
        {"ВЕСІЛЛЯ\nОлена і Тарас", "DejaVu Sans Bold", 4752, 3168, 80},
        {"АПТЕКА", "DejaVu Sans Bold", 4000, 3000, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.file("board.jpg");
        if (auto why = board_photo(path, c.text, c.font, c.width, c.height, c.cap)) GTEST_SKIP() << *why;
        auto img = image::load_analysis_image(path, image::kAnalysisBound, {});
        ASSERT_TRUE(img.ok()) << img.error().text();
        const auto read = p->recognize_text(*img);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.text);
    }
}

// A board with a line in each language, or both on one line, reads each word in its own alphabet
// however the other line reads, in either order: words made only of the letters the two alphabets
// share once read as the other's look-alikes ("OPEN" as "ОРЕМ", "TAXI" as "ТАХІ").
TEST_F(LinuxVision, ReadsEachLineOfABilingualBoardInItsOwnAlphabet) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    const struct {
        const char* text;
        const char* font;
        int width;
        int height;
        double cap;
    } cases[] = {
        {"ВІДЧИНЕНО\nOPEN DAILY", "DejaVu Sans Bold", 4000, 3000, 90},
        {"OPEN\nВІДЧИНЕНО", "DejaVu Sans Bold", 6000, 4000, 110},
        {"ТАКСІ\nTAXI", "DejaVu Sans Bold", 4752, 3168, 90},
        {"TAXI\nТАКСІ", "DejaVu Serif Bold", 5472, 3648, 100},
        {"TAXI", "DejaVu Sans Bold", 4000, 3000, 100},
        {"КАВА / COFFEE", "DejaVu Sans Bold", 6000, 4000, 100},
        {"HOTEL\nГОТЕЛЬ", "DejaVu Sans Bold", 4752, 3168, 80},
        {"МЕТРО\nEXIT", "DejaVu Serif Bold", 4000, 3000, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.file("board.jpg");
        if (auto why = board_photo(path, c.text, c.font, c.width, c.height, c.cap)) GTEST_SKIP() << *why;
        auto img = image::load_analysis_image(path, image::kAnalysisBound, {});
        ASSERT_TRUE(img.ok()) << img.error().text();
        const auto read = p->recognize_text(*img);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.text);
    }
}

// What Tesseract makes of a smeared page, a texture or a face is letters, not words: none of it is kept.
TEST_F(LinuxVision, KeepsNoTextFromABlurredPageOrAPhotoWithoutText) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const std::filesystem::path cases[] = {kOpencvData / "text_motion.jpg", kOpencvData / "text_defocus.jpg",
                                           kOpencvData / "building.jpg", kSkimageData / "coffee.png",
                                           kSkimageData / "astronaut.png"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path.string());
        auto img = photo(path);
        if (!img) GTEST_SKIP() << path << " is not installed";
        const auto read = p->recognize_text(*img);
        EXPECT_FALSE(read) << *read;
    }
}

// A scanned page reads line by line in reading order, also photographed at a slant.
TEST_F(LinuxVision, ReadsAPageLineByLineAlsoAtASlant) {
    auto p = shared_;
    ASSERT_TRUE(p);
    for (const char* file : {"imageTextN.png", "imageTextR.png"}) {
        SCOPED_TRACE(file);
        auto img = photo(kOpencvData / file);
        if (!img) GTEST_SKIP() << file << " is not installed";
        const auto read = p->recognize_text(*img);
        ASSERT_TRUE(read);
        std::vector<std::string> lines;
        for (size_t start = 0; start <= read->size();) {
            const auto end = std::min(read->find('\n', start), read->size());
            lines.push_back(read->substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(lines.size(), 13u) << *read;
        EXPECT_EQ(lines.front(), "technical details are too complex to cover in the book itself.");
        EXPECT_EQ(
            lines[3],
            "working with real-world images and the challenges that these present. The students are then");
        EXPECT_EQ(lines.back(), "inspiration from three high-level approaches:");
    }
}

// Light letters on a dark ground, photographed in dim light: the book covers of opencv-doc's stereo
// pair read their title, word for word as a words search looks for it, also beside a title that reads
// as no words.
TEST_F(LinuxVision, ReadsTheLightTitleOfADarkBookCover) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const struct {
        const char* file;
        std::vector<std::string> words;
    } cases[] = {
        {"left.jpg", {"BASIC", "ELECTRONICS"}},
        {"right.jpg", {"BASIC", "ELECTRONICS", "AND", "IT", "FUNDAMENTALS", "SANTIRAM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!std::filesystem::exists(kOpencvData / c.file)) GTEST_SKIP() << c.file << " is not installed";
        expect_words_read(*p, kOpencvData / c.file, c.words);
    }
}

// The small print of a newspaper's puzzle page, a line a dozen pixels high, reads letter for letter,
// both on the page as it came and on a camera's photo of it: read like larger lines, it lost letters
// ("blogs" came out as "biogs", "funnies" as "furwies").
TEST_F(LinuxVision, ReadsTheSmallPrintOfANewspaperPage) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const auto page = kOpencvData / "sudoku.png";
    if (!std::filesystem::exists(page)) GTEST_SKIP() << page << " is not installed";
    test::TempDir dir;
    const auto camera = dir.file("sudoku.jpg");
    {
        VipsImage* source = vips_image_new_from_file(page.c_str(), nullptr);
        ASSERT_NE(source, nullptr);
        VipsImage* large = nullptr;
        ASSERT_EQ(vips_resize(source, &large, 4000.0 / vips_image_get_height(source), nullptr), 0);
        g_object_unref(source);
        ASSERT_EQ(vips_jpegsave(large, camera.c_str(), "Q", 90, nullptr), 0);
        g_object_unref(large);
    }
    const struct {
        std::filesystem::path file;
        std::vector<std::string> words;
    } cases[] = {
        {page, {"blogs", "things", "funnies"}},
        {camera, {"blogs", "things", "funnies", "Monday", "blank", "grid", "vertical", "column"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        expect_words_read(*p, c.file, c.words);
    }
}

TEST_F(LinuxVision, FindsTheAstronautsFaceWithHerEyesOpen) {
    auto p = shared_;
    ASSERT_TRUE(p);
    auto astronaut = photo(kSkimageData / "astronaut.png");
    if (!astronaut) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    auto a = p->analyze("asset-1", *astronaut);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->faces.size(), 1u);
    const auto& f = a->faces.front();
    EXPECT_EQ(f.asset_id, "asset-1");
    EXPECT_EQ(f.id.size(), 36u);
    EXPECT_EQ(f.left_eye_state, EyeState::Open);
    EXPECT_EQ(f.right_eye_state, EyeState::Open);
    EXPECT_EQ(a->has_closed_eyes, kEyesNoneClosed);
    EXPECT_GE(a->person_count, 1u);
    // Her face is in the upper middle of the picture.
    EXPECT_GT(f.x, 0.1f);
    EXPECT_LT(f.x + f.width, 0.7f);
    EXPECT_LT(f.y, 0.3f);
    EXPECT_EQ(f.eye_confidence, f.confidence);
    EXPECT_NEAR(a->quality, vision_quality(a->sharpness, 1, f.confidence, kEyesNoneClosed), 1e-4);
}

// Closes an eye painted on a photo: between its corners the eye and its lids are covered with the
// skin above the upper lid blended down into the skin below the lower lid, and a dark lash line is
// drawn where the lids would meet.
void close_eye(image::Pixels& px, const std::array<LandmarkPoint, 6>& eye) {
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
                const float v = std::abs(y - lash) <= 0 ? skin * 0.4f : skin;
                px.data[(static_cast<size_t>(y) * px.width + x) * px.channels + c] = static_cast<uint8_t>(v);
            }
        }
    }
}

TEST_F(LinuxVision, ReadsPaintedShutEyesAsClosed) {
    auto p = shared_;
    ASSERT_TRUE(p);
    auto astronaut = photo(kSkimageData / "astronaut.png");
    if (!astronaut) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    auto landmarker = FaceLandmarker::create();
    ASSERT_TRUE(landmarker) << landmarker.error().text();
    auto px = astronaut->rgb8();
    ASSERT_TRUE(px);
    auto faces = (*landmarker)->find_faces(*px);
    ASSERT_TRUE(faces);
    ASSERT_EQ(faces->size(), 1u);
    auto open = p->analyze("open", *astronaut);
    ASSERT_TRUE(open);

    const struct {
        const char* name;
        bool first, second;
        EyeState left, right;
    } cases[] = {
        {"both shut", true, true, EyeState::Closed, EyeState::Closed},
        {"the left one shut", true, false, EyeState::Closed, EyeState::Open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shut = *px;
        if (c.first) close_eye(shut, faces->front().first_eye);
        if (c.second) close_eye(shut, faces->front().second_eye);
        auto img = image::Image::from_pixels(shut);
        ASSERT_TRUE(img);
        auto a = p->analyze("shut", *img);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->faces.size(), 1u);
        EXPECT_EQ(a->faces[0].left_eye_state, c.left);
        EXPECT_EQ(a->faces[0].right_eye_state, c.right);
        EXPECT_EQ(a->has_closed_eyes, kEyesSomeClosed);
        // The closed-eye penalty takes the photo well below the open-eyed one.
        EXPECT_LT(a->quality, open->quality - 30);
    }
}

TEST_F(LinuxVision, ScoresABlurredCopyLower) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const std::filesystem::path photos[] = {kSkimageData / "astronaut.png", kSkimageData / "coffee.png",
                                            kSkimageData / "chelsea.png"};
    for (const auto& path : photos) {
        SCOPED_TRACE(path.string());
        auto sharp = photo(path);
        if (!sharp) GTEST_SKIP() << path << " is not installed";
        auto a = p->analyze("sharp", *sharp);
        auto b = p->analyze("blurred", blurred(*sharp, 3.0));
        ASSERT_TRUE(a && b);
        EXPECT_LT(b->sharpness, a->sharpness / 4);
        EXPECT_LT(b->quality, a->quality);
    }
}

TEST_F(LinuxVision, FindsPeopleInAStreetPhoto) {
    auto p = shared_;
    ASSERT_TRUE(p);
    auto street = photo(kOpencvData / "basketball1.png");
    if (!street) GTEST_SKIP() << "opencv-doc's basketball1.png is not installed";
    auto a = p->analyze("players", *street);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_GE(a->humans.size(), 1u);
    EXPECT_GE(a->person_count, a->humans.size());
    for (const auto& h : a->humans) {
        EXPECT_GE(h.x, 0);
        EXPECT_GE(h.y, 0);
        EXPECT_LE(h.x + h.width, 1.0f + 1e-6f);
        EXPECT_LE(h.y + h.height, 1.0f + 1e-6f);
        // The people detector's window is twice as high as wide.
        EXPECT_GT(h.height * static_cast<float>(street->height()),
                  h.width * static_cast<float>(street->width()));
    }
    // A cup of coffee holds nobody.
    if (auto cup = photo(kSkimageData / "coffee.png")) {
        auto none = p->analyze("cup", *cup);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->humans.empty());
        EXPECT_EQ(none->person_count, 0u);
    }
}

// The figure search runs OpenCV's pyramid level by level so as to change its step at the top: with one
// step throughout it must find, box for box and score for score, what OpenCV's own detectMultiScale finds
// (the survey's figures before the two steps rest on it), on a player filling the picture's height, a
// portrait and a page of text that gives many windows to group.
TEST_F(LinuxVision, FindsWithOneStepWhatOpenCVsPeopleDetectorFinds) {
    cv::HOGDescriptor hog(cv::Size(64, 128), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9);
    hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    for (const auto& path :
         {kOpencvData / "basketball1.png", kSkimageData / "astronaut.png", kOpencvData / "imageTextR.png"}) {
        auto picture = photo(path);
        if (!picture) GTEST_SKIP() << path << " is not installed";
        auto rgb = picture->rgb8();
        ASSERT_TRUE(rgb);
        cv::Mat grey;
        cv::cvtColor(
            cv::Mat(static_cast<int>(rgb->height), static_cast<int>(rgb->width), CV_8UC3, rgb->data.data()),
            grey, cv::COLOR_RGB2GRAY);
        const struct { double step, group, hit; } settings[] = {{1.05, 2, 0}, {1.2, 1, 0.1}, {1.1, 0, 0}};
        for (const auto& c : settings) {
            SCOPED_TRACE(testing::Message() << path.filename() << " step " << c.step << " group " << c.group);
            std::vector<cv::Rect> boxes;
            std::vector<double> weights;
            hog.detectMultiScale(grey, boxes, weights, c.hit, cv::Size(8, 8), cv::Size(8, 8), c.step, c.group,
                                 false);
            std::vector<VisionRect> expected;
            for (size_t i = 0; i < boxes.size(); ++i) {
                const cv::Rect r = boxes[i] & cv::Rect(0, 0, grey.cols, grey.rows);
                const float w = static_cast<float>(grey.cols), h = static_cast<float>(grey.rows);
                expected.push_back({r.x / w, r.y / h, r.width / w, r.height / h,
                                    static_cast<float>(std::clamp(weights[i], 0.0, 1.0))});
            }
            const auto found = find_figures(*rgb, FigureSearch{0, c.step, c.step, 1.0, c.group, c.hit});
            EXPECT_EQ(found, expected);
            // Ungrouped, every window that scores is a figure: the levels are compared window by window.
            if (c.group == 0) {
                EXPECT_FALSE(found.empty());
            }
        }
    }
}

// Standing people on camera photos (6000-pixel JPEGs of the pictures), loaded as the analysis loads a
// photo: each is a figure of its own, also the campus frame's far walkers, under 90 of the 1024 pixels
// and so barely taller than the detector's window, which a coarse pyramid could step over, and a player
// from head to feet, nearly the picture's height; and nothing else is taken for one beyond the people
// shown but not listed (behind a sign, cut off by the frame).
TEST_F(LinuxVision, FindsEveryStandingPersonOnACameraPhoto) {
    auto p = shared_;
    ASSERT_TRUE(p);
    struct Person {
        const char* who;
        float x, y, width, height;  // boxed by hand from head to feet, in the picture's pixels
    };
    const struct {
        std::filesystem::path file;
        const char* at;  // seconds into the video, or null for a picture
        std::vector<Person> people;
        size_t at_most;  // figures
    } cases[] = {
        {kOpencvData / "basketball1.png", nullptr, {{"the player with the ball", 35, 80, 120, 400}}, 2},
        {kOpencvData / "vtest.avi",
         "55",
         {{"the man in red and black, near", 170, 368, 55, 144},
          {"the woman beside him", 236, 374, 52, 135},
          {"the man standing by the road", 642, 303, 28, 107},
          {"the man walking away", 597, 166, 33, 77},
          {"the girl in red, far", 126, 166, 29, 65}},
         6},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        if (!std::filesystem::exists(c.file)) GTEST_SKIP() << c.file << " is not installed";
        std::string source = c.file.string();
        if (c.at != nullptr) {
            if (!test::tool_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
            source = dir.file("frame.png");
            ASSERT_TRUE(test::run_program({"ffmpeg", "-v", "error", "-nostdin", "-y", "-ss", c.at, "-i",
                                           c.file.string(), "-frames:v", "1", source}));
        }
        const auto camera = dir.file("camera.jpg");
        VipsImage* picture = vips_image_new_from_file(source.c_str(), nullptr);
        ASSERT_NE(picture, nullptr);
        const float width = static_cast<float>(vips_image_get_width(picture));
        const float height = static_cast<float>(vips_image_get_height(picture));
        VipsImage* srgb = nullptr;
        VipsImage* large = nullptr;
        const bool made = vips_colourspace(picture, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
                          vips_resize(srgb, &large, 6000.0 / std::max(width, height), nullptr) == 0 &&
                          vips_jpegsave(large, camera.c_str(), "Q", 90, nullptr) == 0;
        for (VipsImage* image : {picture, srgb, large})
            if (image != nullptr) g_object_unref(image);
        ASSERT_TRUE(made);
        auto img = image::load_analysis_image(camera, image::kAnalysisBound, {});
        ASSERT_TRUE(img.ok()) << img.error().text();
        auto a = p->analyze("camera", *img);
        ASSERT_TRUE(a) << a.error().text();
        for (const auto& person : c.people) {
            SCOPED_TRACE(person.who);
            const float x = person.x / width, y = person.y / height;
            const float w = person.width / width, h = person.height / height;
            double best = 0;
            for (const auto& f : a->humans) {
                const float ix = std::max(0.0f, std::min(x + w, f.x + f.width) - std::max(x, f.x));
                const float iy = std::max(0.0f, std::min(y + h, f.y + f.height) - std::max(y, f.y));
                best = std::max<double>(best, ix * iy / (w * h + f.width * f.height - ix * iy));
            }
            EXPECT_GE(best, 0.3);
        }
        EXPECT_LE(a->humans.size(), c.at_most);
        EXPECT_GE(a->person_count, c.people.size());
    }
}

TEST_F(LinuxVision, SuggestsTurningATurnedPhotoBack) {
    auto p = shared_;
    ASSERT_TRUE(p);
    const struct { const char* file; } photos[] = {{"astronaut.png"}};
    for (const auto& ph : photos) {
        SCOPED_TRACE(ph.file);
        auto upright = photo(kSkimageData / ph.file);
        if (!upright) GTEST_SKIP() << ph.file << " is not installed";
        const struct {
            const char* name;
            VipsAngle stored;
            int32_t turn;
        } cases[] = {
            {"upright", VIPS_ANGLE_D0, 0},
            {"stored a quarter clockwise", VIPS_ANGLE_D90, 270},
            {"stored a quarter counter-clockwise", VIPS_ANGLE_D270, 90},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(p->detect_orientation(rotated(*upright, c.stored)), c.turn);
        }
    }
}

TEST_F(LinuxVision, HasNoEvidenceInAnEmptyPicture) {
    auto p = shared_;
    ASSERT_TRUE(p);
    image::Pixels grey{300, 300, 3, std::vector<uint8_t>(300 * 300 * 3, 128)};
    auto img = image::Image::from_pixels(grey);
    ASSERT_TRUE(img);
    EXPECT_EQ(p->detect_orientation(*img), kUprightNoEvidence);
    auto a = p->analyze("grey", *img);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->faces.empty());
    EXPECT_EQ(a->person_count, 0u);
    EXPECT_EQ(a->sharpness, 0.0f);
    EXPECT_EQ(a->quality, 10.0f);
}

TEST_F(LinuxVision, AnswersThreeWorkersAtOnceAsItAnswersOne) {
    auto p = shared_;
    ASSERT_TRUE(p);
    auto astronaut = photo(kSkimageData / "astronaut.png");
    if (!astronaut) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    const auto text_sign = sign("Вихід\nWelcome");
    auto alone = p->analyze("a", *astronaut);
    ASSERT_TRUE(alone);
    const auto alone_text = p->recognize_text(text_sign);
    const auto alone_turn = p->detect_orientation(*astronaut);

    struct Outcome {
        size_t faces = 0;
        float sharpness = 0;
        float quality = 0;
        std::optional<std::string> text;
        int32_t turn = 0;
    };
    std::vector<Outcome> outcomes(3);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        workers.emplace_back([&, i] {
            auto a = p->analyze("a", *astronaut);
            if (a) {
                outcomes[i].faces = a->faces.size();
                outcomes[i].sharpness = a->sharpness;
                outcomes[i].quality = a->quality;
            }
            outcomes[i].text = p->recognize_text(text_sign);
            outcomes[i].turn = p->detect_orientation(*astronaut);
        });
    }
    for (auto& w : workers)
        w.join();
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.faces, alone->faces.size());
        EXPECT_EQ(o.sharpness, alone->sharpness);
        EXPECT_EQ(o.quality, alone->quality);
        EXPECT_EQ(o.text, alone_text);
        EXPECT_EQ(o.turn, alone_turn);
    }
}

// A camera's JPEG of the upright picture, enlarged and framed to a camera's 3:2 size, its pixels stored as a
// camera held turned stores them, with the EXIF orientation that turns them back.
std::string camera_jpeg(const image::Image& upright, uint16_t orientation, const test::TempDir& dir,
                        int quality = 92) {
    VipsImage* big = nullptr;
    EXPECT_EQ(vips_resize(upright.get(), &big, 4.0, nullptr), 0);
    VipsImage* framed = nullptr;
    const double grey[] = {128, 128, 128};
    // The operation takes its own reference to the colour: ours goes when the call is done.
    VipsArrayDouble* background = vips_array_double_new(grey, 3);
    EXPECT_EQ(vips_embed(big, &framed, 512, 0, 3072, 2048, "extend", VIPS_EXTEND_BACKGROUND, "background",
                         background, nullptr),
              0);
    vips_area_unref(VIPS_AREA(background));
    g_object_unref(big);
    const VipsAngle stored = orientation == 6   ? VIPS_ANGLE_D270
                             : orientation == 8 ? VIPS_ANGLE_D90
                             : orientation == 3 ? VIPS_ANGLE_D180
                                                : VIPS_ANGLE_D0;
    VipsImage* turned = nullptr;
    EXPECT_EQ(vips_rot(framed, &turned, stored, nullptr), 0);
    g_object_unref(framed);
    vips_image_set_int(turned, VIPS_META_ORIENTATION, orientation);
    const auto path =
        dir.file("camera-" + std::to_string(orientation) + "-q" + std::to_string(quality) + ".jpg");
    EXPECT_EQ(vips_jpegsave(turned, path.c_str(), "Q", quality, nullptr), 0);
    g_object_unref(turned);
    return path;
}

TEST_F(LinuxVision, ReadsTheSameEyesWhicheverWayTheFileIsStored) {
    auto p = shared_;
    ASSERT_TRUE(p);
    auto astronaut = photo(kSkimageData / "astronaut.png");
    if (!astronaut) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    auto landmarker = FaceLandmarker::create();
    ASSERT_TRUE(landmarker);
    auto px = astronaut->rgb8();
    ASSERT_TRUE(px);
    auto found = (*landmarker)->find_faces(*px);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    auto shut_px = *px;
    close_eye(shut_px, found->front().first_eye);
    close_eye(shut_px, found->front().second_eye);
    auto shut = image::Image::from_pixels(shut_px);
    ASSERT_TRUE(shut);
    test::TempDir dir;
    const struct {
        const char* name;
        const image::Image* picture;
        EyeState eyes;
        uint8_t summary;
    } photos[] = {{"open eyes", &*astronaut, EyeState::Open, kEyesNoneClosed},
                  {"shut eyes", &*shut, EyeState::Closed, kEyesSomeClosed}};
    for (const auto& ph : photos) {
        SCOPED_TRACE(ph.name);
        for (const uint16_t orientation : {1, 6, 8, 3}) {
            SCOPED_TRACE(orientation);
            const auto path = camera_jpeg(*ph.picture, orientation, dir);
            auto img = image::load_analysis_image(path, image::kAnalysisBound,
                                                  image::OrientationHint{true, orientation});
            ASSERT_TRUE(img) << img.error().text();
            EXPECT_GT(img->width(), img->height());  // the analysis image is upright
            auto a = p->analyze("camera", *img);
            ASSERT_TRUE(a);
            ASSERT_EQ(a->faces.size(), 1u);
            EXPECT_EQ(a->faces[0].left_eye_state, ph.eyes);
            EXPECT_EQ(a->faces[0].right_eye_state, ph.eyes);
            EXPECT_EQ(a->has_closed_eyes, ph.summary);
        }
    }
}

TEST_F(LinuxVision, GivesNoVerdictOnEyesTooSmallToReadWhicheverWayTheFileIsStored) {
    // A footballer looking down at the ball, his face a few dozen pixels wide: the lids are too few
    // pixels apart for a verdict, and a guess would change with the copy.
    auto p = shared_;
    ASSERT_TRUE(p);
    auto footballer = photo(kOpencvData / "messi5.jpg");
    if (!footballer) GTEST_SKIP() << "opencv-doc's messi5.jpg is not installed";
    test::TempDir dir;
    for (const int quality : {80, 85, 92, 98}) {
        for (const uint16_t orientation : {1, 6, 8, 3}) {
            SCOPED_TRACE(testing::Message() << "q" << quality << " orientation " << orientation);
            const auto path = camera_jpeg(*footballer, orientation, dir, quality);
            auto img = image::load_analysis_image(path, image::kAnalysisBound,
                                                  image::OrientationHint{true, orientation});
            ASSERT_TRUE(img) << img.error().text();
            auto a = p->analyze("camera", *img);
            ASSERT_TRUE(a);
            ASSERT_EQ(a->faces.size(), 1u);
            EXPECT_EQ(a->faces[0].left_eye_state, EyeState::Uncertain);
            EXPECT_EQ(a->faces[0].right_eye_state, EyeState::Uncertain);
            EXPECT_EQ(a->has_closed_eyes, kEyesUncertain);
        }
    }
}

// A camera JPEG of the picture, enlarged to a camera's size, at JPEG quality `q`: with `exif` the pixels
// are stored turned clockwise by `stored` and the EXIF orientation turns them back, so that the photo
// loads upright; without, the pixels alone are turned and the photo loads as stored. Returns the photo
// as the analysis loads it.
image::Image camera_photo(const image::Image& upright, VipsAngle stored, bool exif, int q,
                          const test::TempDir& dir) {
    VipsImage* big = nullptr;
    const double longer = std::max(upright.width(), upright.height());
    EXPECT_EQ(vips_resize(upright.get(), &big, 2048.0 / longer, nullptr), 0);
    VipsImage* turned = nullptr;
    EXPECT_EQ(vips_rot(big, &turned, stored, nullptr), 0);
    g_object_unref(big);
    const uint16_t orientation = !exif                       ? 1
                                 : stored == VIPS_ANGLE_D90  ? 8
                                 : stored == VIPS_ANGLE_D180 ? 3
                                 : stored == VIPS_ANGLE_D270 ? 6
                                                             : 1;
    vips_image_set_int(turned, VIPS_META_ORIENTATION, orientation);
    const auto path = dir.file("camera.jpg");
    EXPECT_EQ(vips_jpegsave(turned, path.c_str(), "Q", q, nullptr), 0);
    g_object_unref(turned);
    auto loaded =
        image::load_analysis_image(path, image::kAnalysisBound, image::OrientationHint{true, orientation});
    EXPECT_TRUE(loaded) << loaded.error().text();
    // Read now: the next photo of the test writes the same file.
    auto px = loaded->rgb8();
    EXPECT_TRUE(px);
    auto plain = image::Image::from_pixels(*px);
    EXPECT_TRUE(plain);
    return std::move(plain).value();
}

// Pictures that show no one, as the analysis loads a camera's JPEG of them: the rocket on its pad at
// dusk and a drawn fish each gave a face that the eye and quality rules then read.
TEST_F(LinuxVision, CountsNoFaceInACameraCopyOfAPictureWithoutPeople) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    for (const auto& path : {kSkimageData / "rocket.jpg", kOpencvData / "HappyFish.jpg"}) {
        SCOPED_TRACE(path.filename().string());
        auto picture = photo(path);
        if (!picture) GTEST_SKIP() << path << " is not installed";
        for (const int q : {85, 92}) {
            SCOPED_TRACE(q);
            auto a = p->analyze("camera", camera_photo(*picture, VIPS_ANGLE_D0, false, q, dir));
            ASSERT_TRUE(a) << a.error().text();
            EXPECT_TRUE(a->faces.empty());
            EXPECT_EQ(a->person_count, a->humans.size());
        }
    }
}

struct FacePhoto {
    std::filesystem::path path;
};
const FacePhoto kFacePhotos[] = {{kSkimageData / "astronaut.png"}, {kOpencvData / "messi5.jpg"}};

TEST_F(LinuxVision, SetsASidewaysFaceUprightAtEveryJpegQuality) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    for (const auto& ph : kFacePhotos) {
        SCOPED_TRACE(ph.path.filename().string());
        auto upright = photo(ph.path);
        if (!upright) GTEST_SKIP() << ph.path << " is not installed";
        const struct {
            const char* name;
            VipsAngle stored;
            int32_t turn;
        } cases[] = {{"top to the right", VIPS_ANGLE_D90, 270}, {"top to the left", VIPS_ANGLE_D270, 90}};
        for (const auto& c : cases) {
            for (const int q : {80, 92, 95, 98}) {
                SCOPED_TRACE(std::string(c.name) + " at q" + std::to_string(q));
                EXPECT_EQ(p->detect_orientation(camera_photo(*upright, c.stored, false, q, dir)), c.turn);
            }
        }
    }
}

// The picture turned counter-clockwise by `degrees` about its centre, the corners filled grey: a head
// leaned in a pose.
image::Image leaned(const image::Image& img, double degrees) {
    VipsImage* out = nullptr;
    const double grey[] = {128, 128, 128};
    VipsArrayDouble* background = vips_array_double_new(grey, 3);
    EXPECT_EQ(vips_rotate(img.get(), &out, -degrees, "background", background, nullptr), 0);
    vips_area_unref(VIPS_AREA(background));
    return wrap(out);
}

// A portrait whose head leans in its pose, stored a quarter off, is set right as long as the face mesh
// reads the face clearly upright in one quarter turn; stored upright it is never turned.
TEST_F(LinuxVision, SetsALeaningHeadStoredSidewaysUpright) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    // The cameraman looks down along his camera, his face slanted by itself: leaned 30 degrees more his
    // way, it reads at the edge of upright, and whether it is set right is not held here.
    const struct {
        std::filesystem::path path;
        std::vector<double> leans;
    } portraits[] = {{kSkimageData / "astronaut.png", {-30, -20, 20, 30}},
                     {kSkimageData / "camera.png", {-30, 20}}};
    for (const auto& portrait : portraits) {
        SCOPED_TRACE(portrait.path.filename().string());
        auto upright = photo(portrait.path);
        if (!upright) GTEST_SKIP() << portrait.path << " is not installed";
        for (const double lean : portrait.leans) {
            SCOPED_TRACE(testing::Message() << "leaned " << lean);
            const auto posed = leaned(*upright, lean);
            const int32_t as_is = p->detect_orientation(camera_photo(posed, VIPS_ANGLE_D0, false, 92, dir));
            EXPECT_TRUE(as_is == 0 || as_is == kUprightNoEvidence) << as_is;
            EXPECT_EQ(p->detect_orientation(camera_photo(posed, VIPS_ANGLE_D90, false, 92, dir)), 270);
            EXPECT_EQ(p->detect_orientation(camera_photo(posed, VIPS_ANGLE_D270, false, 92, dir)), 90);
        }
    }
}

// The analysis reads the upright faces on the picture it already searched; the guess that starts from
// them must answer what the guess on its own answers, for faces stored every way round.
TEST_F(LinuxVision, GuessesFromTheAnalysisAsFromThePictureAlone) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    std::vector<std::pair<std::string, image::Image>> pictures;
    for (const auto& path : {kSkimageData / "astronaut.png", kOpencvData / "messi5.jpg"}) {
        if (auto img = photo(path)) pictures.emplace_back(path.filename().string(), std::move(*img));
    }
    if (pictures.empty()) GTEST_SKIP() << "the packages' images are not installed";
    for (const auto& [name, picture] : pictures) {
        for (const auto stored : {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270}) {
            SCOPED_TRACE(name + " stored turned " + std::to_string(90 * static_cast<int>(stored)));
            const auto camera = camera_photo(picture, stored, false, 92, dir);
            auto seen = p->analyze("photo", camera);
            ASSERT_TRUE(seen);
            EXPECT_TRUE(seen->upright_faces.has_value());
            EXPECT_EQ(p->detect_orientation_from(camera, *seen), p->detect_orientation(camera));
        }
    }
    // Upright, the astronaut's face is what settles the guess.
    auto astronaut = photo(kSkimageData / "astronaut.png");
    ASSERT_TRUE(astronaut);
    auto seen = p->analyze("astronaut", *astronaut);
    ASSERT_TRUE(seen);
    EXPECT_GE(seen->upright_faces.value_or(0), 1u);
}

TEST_F(LinuxVision, NeverTurnsAFaceStoredUpsideDownAQuarter) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    std::vector<FacePhoto> faces(std::begin(kFacePhotos), std::end(kFacePhotos));
    // A mandrill's face, upside down, was once given a quarter turn.
    faces.push_back({kOpencvData / "baboon.jpg"});
    for (const auto& ph : faces) {
        SCOPED_TRACE(ph.path.filename().string());
        auto upright = photo(ph.path);
        if (!upright) GTEST_SKIP() << ph.path << " is not installed";
        for (const int q : {80, 92, 95, 98}) {
            SCOPED_TRACE(q);
            const int32_t turn =
                p->detect_orientation(camera_photo(*upright, VIPS_ANGLE_D180, false, q, dir));
            EXPECT_NE(turn, 90);
            EXPECT_NE(turn, 270);
        }
    }
}

// Stars, cells, stones, bricks, grass and text hold no face: whichever way they are stored behind their
// EXIF orientation, they load upright and must never be given a quarter turn.
TEST_F(LinuxVision, NeverTurnsAnUprightPhotoOfTexturesTextOrStars) {
    auto p = shared_;
    ASSERT_TRUE(p);
    test::TempDir dir;
    std::vector<std::pair<std::string, image::Image>> pictures;
    for (const char* file : {"hubble_deep_field.jpg", "cell.png", "gravel.png", "brick.png", "grass.png",
                             "text.png", "page.png"}) {
        if (auto img = photo(kSkimageData / file)) pictures.emplace_back(file, std::move(*img));
    }
    if (pictures.empty()) GTEST_SKIP() << "python3-skimage's images are not installed";
    pictures.emplace_back("a sign", sign("Sports Centre\nCanon"));
    for (const auto& [name, picture] : pictures) {
        for (const auto stored : {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D270}) {
            SCOPED_TRACE(name + " stored turned " + std::to_string(90 * static_cast<int>(stored)));
            const int32_t turn = p->detect_orientation(camera_photo(picture, stored, true, 85, dir));
            EXPECT_TRUE(turn == 0 || turn == kUprightNoEvidence) << turn;
        }
    }
}

}  // namespace
}  // namespace corvane::ai
