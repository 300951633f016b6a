// The capture facts of a photo file, read by a small bounded reader of our own: TIFF-structured
// files (TIFF and the RAW formats built on it) and JPEGs with an APP1 "Exif" segment. Only IFD0
// and the Exif directory are walked, never the image data; anything not understood is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::core::exif {

struct Rational {
    uint32_t numerator = 0;
    uint32_t denominator = 1;  // never 0

    bool operator==(const Rational&) const = default;
};

// Every field is absent unless its tag was read successfully.
struct CaptureInfo {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<uint16_t> orientation;  // as stored, not range-checked
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens_model;
    std::optional<Rational> exposure_time;
    std::optional<Rational> f_number;
    std::optional<Rational> focal_length;
    std::optional<uint32_t> iso;
    std::optional<std::string> date_time_original;
    std::optional<std::string> sub_sec_time_original;
    std::optional<std::string> offset_time_original;

    bool operator==(const CaptureInfo&) const = default;
};

// No value when the file cannot be read, is neither TIFF-structured nor a JPEG with an Exif
// segment, or its TIFF header or IFD0 cannot be read.
std::optional<CaptureInfo> read_capture_info(const std::filesystem::path& path);

enum FieldType : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t value_position = 0;  // of the entry's 4-byte value field, relative to the TIFF header
};

// A TIFF structure inside an open file. Offsets are relative to the TIFF header; every read is
// confined to the structure's extent (the Exif segment of a JPEG, the whole file otherwise), so a
// hostile offset gives no value instead of bytes from elsewhere.
class Tiff {
  public:
    // Locates the TIFF header (at the start, or in a JPEG's Exif segment) and checks it.
    static std::optional<Tiff> open(const std::filesystem::path& path);
    ~Tiff();
    Tiff(Tiff&& other) noexcept;
    Tiff& operator=(Tiff&&) = delete;
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;

    bool little_endian() const { return little_endian_; }
    uint32_t ifd0_offset() const { return ifd0_; }

    std::optional<uint16_t> u16_at(uint64_t offset);
    std::optional<uint32_t> u32_at(uint64_t offset);
    // SHORT or LONG: the first value; other types give no value.
    std::optional<uint32_t> uint(uint16_t type, uint64_t value_position);
    // ASCII of 1 to 256 bytes, NULs and white space stripped at the end, empty text absent.
    std::optional<std::string> ascii(uint16_t type, uint32_t count, uint64_t value_position);
    // RATIONAL with a non-zero count and denominator.
    std::optional<Rational> rational(uint16_t type, uint32_t count, uint64_t value_position);
    // At most 1000 entries; no value when any entry cannot be read.
    std::optional<std::vector<IfdEntry>> entries(uint64_t directory_offset);

    class Reader;  // the buffered file behind the structure

  private:
    Tiff(std::unique_ptr<Reader> reader, uint64_t base, uint64_t end, bool little_endian, uint32_t ifd0);
    bool read(uint64_t offset, void* out, size_t size);

    std::unique_ptr<Reader> reader_;
    uint64_t base_;
    uint64_t end_;  // absolute file position where the TIFF structure ends
    bool little_endian_;
    uint32_t ifd0_;
};

}  // namespace corvane::core::exif
