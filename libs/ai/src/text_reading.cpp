#include "text_reading.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "corvane/ai/vision_rules.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "cv_pixels.hpp"
#include "text_regions.hpp"
#include "text_words.hpp"
#include "word_lists.hpp"

namespace corvane::ai {

namespace {

constexpr std::string_view kTarget = "corvane_ai::text_reading";

// The resolution Tesseract is told for a line cut out of a photo and scaled to its reading height.
constexpr int kLineResolution = 300;
// Every line is read at one height, with a margin around it: cut out of the picture as it was
// handed over and scaled, so that what a line reads as depends neither on the camera's size nor on
// how the picture was made smaller.
constexpr int kLineHeight = 64;
constexpr int kLineMargin = 12;
// A line lower than this on the overview is small print (a newspaper's, a label's): its strokes are
// a pixel or two wide there, and scaled up they are soft. Read as larger lines are, with Sauvola's
// threshold and a margin carried on from its edges, it loses letters ("blogs" read "biogs", "funnies"
// "furwies"). Small print is read at a height of its own, with one threshold for the line and a
// margin of the line's median grey, its ground. On the survey's photos with some text that finds 64
// of their 109 words instead of 48, leaves signs and boards as they read, and reads pages a little
// better. With the margin carried on from the edges it found 56; with none, pages read the "l" that
// ends a word as "!" or "]". The bound lies between the small print of a camera's photo of a
// newspaper page (27 pixels) and a crisp sign's line (32 pixels), which as small print read "Welcome"
// as "Меісоте". Light letters on a dark ground are no small print: the small titles of book covers
// read that way lost "BASIC" and "AND".
constexpr float kSmallPrint = 30;
constexpr int kSmallPrintHeight = 56;
// The text detector and the page read see the photo bounded to this, the size they are tuned for.
constexpr int kOverviewBound = 1024;
// The resolution Tesseract is told for the analysis image read as a page: it carries none, and
// without one Tesseract guesses and warns.
constexpr int kPageResolution = 150;

struct ReadLine {
    std::string text;
    float confidence = 0;
    std::vector<text::ReadWord> words;
};

// The words as a line's text, a space between each two.
std::string text_of_words(const std::vector<text::ReadWord>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w.text;
    return out;
}

// The words with their confidences, for the debug log.
std::string said(const std::vector<text::ReadWord>& words) {
    std::string out;
    for (const auto& w : words)
        out += w.text + " (" + std::to_string(static_cast<int>(w.confidence)) + ") ";
    return out;
}

// The lines Tesseract reads in a picture of 1, 3 or 4 channels, each with its words.
std::vector<ReadLine> recognize(tesseract::TessBaseAPI* api, const cv::Mat& picture,
                                tesseract::PageSegMode mode, int resolution) {
    std::vector<ReadLine> out;
    api->SetPageSegMode(mode);
    api->SetImage(picture.data, picture.cols, picture.rows, picture.channels(),
                  static_cast<int>(picture.step));
    // The analysis image carries no resolution; without one Tesseract guesses and warns.
    api->SetSourceResolution(resolution);
    if (api->Recognize(nullptr) != 0) {
        api->Clear();
        return out;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
        do {
            if (out.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                out.push_back({line ? std::string(core::text::trim(line.get())) : std::string(),
                               it->Confidence(tesseract::RIL_TEXTLINE),
                               {}});
            }
            std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
            int left = 0;
            int top = 0;
            int right = 0;
            int bottom = 0;
            it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
            if (word)
                out.back().words.push_back({word.get(), it->Confidence(tesseract::RIL_WORD), left, right});
        } while (it->Next(tesseract::RIL_WORD));
    }
    api->Clear();
    return out;
}

// The ground along one edge of a line's picture: at each pixel the median of the edge around it, a
// line's height wide, which letters touching the edge do not sway.
std::vector<uint8_t> ground_along(const std::vector<uint8_t>& edge) {
    const int reach = kLineHeight / 2;
    const int n = static_cast<int>(edge.size());
    std::vector<uint8_t> out(edge.size());
    std::vector<uint8_t> window;
    for (int i = 0; i < n; ++i) {
        window.assign(edge.begin() + std::max(0, i - reach), edge.begin() + std::min(n, i + reach + 1));
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2),
                         window.end());
        out[static_cast<size_t>(i)] = window[window.size() / 2];
    }
    return out;
}

