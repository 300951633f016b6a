// How the text reading fares on the pages and signs Debian's image packages show, and what it costs on
// the photos that carry no text: each picture made into a 24-megapixel camera JPEG, loaded as the text
// reading job loads it and read. Built on request only (`ninja corvane_text_survey`) and run by hand;
// it is a measurement, not a test.
//
//   corvane_text_survey [--each] [--keep DIR] [--only SET]... [pages.txt]
//
// Pages: the pictures named in `pages.txt` (libs/ai/tests/data/text_survey_pages.txt unless told), whose
// text the file gives; a page named "made:..." is drawn by the survey from its text. Photos with some
// text: the photos of the packages named in libs/ai/tests/data/text_survey_photos.txt, which gives the
// text they hold (book covers, a board's print, a newspaper's puzzle, a shirt's logo), and a group of
// their own for the stereo calibration photos, behind whose board a whiteboard's handwriting shows. Signs:
// boards with a word of English or Ukrainian on opencv-doc's street photo. Shop signs and name boards: words
// of either language set in the fonts Debian ships (DejaVu), at the letter sizes and slants a photographer
// meets, drawn straight onto real photos of the packages made the size of 12- to 24-megapixel cameras; each
// name board is read once more from a copy 3000 pixels wide ("boards, scaled down"), which must read as
// well. Bilingual boards: a line in each language, in both orders, or both on one line, of words made of
// the letters the two alphabets share. Photos without text: every other picture of the two packages.
//
// The character error rate is the edit distance from the read text to the true text, in characters,
// over the true text's length, with every run of spaces and line ends taken as one space; a page or
// sign read as nothing counts every character lost. "Found" counts the true words that a words search
// finds among the read ones (the same letters, case and Ukrainian spellings folded); "wrong script"
// counts the read words holding a letter of the other alphabet than the sign's, which no search in the
// sign's own alphabet finds. On the bilingual boards, where each line has an alphabet of its own,
// "own alphabet" counts the true words read letter for letter as written (case aside), and "searched"
// the true words whose words search, as the index matches it (a prefix of a read word, both folded),
// finds among the read ones. On the photos with some text a read word that is none of theirs is a
// garbage word, and on the photos without text every read word is one. The CPU
// seconds are those of the loading and the reading, on one thread, the reader's engine started before
// the first photo.
//
// `--each` prints every photo's figures as well; `--keep DIR` leaves the shop signs and name boards it
// made in DIR, to be looked at; `--only SET` (pages, signs, shop signs, name boards, photos; once for
// each) surveys only those sets, "photos" both sets of the packages' other photos, "bilingual boards"
// the boards of both languages.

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
#include <sstream>
#include <string>
#include <vector>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/words.hpp"
#include "corvane/image/analysis.hpp"
#include "support.hpp"

