#include "text_reading.hpp"

#include <algorithm>
#include <mutex>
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

namespace corvane::ai {

namespace {

constexpr std::string_view kTarget = "corvane_ai::text_reading";

// The resolution Tesseract is told for a line cut out of a photo and scaled to at least 48 pixels.
constexpr int kLineResolution = 300;
// The resolution Tesseract is told for the analysis image read as a page: it carries none, and
// without one Tesseract guesses and warns.
constexpr int kPageResolution = 150;

struct ReadLine {
    std::string text;
    float confidence = 0;
    std::vector<text::ReadWord> words;
};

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
            if (word) out.back().words.push_back({word.get(), it->Confidence(tesseract::RIL_WORD)});
        } while (it->Next(tesseract::RIL_WORD));
    }
    api->Clear();
    return out;
}

// A region's crop as Tesseract reads a line best: grey, and letters tall enough for its line
// model, which small text in a photo seldom is.
cv::Mat line_picture(const cv::Mat& crop) {
    cv::Mat grey = grey_of(crop);
    constexpr int kMinLineHeight = 48;
    if (grey.rows < kMinLineHeight) {
        const double f = static_cast<double>(kMinLineHeight) / grey.rows;
        cv::resize(grey, grey, cv::Size(), f, f, cv::INTER_CUBIC);
    }
    return grey;
}

// The line in one script where the reader took a letter for its twin in the other.
void settle_script(ReadLine& line) {
    text::settle_script(line.words);
    line.text.clear();
    for (const auto& w : line.words)
        line.text += (line.text.empty() ? "" : " ") + w.text;
}

// The lines that count, and their weight: confidence times length summed.
std::vector<TextObservation> kept_lines(std::vector<ReadLine>& lines, double& weight) {
    // Tesseract's line confidence runs 0..100; from 40 on a line counts, as 0.4 would. A line
    // must also read as words: what Tesseract makes of a blurred page is letters, not words.
    std::vector<TextObservation> out;
    for (auto& l : lines) {
        if (l.confidence < kMinTextLineConfidence || !text::reads_as_words(l.words)) continue;
        weight += static_cast<double>(l.confidence) * static_cast<double>(l.text.size());
        out.push_back({std::move(l.text), 1.0f});
    }
    return out;
}

}  // namespace

// Tesseract keeps state while it works, so each concurrent call takes an engine of its own from this
// pool and gives it back; at most one per worker exists.
class TextReader::EnginePool {
  public:
    struct Engines {
        std::unique_ptr<tesseract::TessBaseAPI> tesseract;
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
            mine.tesseract = std::move(api);
        }
    }
    auto* api = mine.tesseract.get();
    if (api == nullptr) return std::nullopt;
    // Tesseract parallelises with OpenMP, whose idle threads spin: next to the other workers they
    // would take every core. This thread's parallel regions run on itself alone.
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);
    const cv::Mat picture = view_of(*rgb);
    auto regions = text::find_text_regions(picture);
    // Where the detector finds no line there is no text, and most photos have none: Tesseract's page
    // read, the larger part of the cost, is spent only where there are lines to read. A detector that
    // fails says nothing either way, so the page read still looks.
    if (!regions.ok()) {
        core::log::warn(kTarget, "Text detector failed", {{"error", regions.error().message}});
        regions = std::vector<text::TextRegion>{};
    } else {
        core::log::debug(kTarget, "Text lines found", {{"lines", static_cast<uint64_t>(regions->size())}});
        if (regions->empty()) return std::nullopt;
    }
    // The lines read region by region; regions side by side on one line are read as one line, joined
    // by a space.
    std::vector<ReadLine> lines;
    const text::TextRegion* line_start = nullptr;
    for (const auto& region : *regions) {
        auto read = recognize(api, line_picture(text::level_crop(picture, region)),
                              tesseract::PSM_SINGLE_LINE, kLineResolution);
        for (auto& line : read) {
            if (line.text.empty()) continue;
            if (line_start != nullptr && text::same_line(*line_start, region)) {
                auto& joined = lines.back();
                joined.text += ' ' + line.text;
                joined.confidence = std::min(joined.confidence, line.confidence);
                joined.words.insert(joined.words.end(), line.words.begin(), line.words.end());
            } else {
                lines.push_back(std::move(line));
                line_start = &region;
            }
        }
    }
    // Tesseract's own reading of the whole picture as a page.
    auto page = recognize(api, picture, tesseract::PSM_AUTO, kPageResolution);
    for (auto* read : {&lines, &page}) {
        for (auto& line : *read)
            settle_script(line);
    }
    double by_regions = 0;
    double by_page = 0;
    auto from_regions = kept_lines(lines, by_regions);
    auto from_page = kept_lines(page, by_page);
    // The regions read signs in scenes that the page read misses; where the page read keeps more
    // text read with more confidence (a clean document), it is the better reading.
    auto chosen = by_page > by_regions ? std::move(from_page) : std::move(from_regions);
    return join_text_lines(chosen, 0.4f);
}

}  // namespace corvane::ai