// Whether a line's letters are lighter than its ground (white on a dark cover or sign): the ground is
// most of a line's pixels, and the letters are the tail of them that lies farther from it.
bool light_on_dark(const cv::Mat& grey) {
    std::array<int, 256> counts{};
    for (int y = 0; y < grey.rows; ++y) {
        const auto* row = grey.ptr<uint8_t>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++counts[row[x]];
    }
    const auto total = static_cast<int64_t>(grey.rows) * grey.cols;
    auto at = [&](double share) {
        int64_t seen = 0;
        for (int v = 0; v < 256; ++v) {
            seen += counts[static_cast<size_t>(v)];
            if (static_cast<double>(seen) > share * static_cast<double>(total)) return v;
        }
        return 255;
    };
    const int dark = at(0.05);
    const int ground = at(0.5);
    const int light = at(0.95);
    return light - ground > ground - dark;
}

// A region's crop as Tesseract reads a line best: grey, at the one height its line model reads well,
// with a margin of the line's own ground around it. The detector's region fits a line closely, and a
// letter touching the picture's edge is read as another ("Taras" came out as "laras"); the margin
// carries on the ground of each edge, so that a ground that darkens towards one end (a photographed
// screen) meets it without a step, which would read as a bracket. Light letters on a dark ground (a
// book's cover) are turned dark on light: the line readers' threshold takes the darker side for ink.
// Small print is scaled to its own height and framed in its median grey (`kSmallPrint`);
// `overview_height` is the line's height on the overview.
struct LinePicture {
    cv::Mat picture;
    bool small_print = false;
};