namespace {

using namespace corvane;

const std::vector<std::filesystem::path> kFolders = {"/usr/lib/python3/dist-packages/skimage/data",
                                                     "/usr/share/doc/opencv-doc/examples/data"};

// Words of the signs: shop fronts, doors and streets in both languages.
const char* const kSignWords[] = {"OPEN",    "ВІДЧИНЕНО", "EXIT",    "ВИХІД", "BAKERY", "АПТЕКА",
                                  "PARKING", "КАВА",      "STATION", "ПОШТА", "CLOSED", "ЗАЧИНЕНО"};

// A shop sign or a name board: its lines, each in one language.
struct Board {
    const char* text;
};
const Board kShopSigns[] = {{"OPEN"},    {"ВІДЧИНЕНО"}, {"BAKERY"}, {"ПЕКАРНЯ"}, {"PHARMACY"}, {"АПТЕКА"},
                            {"FLOWERS"}, {"КВІТИ"},     {"HOTEL"},  {"ГОТЕЛЬ"},  {"Coffee"},   {"Кава"},
                            {"Books"},   {"Книги"},     {"EXIT"},   {"ВИХІД"}};
const Board kNameBoards[] = {{"JUST MARRIED\nOlena and Taras"}, {"ВЕСІЛЛЯ\nОлена і Тарас"},
                             {"Welcome\nAnna and Mark"},        {"Ласкаво просимо\nАнна та Марко"},
                             {"RESERVED\nSophia Brown"},        {"ЗАРЕЗЕРВОВАНО\nСофія Коваль"},
                             {"Happy Birthday\nOliver"},        {"З днем народження\nОлег"}};
// Boards of both languages, a line in each or both on one line, in both orders: their words made of
// the letters the two alphabets share, which a reader of the other language reads as its own.
const Board kBilingualBoards[] = {{"ВІДЧИНЕНО\nOPEN DAILY"},
                                  {"OPEN\nВІДЧИНЕНО"},
                                  {"ТАКСІ\nTAXI"},
                                  {"TAXI\nТАКСІ"},
                                  {"TAXI"},
                                  {"КАВА / COFFEE"},
                                  {"HOTEL\nГОТЕЛЬ"},
                                  {"МЕТРО\nMETRO"},
                                  {"EXIT\nВИХІД"},
                                  {"ВХІД\nENTRANCE"},
                                  {"MENU\nМЕНЮ"},
                                  {"COFFEE\nКАВА"},
                                  {"ТАКСІ"},
                                  {"КАВА"},
                                  {"HOTEL / ГОТЕЛЬ"},
                                  {"МЕТРО\nEXIT"}};

// How each board is made, taken in turn: the photo under it, the camera's frame, the face, the height
// of a capital as a share of the frame's height, the slant in degrees and the ink.
const char* const kBoardPhotos[] = {"building.jpg", "home.jpg",   "astronaut.png", "coffee.png",
                                    "fruits.jpg",   "rocket.jpg", "chelsea.png"};
const struct {
    int width;
    int height;
} kCameras[] = {{4000, 3000}, {4752, 3168}, {5472, 3648}, {6000, 4000}};
const char* const kFaces[] = {"DejaVu Sans Bold", "DejaVu Serif", "DejaVu Sans Condensed Bold", "DejaVu Sans",
                              "DejaVu Serif Bold"};
const double kCapShares[] = {0.025, 0.04, 0.018, 0.06, 0.032};
const double kSlants[] = {0, -6, 4, 9, -3, 0};
const double kInks[][3] = {{20, 20, 20}, {170, 20, 25}, {20, 80, 40}, {25, 35, 110}};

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

VipsImage* found_photo(const std::string& name) {
    for (const auto& folder : kFolders) {
        if (std::filesystem::exists(folder / name))
            return vips_image_new_from_file((folder / name).c_str(), nullptr);
    }
    return nullptr;
}

// The `index`th board of a set as a camera JPEG at `path`: the board's text set in white space on a
// white board, its ink laid on by the letters' coverage, turned by its slant and put on the photo,
// which is fitted to the camera's frame (enlarged, as the packages' photos are small). False when a
// step fails or the photo is not installed.
bool board_photo(const Board& board, size_t index, const std::string& path) {
    const auto& camera = kCameras[index % std::size(kCameras)];
    const char* face = kFaces[index % std::size(kFaces)];
    const double cap = kCapShares[index % std::size(kCapShares)] * camera.height;
    const double slant = kSlants[index % std::size(kSlants)];
    const auto& ink = kInks[index % std::size(kInks)];
    VipsImage* photo = found_photo(kBoardPhotos[index % std::size(kBoardPhotos)]);
    if (photo == nullptr) return false;
    std::vector<VipsImage*> held{photo};
    auto done = [&](bool ok) {
        for (auto* image : held)
            g_object_unref(image);
        return ok;
    };
    auto step = [&](int rc, VipsImage*& made) {
        if (rc == 0) held.push_back(made);
        return rc == 0;
    };
    VipsImage* srgb = nullptr;
    VipsImage* flat = nullptr;
    VipsImage* frame = nullptr;
    if (!step(vips_colourspace(photo, &srgb, VIPS_INTERPRETATION_sRGB, nullptr), srgb)) return done(false);
    if (!step(vips_image_hasalpha(srgb) ? vips_extract_band(srgb, &flat, 0, "n", 3, nullptr)
                                        : vips_copy(srgb, &flat, nullptr),
              flat))
        return done(false);
    // The photo fills the frame, cut to its shape about its centre.
    const double fill = std::max(static_cast<double>(camera.width) / vips_image_get_width(flat),
                                 static_cast<double>(camera.height) / vips_image_get_height(flat));
    VipsImage* large = nullptr;
    if (!step(vips_resize(flat, &large, fill, nullptr), large)) return done(false);
    if (!step(vips_crop(large, &frame, (vips_image_get_width(large) - camera.width) / 2,
                        (vips_image_get_height(large) - camera.height) / 2, camera.width, camera.height,
                        nullptr),
              frame))
        return done(false);
    // DejaVu's capitals stand 0.73 of the face's size; Pango sets a size of 100 points at this many
    // pixels to the point.
    const double dpi = cap / 0.73 * 72.0 / 100.0;
    VipsImage* letters = nullptr;
    const std::string font = std::string(face) + " 100";
    if (!step(vips_text(&letters, board.text, "font", font.c_str(), "dpi", static_cast<int>(std::lround(dpi)),
                        "align", VIPS_ALIGN_CENTRE, nullptr),
              letters))
        return done(false);
    const int margin = static_cast<int>(cap);
    VipsImage* padded = nullptr;
    if (!step(vips_embed(letters, &padded, margin, margin, vips_image_get_width(letters) + 2 * margin,
                         vips_image_get_height(letters) + 2 * margin, nullptr),
              padded))
        return done(false);
    // White where there are no letters, the ink where they cover the pixel.
    double scale[3];
    double offset[3];
    for (int c = 0; c < 3; ++c) {
        scale[c] = (ink[c] - 255.0) / 255.0;
        offset[c] = 255.0;
    }
    VipsImage* painted = nullptr;
    VipsImage* board_rgb = nullptr;
    VipsImage* board_rgba = nullptr;
    VipsImage* turned = nullptr;
    VipsImage* laid = nullptr;
    VipsImage* out = nullptr;
    if (!step(vips_linear(padded, &painted, scale, offset, 3, "uchar", TRUE, nullptr), painted) ||
        !step(vips_copy(painted, &board_rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr),
              board_rgb) ||
        !step(vips_bandjoin_const1(board_rgb, &board_rgba, 255.0, nullptr), board_rgba) ||
        !step(vips_rotate(board_rgba, &turned, slant, nullptr), turned))
        return done(false);
    // Boards stand in different places of the frame, never off it.
    const int room_x = std::max(0, camera.width - vips_image_get_width(turned));
    const int room_y = std::max(0, camera.height - vips_image_get_height(turned));
    const double at_x[] = {0.5, 0.3, 0.7, 0.45};
    const double at_y[] = {0.55, 0.4, 0.65, 0.3};
    const int x = static_cast<int>(room_x * at_x[index % std::size(at_x)]);
    const int y = static_cast<int>(room_y * at_y[(index / 2) % std::size(at_y)]);
    if (!step(vips_composite2(frame, turned, &laid, VIPS_BLEND_MODE_OVER, "x", x, "y", y, nullptr), laid) ||
        !step(vips_extract_band(laid, &out, 0, "n", 3, nullptr), out))
        return done(false);
    return done(vips_jpegsave(out, path.c_str(), "Q", 90, nullptr) == 0);
}

// The JPEG at `from` as a copy `width` pixels wide at `to`, as a photographer's export would be.
bool scaled_copy(const std::string& from, const std::string& to, int width) {
    VipsImage* small = nullptr;
    if (vips_thumbnail(from.c_str(), &small, width, nullptr) != 0) return false;
    const int rc = vips_jpegsave(small, to.c_str(), "Q", 90, nullptr);
    g_object_unref(small);
    return rc == 0;
}

enum class Alphabet { None, Latin, Cyrillic };

Alphabet alphabet_of(char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return Alphabet::Latin;
    if (c >= 0x400 && c <= 0x4FF) return Alphabet::Cyrillic;
    return Alphabet::None;
}

// The words of a text as a words search sees them: split at white space, the marks around them cut,
// lower case, folded. Every word of the text, however many: a query's limit on its words is no limit
// on what a photo holds.
std::vector<std::string> search_words_of(const std::string& text) {
    std::vector<std::string> out;
    std::vector<std::u32string> words(1);
    for (const char32_t c : core::text::decode_utf8(text)) {
        if (core::text::is_space(c)) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back().push_back(c);
        }
    }
    for (auto& chars : words) {
        while (!chars.empty() && !core::text::is_alphanumeric(chars.back()))
            chars.pop_back();
        size_t first = 0;
        while (first < chars.size() && !core::text::is_alphanumeric(chars[first]))
            ++first;
        chars.erase(0, first);
        if (!chars.empty())
            out.push_back(core::words::fold(core::text::to_lower(core::text::encode_utf8(chars))));
    }
    return out;
}

