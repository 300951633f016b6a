// The text written in a photo: the lines the text detector finds, each cut out level, scaled to one
// height and read as one line by Tesseract 5 (LSTM engine) once for each language, each word taking
// the alphabet its line and its readings show; or Tesseract's reading of the whole picture as a page
// where that keeps more (a clean document). Only lines that read as words are kept, and of them only
// the words whose letters can make one. A photo in which the detector finds no line has no text, and
// is not read at all. Private to the library.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/image/image.hpp"

namespace corvane::ai {

// A text line counts from this Tesseract line confidence (0..100) on.
inline constexpr float kMinTextLineConfidence = 40.0f;

class TextReader {
  public:
    // `tessdata_dir` empty: Tesseract's own default. `languages` in order of preference ("ukr+eng").
    TextReader(std::string tessdata_dir, std::string languages);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // The photo's text, its lines joined by line ends; none when it holds none that reads as words.
    // Safe to call from several threads at once: each call takes a Tesseract engine of its own.
    std::optional<std::string> read(const image::Image& image) const;

  private:
    class EnginePool;
    std::string tessdata_dir_;
    std::string languages_;
    std::unique_ptr<EnginePool> engines_;
};

}  // namespace corvane::ai