LinePicture line_picture(const cv::Mat& crop, float overview_height) {
    cv::Mat grey = grey_of(crop);
    const bool inverted = light_on_dark(grey);
    if (inverted) cv::bitwise_not(grey, grey);
    const bool small_print = overview_height < kSmallPrint && !inverted;
    const int height = small_print ? kSmallPrintHeight : kLineHeight;
    if (grey.rows != height) {
        const double f = static_cast<double>(height) / grey.rows;
        cv::resize(grey, grey, cv::Size(std::max(1, static_cast<int>(std::lround(grey.cols * f))), height), 0,
                   0, f > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
    }
    if (small_print) {
        std::vector<uint8_t> values(grey.begin<uint8_t>(), grey.end<uint8_t>());
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        cv::Mat framed;
        cv::copyMakeBorder(grey, framed, kLineMargin, kLineMargin, kLineMargin, kLineMargin,
                           cv::BORDER_CONSTANT, cv::Scalar(*middle));
        return {framed, true};
    }
    std::vector<uint8_t> top(grey.ptr<uint8_t>(0), grey.ptr<uint8_t>(0) + grey.cols);
    std::vector<uint8_t> bottom(grey.ptr<uint8_t>(grey.rows - 1),
                                grey.ptr<uint8_t>(grey.rows - 1) + grey.cols);
    std::vector<uint8_t> left(static_cast<size_t>(grey.rows));
    std::vector<uint8_t> right(static_cast<size_t>(grey.rows));
    for (int y = 0; y < grey.rows; ++y) {
        left[static_cast<size_t>(y)] = grey.at<uint8_t>(y, 0);
        right[static_cast<size_t>(y)] = grey.at<uint8_t>(y, grey.cols - 1);
    }
    top = ground_along(top);
    bottom = ground_along(bottom);
    left = ground_along(left);
    right = ground_along(right);
    cv::Mat framed(grey.rows + 2 * kLineMargin, grey.cols + 2 * kLineMargin, CV_8UC1);
    for (int y = 0; y < framed.rows; ++y) {
        const int gy = std::clamp(y - kLineMargin, 0, grey.rows - 1);
        for (int x = 0; x < framed.cols; ++x) {
            const int gx = std::clamp(x - kLineMargin, 0, grey.cols - 1);
            const bool inside_x = x >= kLineMargin && x < kLineMargin + grey.cols;
            const bool inside_y = y >= kLineMargin && y < kLineMargin + grey.rows;
            uint8_t v;
            if (inside_x && inside_y)
                v = grey.at<uint8_t>(gy, gx);
            else if (!inside_y)
                v = y < kLineMargin ? top[static_cast<size_t>(gx)] : bottom[static_cast<size_t>(gx)];
            else
                v = x < kLineMargin ? left[static_cast<size_t>(gy)] : right[static_cast<size_t>(gy)];
            framed.at<uint8_t>(y, x) = v;
        }
    }
    return {framed, false};
}

// One line read by the one-language readers, as one line of words each in one alphabet. Tesseract
// given several languages at once reads each word with the language that read the word before it,
// the first one at a line's start, and keeps that reading when it is good enough: alone on a line,
// "OPEN" came out of the Ukrainian model as "ОРЕМ". Each language reads the whole line instead, and
// the line's words choose between the readings. A photo's first line (`first` empty) is read by every
// reader; a line after it first by the reader whose alphabet the line before took (`first`, which
// becomes this line's), and by the others only where that reading does not settle the line, which
// the lines of a page or a board in one language seldom need: a reading settles it only when the
// dictionaries (`lists`) know each word whose letters all have twins, so that a board's line in the
// other language ("OPEN DAILY" under "ВІДЧИНЕНО") is read in its own as well and keeps its alphabet. A line's
// ground often darkens towards one end (a vignette, a shadow); Sauvola's threshold follows it where one
// threshold for the whole line turns the darker end black, but small print is read with one (`kSmallPrint`).
std::vector<ReadLine> read_line(std::span<const std::unique_ptr<tesseract::TessBaseAPI>> readers,
                                const cv::Mat& line, bool small_print, std::optional<size_t>& first,
                                const text::WordLists& lists) {
    std::vector<std::vector<text::ReadWord>> readings;
    std::vector<size_t> read_by;
    float confidence = 0;
    for (size_t turn = 0; turn < readers.size(); ++turn) {
        const size_t r = (first.value_or(0) + turn) % readers.size();
        // Tesseract's methods: 0 is Otsu's single threshold, 2 Sauvola's.
        readers[r]->SetVariable("thresholding_method", small_print ? "0" : "2");
        auto lines = recognize(readers[r].get(), line, tesseract::PSM_SINGLE_LINE, kLineResolution);
        std::vector<text::ReadWord> words;
        for (auto& l : lines) {
            confidence = std::max(confidence, l.confidence);
            words.insert(words.end(), l.words.begin(), l.words.end());
        }
        readings.push_back(std::move(words));
        read_by.push_back(r);
        if (turn == 0 && first && text::settles_its_line(readings.front(), &lists)) break;
    }
    first = read_by[text::line_reading(readings)];
    ReadLine out;
    out.words = text::one_alphabet(readings, &lists);
    out.confidence = confidence;
    out.text = text_of_words(out.words);
    if (core::log::enabled(core::log::Level::Debug, kTarget)) {
        // What each reader made of the line and what it became, to see the alphabets chosen.
        std::vector<core::log::Field> fields;
        for (size_t r = 0; r < readings.size(); ++r)
            fields.push_back({"reading " + std::to_string(r + 1), said(readings[r])});
        fields.push_back({"chosen", out.text});
        core::log::write(core::log::Level::Debug, kTarget, "Line read", std::move(fields));
    }
    if (out.text.empty()) return {};
    return {std::move(out)};
}

// The line in one script where the reader took a letter for its twin in the other.
void settle_script(ReadLine& line, const text::WordLists& lists) {
    text::settle_script(line.words, &lists);
    line.text = text_of_words(line.words);
}

// Whether a read line counts, and if so the line as its words only. Tesseract's line confidence runs
// 0..100; from 40 on a line counts, as 0.4 would. A line must also read as words: what Tesseract
// makes of a blurred page is letters, not words. Of a kept line only its words are kept.
bool keep_words(ReadLine& line) {
    const bool kept = line.confidence >= kMinTextLineConfidence && text::reads_as_words(line.words);
    if (core::log::enabled(core::log::Level::Debug, kTarget)) {
        core::log::debug(kTarget, "Line judged",
                         {{"words", said(line.words)},
                          {"confidence", static_cast<double>(line.confidence)},
                          {"kept", kept}});
    }
    if (!kept) return false;
    line.words = text::words_only(line.words);
    line.text = text_of_words(line.words);
    return !line.text.empty();
}

// Regions read side by side, as one line.
ReadLine joined(const std::vector<ReadLine>& parts) {
    ReadLine out;
    for (const auto& part : parts) {
        out.text += (out.text.empty() ? "" : " ") + part.text;
        out.confidence =
            &part == &parts.front() ? part.confidence : std::min(out.confidence, part.confidence);
        out.words.insert(out.words.end(), part.words.begin(), part.words.end());
    }
    return out;
}

// The lines as text, and their weight: confidence times length summed.
std::vector<TextObservation> text_of(std::vector<ReadLine>& lines, double& weight) {
    std::vector<TextObservation> out;
    for (auto& l : lines) {
        weight += static_cast<double>(l.confidence) * static_cast<double>(l.text.size());
        out.push_back({std::move(l.text), 1.0f});
    }
    return out;
}

// The picture bounded to `bound` pixels, averaged down.
cv::Mat bounded(const cv::Mat& picture, int bound) {
    const int longest = std::max(picture.cols, picture.rows);
    if (longest <= bound) return picture;
    const double f = static_cast<double>(bound) / longest;
    cv::Mat out;
    cv::resize(picture, out,
               cv::Size(std::max(1, static_cast<int>(std::lround(picture.cols * f))),
                        std::max(1, static_cast<int>(std::lround(picture.rows * f)))),
               0, 0, cv::INTER_AREA);
    return out;
}

}  // namespace