// The words of a text as written, lower case, the marks around them cut, nothing folded.
std::vector<std::string> search_words_of_as_written(const std::string& text) {
    std::vector<std::string> out;
    std::vector<std::u32string> words(1);
    for (const char32_t c : core::text::decode_utf8(text)) {
        if (core::text::is_space(c) || c == U'/') {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back().push_back(c);
        }
    }
    for (auto& chars : words) {
        std::erase_if(chars, [](char32_t c) { return !core::text::is_alphanumeric(c); });
        if (!chars.empty()) out.push_back(core::text::to_lower(core::text::encode_utf8(chars)));
    }
    return out;
}

struct Page {
    std::string name;
    std::string text;
    std::string group;  // the "== name" above it, if any
};

// The entries of a pages or photos file. An entry "= a.jpg b.jpg" gives several pictures one text, and
// a line "== name" puts the entries after it in that group.
std::vector<Page> read_pages(const std::filesystem::path& path) {
    std::vector<Page> pages;
    std::ifstream in(path);
    std::string line;
    std::string group;
    size_t entry = 0;  // the first page of the entry being read
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (line.starts_with("== ")) {
            group = line.substr(3);
            entry = pages.size();
        } else if (line.starts_with("= ")) {
            entry = pages.size();
            std::istringstream names(line.substr(2));
            for (std::string name; names >> name;)
                pages.push_back({name, {}, group});
        } else {
            for (size_t i = entry; i < pages.size(); ++i)
                pages[i].text += (pages[i].text.empty() ? "" : "\n") + line;
        }
    }
    return pages;
}

