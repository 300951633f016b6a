// How the text reading fares on the pages and signs Debian's image packages show, and what it costs on
// the photos that carry no text: each picture made into a 24-megapixel camera JPEG, loaded as the text
// reading job loads it and read. Built on request only (`ninja corvane_text_survey`) and run by hand;
// it is a measurement, not a test.
//
//   corvane_text_survey [--each] [pages.txt]
//
// Pages: the pictures named in `pages.txt` (libs/ai/tests/data/text_survey_pages.txt unless told), whose
// text the file gives; a page named "made:..." is drawn by the survey from its text. Signs: boards with a
// word of English or Ukrainian on opencv-doc's street photo. Photos without text: every other picture of
// the two packages. The character error rate is the edit distance from the read text to the true text,
// in characters, over the true text's length, with every run of spaces and line ends taken as one space;
// a page or sign read as nothing counts every character lost. The CPU seconds are those of the loading
// and the reading, on one thread, the reader's engine started before the first photo.
//
// `--each` prints every photo's figures as well.

#include <vips/vips.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/image/analysis.hpp"
#include "support.hpp"

namespace {

using namespace corvane;

const std::vector<std::filesystem::path> kFolders = {"/usr/lib/python3/dist-packages/skimage/data",
                                                     "/usr/share/doc/opencv-doc/examples/data"};

// Words of the signs: shop fronts, doors and streets in both languages.
const char* const kSignWords[] = {"OPEN",    "ВІДЧИНЕНО", "EXIT",    "ВИХІД", "BAKERY", "АПТЕКА",
                                  "PARKING", "КАВА",      "STATION", "ПОШТА", "CLOSED", "ЗАЧИНЕНО"};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The text with every run of white space as one space, trimmed.
std::u32string normalised(const std::string& text) {
    std::u32string out;
    for (const char32_t c : core::text::decode_utf8(text)) {
        const bool space = c == U' ' || c == U'\n' || c == U'\t' || c == U'\r';
        if (space) {
            if (!out.empty() && out.back() != U' ') out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == U' ')
        out.pop_back();
    return out;
}

size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A 24-megapixel camera JPEG of the picture: in sRGB without alpha, on white, fitted into 6000 x 4000
// (enlarged or reduced), at quality 90. False when libvips cannot write it.
bool camera_jpeg(VipsImage* source, const std::string& path) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(source, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return false;
    VipsImage* flat = nullptr;
    const double white[] = {255, 255, 255};
    const int rc = vips_image_hasalpha(srgb)
                       ? vips_flatten(srgb, &flat, "background", vips_array_double_new(white, 3), nullptr)
                       : vips_copy(srgb, &flat, nullptr);
    g_object_unref(srgb);
    if (rc != 0) return false;
    const double scale = std::min(6000.0 / vips_image_get_width(flat), 4000.0 / vips_image_get_height(flat));
    VipsImage* large = nullptr;
    const int rz = vips_resize(flat, &large, scale, nullptr);
    g_object_unref(flat);
    if (rz != 0) return false;
    VipsImage* framed = nullptr;
    const int re = vips_embed(large, &framed, (6000 - vips_image_get_width(large)) / 2,
                              (4000 - vips_image_get_height(large)) / 2, 6000, 4000, "extend",
                              VIPS_EXTEND_WHITE, nullptr);
    g_object_unref(large);
    if (re != 0) return false;
    const int rs = vips_jpegsave(framed, path.c_str(), "Q", 90, nullptr);
    g_object_unref(framed);
    return rs == 0;
}

// A page of the text set in a book face, dark on white paper.
VipsImage* drawn_page(const std::string& text) {
    VipsImage* mask = nullptr;
    if (vips_text(&mask, text.c_str(), "font", "DejaVu Serif 22", "dpi", 72, nullptr) != 0) return nullptr;
    VipsImage* inverted = nullptr;
    const int ri = vips_invert(mask, &inverted, nullptr);
    g_object_unref(mask);
    if (ri != 0) return nullptr;
    VipsImage* framed = nullptr;
    const int re = vips_embed(inverted, &framed, 30, 30, vips_image_get_width(inverted) + 60,
                              vips_image_get_height(inverted) + 60, "extend", VIPS_EXTEND_WHITE, nullptr);
    g_object_unref(inverted);
    return re == 0 ? framed : nullptr;
}

struct Page {
    std::string name;
    std::string text;
};

std::vector<Page> read_pages(const std::filesystem::path& path) {
    std::vector<Page> pages;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (line.starts_with("= ")) {
            pages.push_back({line.substr(2), {}});
        } else if (!pages.empty()) {
            pages.back().text += (pages.back().text.empty() ? "" : "\n") + line;
        }
    }
    return pages;
}

struct Group {
    int photos = 0;
    int with_text = 0;
    size_t edits = 0;
    size_t characters = 0;
    double cpu = 0;
    double reading = 0;  // of which the reading, the loading aside
};

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 2;
    // CORVANE_LOG=corvane_ai::text_reading=debug shows the lines the detector finds in each photo.
    core::log::init_from_env();
    bool each = false;
    std::filesystem::path pages_file = CORVANE_TEXT_SURVEY_PAGES;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0)
            each = true;
        else
            pages_file = argv[i];
    }
    const auto pages = read_pages(pages_file);
    if (pages.empty()) {
        std::fprintf(stderr, "no pages in %s\n", pages_file.c_str());
        return 2;
    }
    auto made = ai::make_linux_vision_provider();
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().text().c_str());
        return 2;
    }
    const auto& vision = **made;
    test::TempDir dir;
    const auto jpeg = dir.file("photo.jpg");
    std::map<std::string, Group> groups;

    // Loaded and read as the text reading job does; the CPU of both is the photo's cost.
    auto read = [&](const std::string& group, const std::string& name,
                    const std::optional<std::string>& truth) {
        const double start = cpu_seconds();
        auto img = image::load_analysis_image(jpeg, image::kAnalysisBound, image::OrientationHint{});
        if (!img) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), img.error().text().c_str());
            return;
        }
        const double loaded = cpu_seconds();
        const auto text = vision.recognize_text(*img);
        const double cpu = cpu_seconds() - start;
        auto& g = groups[group];
        ++g.photos;
        g.cpu += cpu;
        g.reading += cpu_seconds() - loaded;
        if (text) ++g.with_text;
        std::string line = group + " " + name + " cpu " + std::to_string(cpu);
        if (truth) {
            const auto want = normalised(*truth);
            const auto got = normalised(text.value_or(""));
            const size_t edits = edit_distance(got, want);
            g.edits += edits;
            g.characters += want.size();
            line += " cer " + std::to_string(static_cast<double>(edits) / static_cast<double>(want.size()));
        }
        if (each) {
            std::printf("%s\n", line.c_str());
            if (text && (truth || !text->empty())) std::printf("  read: %s\n", text->c_str());
        }
        std::fflush(stdout);
    };

    // The reader's engine starts on first use: not what a photo costs.
    {
        VipsImage* blank = nullptr;
        if (vips_black(&blank, 600, 400, "bands", 3, nullptr) == 0) {
            if (camera_jpeg(blank, jpeg))
                if (auto img =
                        image::load_analysis_image(jpeg, image::kAnalysisBound, image::OrientationHint{}))
                    (void)vision.recognize_text(*img);
            g_object_unref(blank);
        }
    }

    std::set<std::string> page_files;
    for (const auto& page : pages) {
        VipsImage* source = nullptr;
        if (page.name.starts_with("made:")) {
            source = drawn_page(page.text);
        } else {
            page_files.insert(page.name);
            for (const auto& folder : kFolders) {
                if (source == nullptr && std::filesystem::exists(folder / page.name))
                    source = vips_image_new_from_file((folder / page.name).c_str(), nullptr);
            }
        }
        if (source == nullptr || !camera_jpeg(source, jpeg)) {
            vips_error_clear();
            std::fprintf(stderr, "%s: could not make the page\n", page.name.c_str());
        } else {
            read("pages", page.name, page.text);
        }
        if (source) g_object_unref(source);
    }

    for (const char* word : kSignWords) {
        const auto street = dir.file("street.jpg");
        if (auto why = test::make_sign_photo(street, word)) {
            std::fprintf(stderr, "signs: %s\n", why->c_str());
            break;
        }
        VipsImage* source = vips_image_new_from_file(street.c_str(), nullptr);
        if (source != nullptr && camera_jpeg(source, jpeg)) read("signs", word, std::string(word));
        if (source) g_object_unref(source);
        vips_error_clear();
    }

    std::vector<std::filesystem::path> others;
    for (const auto& folder : kFolders) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.is_regular_file() && page_files.count(e.path().filename().string()) == 0)
                others.push_back(e.path());
    }
    std::sort(others.begin(), others.end());
    for (const auto& file : others) {
        VipsImage* source = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
        if (source == nullptr) {
            vips_error_clear();
            continue;
        }
        const bool big_enough = vips_image_get_width(source) >= 64 && vips_image_get_height(source) >= 64;
        if (big_enough && camera_jpeg(source, jpeg)) read("photos", file.filename().string(), std::nullopt);
        g_object_unref(source);
        vips_error_clear();
    }

    for (const auto& [name, g] : groups) {
        if (g.photos == 0) continue;
        std::printf("%s: %d photos, %d with text kept, cpu %.3f s/photo (reading %.3f)", name.c_str(),
                    g.photos, g.with_text, g.cpu / g.photos, g.reading / g.photos);
        if (g.characters > 0)
            std::printf(", character error rate %.4f (%zu edits in %zu characters)",
                        static_cast<double>(g.edits) / static_cast<double>(g.characters), g.edits,
                        g.characters);
        std::printf("\n");
    }
    made->reset();
    vips_shutdown();
    return 0;
}