// Tesseract keeps state while it works, so each concurrent call takes an engine of its own from this
// pool and gives it back; at most one per worker exists.
class TextReader::EnginePool {
  public:
    struct Engines {
        // All the languages at once, for the page read.
        std::unique_ptr<tesseract::TessBaseAPI> tesseract;
        // One for each language, in order, for the line reads.
        std::vector<std::unique_ptr<tesseract::TessBaseAPI>> languages;
        bool tesseract_tried = false;
    };

    class Lease {
      public:
        Lease(EnginePool& pool, std::unique_ptr<Engines> engines)
            : pool_(pool), engines_(std::move(engines)) {}
        ~Lease() {
            if (engines_) pool_.give_back(std::move(engines_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Engines& operator*() { return *engines_; }

      private:
        EnginePool& pool_;
        std::unique_ptr<Engines> engines_;
    };

    Lease take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto engines = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(engines));
            }
        }
        return Lease(*this, std::make_unique<Engines>());
    }

  private:
    void give_back(std::unique_ptr<Engines> engines) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(engines));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Engines>> idle_;
};

TextReader::TextReader(std::string tessdata_dir, std::string languages)
    : tessdata_dir_(std::move(tessdata_dir)),
      languages_(std::move(languages)),
      engines_(std::make_unique<EnginePool>()) {}

TextReader::~TextReader() = default;