struct Group {
    int photos = 0;
    int with_text = 0;
    size_t edits = 0;
    size_t characters = 0;
    size_t words = 0;  // true words, or read words where there are none
    size_t found = 0;
    size_t wrong_script = 0;
    size_t garbage = 0;       // read words that are none of the photo's
    size_t own_alphabet = 0;  // true words read as written, on the bilingual boards
    size_t searched = 0;      // true words a words search finds, on the bilingual boards
    double cpu = 0;
    double reading = 0;  // of which the reading, the loading aside
};

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 2;
    // CORVANE_LOG=corvane_ai::text_reading=debug shows the lines the detector finds in each photo.
    core::log::init_from_env();
    bool each = false;
    std::optional<std::filesystem::path> keep;
    std::vector<std::string> sets;
    auto only = [&](const std::string& set) {
        return sets.empty() || std::find(sets.begin(), sets.end(), set) != sets.end();
    };
    std::filesystem::path pages_file = CORVANE_TEXT_SURVEY_PAGES;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0)
            each = true;
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
            keep = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            sets.push_back(argv[++i]);
        else
            pages_file = argv[i];
    }
    const auto pages = read_pages(pages_file);
    if (pages.empty()) {
        std::fprintf(stderr, "no pages in %s\n", pages_file.c_str());
        return 2;
    }
    const auto some_text_file =
        std::filesystem::path(CORVANE_TEXT_SURVEY_PAGES).parent_path() / "text_survey_photos.txt";
    // Each photo's group and text.
    std::map<std::string, std::pair<std::string, std::string>> some_text;
    for (auto& photo : read_pages(some_text_file))
        some_text[photo.name] = {"photos with " + (photo.group.empty() ? "some text" : photo.group),
                                 std::move(photo.text)};
    if (some_text.empty()) {
        std::fprintf(stderr, "no photos in %s\n", some_text_file.c_str());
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
    // `whole`: the truth is all the photo says, in order (a page or a sign), rather than the words
    // to be found on it somewhere (a photo with some text).
    auto read = [&](const std::string& group, const std::string& name,
                    const std::optional<std::string>& truth, const std::string& file, bool whole = true,
                    bool bilingual = false) {
        const double start = cpu_seconds();
        auto img = image::load_analysis_image(file, image::kAnalysisBound, image::OrientationHint{});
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
        if (truth && !whole) {
            const auto read_words = search_words_of(text.value_or(""));
            const auto true_words = search_words_of(*truth);
            for (const auto& word : true_words) {
                ++g.words;
                if (std::find(read_words.begin(), read_words.end(), word) != read_words.end()) ++g.found;
            }
            std::string garbage;
            for (const auto& word : read_words) {
                if (std::find(true_words.begin(), true_words.end(), word) != true_words.end()) continue;
                ++g.garbage;
                garbage += " " + word;
            }
            if (!garbage.empty()) line += " garbage:" + garbage;
        } else if (truth) {
            const auto want = normalised(*truth);
            const auto got = normalised(text.value_or(""));
            const size_t edits = edit_distance(got, want);
            g.edits += edits;
            g.characters += want.size();
            line += " cer " + std::to_string(static_cast<double>(edits) / static_cast<double>(want.size()));
            const auto read_words = search_words_of(text.value_or(""));
            for (const auto& word : search_words_of(*truth)) {
                ++g.words;
                if (std::find(read_words.begin(), read_words.end(), word) != read_words.end()) ++g.found;
            }
            if (bilingual) {
                // Each word against the read ones as written, and as the index finds it.
                std::vector<std::string> as_read;
                std::vector<std::string> indexed;
                for (const auto& word : search_words_of_as_written(text.value_or(""))) {
                    as_read.push_back(word);
                    indexed.push_back(core::words::fold(word));
                }
                std::string missed;
                for (const auto& word : search_words_of_as_written(*truth)) {
                    const bool own = std::find(as_read.begin(), as_read.end(), word) != as_read.end();
                    const auto term = core::words::query_term(word);
                    const bool searched = std::any_of(indexed.begin(), indexed.end(),
                                                      [&](const auto& w) { return w.starts_with(term); });
                    g.own_alphabet += own ? 1 : 0;
                    g.searched += searched ? 1 : 0;
                    if (!own || !searched)
                        missed += " " + word + (own ? "" : "(alphabet)") + (searched ? "" : "(search)");
                }
                if (!missed.empty()) line += " missed:" + missed;
            }
            // The alphabet of a sign is that of its first letter: each is written in one.
            Alphabet own = Alphabet::None;
            for (const char32_t c : want)
                if (own == Alphabet::None) own = alphabet_of(c);
            // As written: the search's fold writes look-alikes in one alphabet.
            for (const auto& word :
                 bilingual ? std::vector<std::string>{} : search_words_of_as_written(text.value_or(""))) {
                bool other = false;
                for (const char32_t c : core::text::decode_utf8(word))
                    other = other || (alphabet_of(c) != Alphabet::None && alphabet_of(c) != own);
                if (other) ++g.wrong_script;
            }
        } else if (text) {
            g.garbage += search_words_of(*text).size();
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

    // The pages are no photos without text, whether they are surveyed or not.
    std::set<std::string> page_files;
    for (const auto& page : pages)
        page_files.insert(page.name);
    for (const auto& page : only("pages") ? pages : std::vector<Page>{}) {
        VipsImage* source = nullptr;
        if (page.name.starts_with("made:")) {
            source = drawn_page(page.text);
        } else {
            for (const auto& folder : kFolders) {
                if (source == nullptr && std::filesystem::exists(folder / page.name))
                    source = vips_image_new_from_file((folder / page.name).c_str(), nullptr);
            }
        }
        if (source == nullptr || !camera_jpeg(source, jpeg)) {
            vips_error_clear();
            std::fprintf(stderr, "%s: could not make the page\n", page.name.c_str());
        } else {
            read("pages", page.name, page.text, jpeg);
        }
        if (source) g_object_unref(source);
    }

    for (const char* word : kSignWords) {
        if (!only("signs")) break;
        const auto street = dir.file("street.jpg");
        if (auto why = test::make_sign_photo(street, word)) {
            std::fprintf(stderr, "signs: %s\n", why->c_str());
            break;
        }
        VipsImage* source = vips_image_new_from_file(street.c_str(), nullptr);
        if (source != nullptr && camera_jpeg(source, jpeg)) read("signs", word, std::string(word), jpeg);
        if (source) g_object_unref(source);
        vips_error_clear();
    }

    const auto small = dir.file("small.jpg");
    auto kept = [&](const std::string& file, size_t index) {
        std::error_code ec;
        if (keep)
            std::filesystem::copy_file(file, *keep / ("board-" + std::to_string(index) + ".jpg"),
                                       std::filesystem::copy_options::overwrite_existing, ec);
    };
    for (size_t i = 0; i < std::size(kShopSigns) && only("shop signs"); ++i) {
        if (board_photo(kShopSigns[i], i, jpeg)) {
            kept(jpeg, i);
            read("shop signs", kShopSigns[i].text, std::string(kShopSigns[i].text), jpeg);
        } else {
            std::fprintf(stderr, "shop signs: could not make %s\n", kShopSigns[i].text);
        }
        vips_error_clear();
    }
    for (size_t i = 0; i < std::size(kNameBoards) && only("name boards"); ++i) {
        // Another turn of the ways of making boards than the shop signs took.
        const size_t how = i + 3;
        std::string name = kNameBoards[i].text;
        std::replace(name.begin(), name.end(), '\n', '/');
        if (!board_photo(kNameBoards[i], how, jpeg)) {
            std::fprintf(stderr, "name boards: could not make %s\n", name.c_str());
            vips_error_clear();
            continue;
        }
        kept(jpeg, std::size(kShopSigns) + i);
        read("name boards", name, std::string(kNameBoards[i].text), jpeg);
        if (scaled_copy(jpeg, small, 3000))
            read("name boards, scaled down", name, std::string(kNameBoards[i].text), small);
        vips_error_clear();
    }

    for (size_t i = 0; i < std::size(kBilingualBoards) && only("bilingual boards"); ++i) {
        // The ways of making boards turn on from where the name boards left them.
        const size_t how = i + 5;
        std::string name = kBilingualBoards[i].text;
        std::replace(name.begin(), name.end(), '\n', '/');
        if (!board_photo(kBilingualBoards[i], how, jpeg)) {
            std::fprintf(stderr, "bilingual boards: could not make %s\n", name.c_str());
            vips_error_clear();
            continue;
        }
        kept(jpeg, std::size(kShopSigns) + std::size(kNameBoards) + i);
        read("bilingual boards", name, std::string(kBilingualBoards[i].text), jpeg, true, true);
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
    for (const auto& file : only("photos") ? others : std::vector<std::filesystem::path>{}) {
        VipsImage* source = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
        if (source == nullptr) {
            vips_error_clear();
            continue;
        }
        const bool big_enough = vips_image_get_width(source) >= 64 && vips_image_get_height(source) >= 64;
        const auto name = file.filename().string();
        if (big_enough && camera_jpeg(source, jpeg)) {
            if (const auto holds = some_text.find(name); holds != some_text.end())
                read(holds->second.first, name, holds->second.second, jpeg, false);
            else
                read("photos", name, std::nullopt, jpeg);
        }
        g_object_unref(source);
        vips_error_clear();
    }

    for (const auto& [name, g] : groups) {
        if (g.photos == 0) continue;
        std::printf("%s: %d photos, %d with text kept, cpu %.3f s/photo (reading %.3f)", name.c_str(),
                    g.photos, g.with_text, g.cpu / g.photos, g.reading / g.photos);
        if (g.characters == 0 && g.words > 0)
            std::printf(", %zu of %zu words found, %zu garbage words", g.found, g.words, g.garbage);
        else if (g.characters > 0)
            std::printf(
                ", character error rate %.4f (%zu edits in %zu characters), %zu of %zu words found, "
                "%zu in the wrong script",
                static_cast<double>(g.edits) / static_cast<double>(g.characters), g.edits, g.characters,
                g.found, g.words, g.wrong_script);
        else
            std::printf(", %zu garbage words", g.garbage);
        if (name == "bilingual boards")
            std::printf(", %zu of %zu words in their own alphabet, %zu found by a words search",
                        g.own_alphabet, g.words, g.searched);
        std::printf("\n");
    }
    if (only("photos")) {
        int photos = 0;
        size_t garbage = 0;
        for (const auto& [name, g] : groups) {
            if (!name.starts_with("photos")) continue;
            photos += g.photos;
            garbage += g.garbage;
        }
        std::printf("garbage words on the %d photos: %zu\n", photos, garbage);
    }
    made->reset();
    vips_shutdown();
    return 0;
}