std::optional<std::string> TextReader::read(const image::Image& image) const {
    auto rgb = image.rgb8();
    if (!rgb.ok() || rgb->width == 0 || rgb->height == 0) return std::nullopt;
    auto engines = engines_->take();
    auto& mine = *engines;
    if (!mine.tesseract_tried) {
        mine.tesseract_tried = true;
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        const char* dir = tessdata_dir_.empty() ? nullptr : tessdata_dir_.c_str();
        if (api->Init(dir, languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
            core::log::warn(kTarget, "Tesseract could not start", {{"languages", languages_}});
        } else {
            // Tesseract prints what it notices on its own (an empty page, a line's statistics) to
            // the program's standard error, where it says nothing to the photographer.
            api->SetVariable("debug_file", "/dev/null");
            mine.tesseract = std::move(api);
            for (size_t start = 0; start < languages_.size();) {
                const size_t end = std::min(languages_.find('+', start), languages_.size());
                const std::string language = languages_.substr(start, end - start);
                start = end + 1;
                if (language.empty()) continue;
                auto one = std::make_unique<tesseract::TessBaseAPI>();
                if (one->Init(dir, language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
                    core::log::warn(kTarget, "Tesseract could not start", {{"languages", language}});
                    mine.languages.clear();
                    break;
                }
                one->SetVariable("debug_file", "/dev/null");
                mine.languages.push_back(std::move(one));
            }
        }
    }
    auto* api = mine.tesseract.get();
    if (api == nullptr || mine.languages.empty()) return std::nullopt;
    // Loaded with the first engine, before any photo is read.
    const auto& lists = text::WordLists::shared();
    // Tesseract parallelises with OpenMP, whose idle threads spin: next to the other workers they
    // would take every core. This thread's parallel regions run on itself alone.
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);
    // The lines are found and the page read on an overview of the picture; each line is cut out of the
    // picture as it came, with all its detail.
    const cv::Mat picture = view_of(*rgb);
    const cv::Mat overview = bounded(picture, kOverviewBound);
    auto regions = text::find_text_regions(overview);
    // Where the detector finds no line there is no text, and most photos have none: Tesseract's page
    // read, the larger part of the cost, is spent only where there are lines to read. A detector that
    // fails says nothing either way, so the page read still looks.
    if (!regions.ok()) {
        core::log::warn(kTarget, "Text detector failed", {{"error", regions.error().message}});
        regions = std::vector<text::TextRegion>{};
    } else {
        core::log::debug(kTarget, "Text lines found", {{"lines", static_cast<uint64_t>(regions->size())}});
        if (regions->empty()) return std::nullopt;
        const float sx = static_cast<float>(picture.cols) / static_cast<float>(overview.cols);
        const float sy = static_cast<float>(picture.rows) / static_cast<float>(overview.rows);
        for (auto& region : *regions) {
            for (auto& p : region.corners)
                p = cv::Point2f(p.x * sx, p.y * sy);
        }
    }
    // The lines read region by region; regions side by side on one line are read as one line, joined
    // by a space.
    std::vector<std::vector<ReadLine>> rows;
    const text::TextRegion* line_start = nullptr;
    std::optional<size_t> first_reader;
    const float to_overview = static_cast<float>(overview.rows) / static_cast<float>(picture.rows);
    for (const auto& region : *regions) {
        const cv::Mat crop = text::level_crop(picture, region);
        const auto line_in = line_picture(crop, static_cast<float>(crop.rows) * to_overview);
        for (auto& line :
             read_line(mine.languages, line_in.picture, line_in.small_print, first_reader, lists)) {
            if (line_start != nullptr && text::same_line(*line_start, region)) {
                rows.back().push_back(std::move(line));
            } else {
                rows.push_back({});
                rows.back().push_back(std::move(line));
                line_start = &region;
            }
        }
    }
    // A line counts as a whole, or else by those of its regions that count alone: a region that reads
    // as no words does not sink the words beside it ("Let UsC" beside "BASIC." on a book cover).
    std::vector<ReadLine> lines;
    for (auto& row : rows) {
        if (auto whole = joined(row); keep_words(whole)) {
            lines.push_back(std::move(whole));
            continue;
        }
        std::erase_if(row, [](ReadLine& part) { return !keep_words(part); });
        if (!row.empty()) lines.push_back(joined(row));
    }
    // Tesseract's own reading of the whole picture as a page.
    auto page = recognize(api, overview, tesseract::PSM_AUTO, kPageResolution);
    for (auto& line : page)
        settle_script(line, lists);
    std::erase_if(page, [](ReadLine& line) { return !keep_words(line); });
    double by_regions = 0;
    double by_page = 0;
    auto from_regions = text_of(lines, by_regions);
    auto from_page = text_of(page, by_page);
    // The regions read signs in scenes that the page read misses; where the page read keeps more
    // text read with more confidence (a clean document), it is the better reading.
    auto chosen = by_page > by_regions ? std::move(from_page) : std::move(from_regions);
    return join_text_lines(chosen, 0.4f);
}

}  // namespace corvane::ai
