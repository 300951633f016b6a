#include "corvane/core/exif.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::exif {

// Reads a file through one 8 KiB window, so the scattered small reads of a directory walk cost a
// few system calls, and never more than the file holds; or reads bytes already in memory.
class Tiff::Reader {
  public:
    static std::unique_ptr<Reader> of_file(file_ops::UniqueFd file) {
        if (!file) return nullptr;
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return nullptr;
        auto reader = std::unique_ptr<Reader>(new Reader(static_cast<uint64_t>(st.st_size)));
        reader->file_ = std::move(file);
        reader->buffer_ = std::move(spare());
        // Read into before use.
        if (!reader->buffer_) reader->buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kWindow);
        return reader;
    }
    static std::unique_ptr<Reader> of_bytes(std::span<const uint8_t> bytes) {
        auto reader = std::unique_ptr<Reader>(new Reader(bytes.size()));
        reader->bytes_ = bytes;
        return reader;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (buffer_ && !spare()) spare() = std::move(buffer_);
    }

    uint64_t size() const { return size_; }
    int fd() const { return file_.get(); }

    bool read(uint64_t position, void* out, size_t count) {
        if (position > size_ || count > size_ - position) return false;
        if (!file_) {
            std::memcpy(out, bytes_.data() + position, count);
            return true;
        }
        if (count > kWindow) return read_direct(position, out, count);
        if (position < window_start_ || position + count > window_start_ + window_length_) {
            if (!fill(position)) return false;
            if (position + count > window_start_ + window_length_) return false;
        }
        std::memcpy(out, buffer_.get() + (position - window_start_), count);
        return true;
    }

  private:
    static constexpr size_t kWindow = 8 * 1024;

    explicit Reader(uint64_t size) : size_(size) {}

    // The window the thread's last reader left, for its next: a finish reads the segments of
    // hundreds of files on threads that share one malloc arena, and a window taken and given
    // back for each waited on its lock.
    static std::unique_ptr<unsigned char[]>& spare() {
        thread_local std::unique_ptr<unsigned char[]> kept;
        return kept;
    }

    bool fill(uint64_t position) {
        window_start_ = position;
        window_length_ = 0;
        while (window_length_ < kWindow) {
            const ssize_t n = ::pread(file_.get(), buffer_.get() + window_length_, kWindow - window_length_,
                                      static_cast<off_t>(position + window_length_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            window_length_ += static_cast<size_t>(n);
        }
        return true;
    }

    bool read_direct(uint64_t position, void* out, size_t count) {
        auto* bytes = static_cast<unsigned char*>(out);
        size_t done = 0;
        while (done < count) {
            const ssize_t n =
                ::pread(file_.get(), bytes + done, count - done, static_cast<off_t>(position + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    file_ops::UniqueFd file_;
    std::span<const uint8_t> bytes_;  // read when there is no file
    uint64_t size_;
    uint64_t window_start_ = 0;
    size_t window_length_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
};

namespace {

constexpr uint16_t kMaxEntries = 1000;
constexpr uint32_t kMaxAscii = 256;

enum Tag : uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kMake = 271,
    kModel = 272,
    kOrientation = 274,
    kExifPointer = 34665,
    kExposureTime = 33434,
    kFNumber = 33437,
    kIsoSpeedRatings = 34855,
    kDateTimeOriginal = 36867,
    kOffsetTimeOriginal = 36881,
    kFocalLength = 37386,
    kSubSecTimeOriginal = 37521,
    kPixelXDimension = 40962,
    kPixelYDimension = 40963,
    kLensModel = 42036,
};

uint16_t get16(const unsigned char* b, bool le) {
    return le ? static_cast<uint16_t>(b[0] | b[1] << 8) : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t get32(const unsigned char* b, bool le) {
    return le ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
              : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The payload of a JPEG's first APP1 segment whose payload begins with `id`, before the image
// data: the file position just past the identifier and where the segment ends.
struct Located {
    uint64_t base;
    uint64_t end;
};

constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmpId{"http://ns.adobe.com/xmp/extension/\0", 35};
// After the extended identifier: the GUID's 32 characters, the whole text's length and the
// chunk's offset in it (big-endian LONGs).
constexpr size_t kGuidSize = 32;
constexpr size_t kChunkHeader = kGuidSize + 8;

// One segment of a JPEG before its image data.
struct Segment {
    uint8_t code;
    uint16_t length;   // as declared, with its own two bytes
    uint64_t payload;  // file position of the first byte after the length
    uint64_t end;      // where the payload ends; a segment cut short by the end of the file ends there
};

enum class Step { Next, Stop };
enum class WalkEnd {
    Stopped,    // the visitor stopped it
    ImageData,  // it reached the image data or the end of the image
    Broken,     // no JPEG, a byte where a marker belongs, a segment running past the file, a read failure
};

// Hands each segment before the image data to `visit` until it stops the walk. Each step moves on
// by at least one byte, so the walk ends at the end of the file.
template <class Visit>
WalkEnd walk_segments(Tiff::Reader& reader, Visit&& visit) {
    unsigned char magic[2];
    if (!reader.read(0, magic, 2) || magic[0] != 0xFF || magic[1] != 0xD8) return WalkEnd::Broken;
    uint64_t position = 2;
    for (;;) {
        unsigned char marker[2];
        if (!reader.read(position, marker, 2) || marker[0] != 0xFF) return WalkEnd::Broken;
        const uint8_t code = marker[1];
        // Any marker may be preceded by fill bytes.
        if (code == 0xFF) {
            position += 1;
            continue;
        }
        // Markers that stand alone, without a length.
        if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {
            position += 2;
            continue;
        }
        if (code == 0xDA || code == 0xD9) return WalkEnd::ImageData;
        if (code == 0x00) return WalkEnd::Broken;
        unsigned char length_bytes[2];
        if (!reader.read(position + 2, length_bytes, 2)) return WalkEnd::Broken;
        const uint16_t length = get16(length_bytes, false);
        if (length < 2) return WalkEnd::Broken;
        const uint64_t payload = position + 4;
        const Segment segment{code, length, payload, std::min<uint64_t>(payload + length - 2, reader.size())};
        if (visit(segment) == Step::Stop) return WalkEnd::Stopped;
        position = payload + length - 2;
    }
}

std::optional<Located> find_app1(Tiff::Reader& reader, std::string_view id) {
    std::optional<Located> found;
    walk_segments(reader, [&](const Segment& s) {
        // An APP1 too short for the identifier, or with another one, is passed over.
        if (s.code != 0xE1 || s.length < 2 + id.size()) return Step::Next;
        char stored[40];
        if (!reader.read(s.payload, stored, id.size())) return Step::Stop;
        if (std::string_view(stored, id.size()) != id) return Step::Next;
        found = Located{s.payload + id.size(), s.end};
        return Step::Stop;
    });
    return found;
}

// The TIFF header's file position and the end of the structure: the start of the file for TIFF,
// the payload of the first APP1 segment that begins with "Exif\0\0" for JPEG.
std::optional<Located> locate_tiff(Tiff::Reader& reader) {
    unsigned char magic[2];
    if (!reader.read(0, magic, 2)) return std::nullopt;
    if ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')) {
        return Located{0, reader.size()};
    }
    return find_app1(reader, kExifId);
}

std::optional<XmpPacket> first_xmp(Tiff::Reader& reader) {
    const auto located = find_app1(reader, kXmpId);
    if (!located || located->end < located->base) return std::nullopt;
    XmpPacket packet{located->base, std::string(located->end - located->base, '\0')};
    if (!reader.read(packet.position, packet.text.data(), packet.text.size())) return std::nullopt;
    return packet;
}

std::optional<JpegXmp> every_xmp(Tiff::Reader& reader) {
    unsigned char magic[2];
    if (!reader.read(0, magic, 2) || magic[0] != 0xFF || magic[1] != 0xD8) return std::nullopt;

    struct Chunk {
        uint32_t whole;   // the length of the text it is part of
        uint32_t offset;  // where it stands in that text
        uint64_t position;
        uint64_t size;
    };
    JpegXmp out;
    std::vector<std::vector<Chunk>> chunks;  // beside out.extended, one list for each GUID
    bool readable = true;
    const auto end = walk_segments(reader, [&](const Segment& s) {
        if (s.code != 0xE1) return Step::Next;
        char stored[kExtendedXmpId.size()];
        const size_t stored_size = std::min<uint64_t>(s.end - s.payload, sizeof stored);
        if (!reader.read(s.payload, stored, stored_size)) {
            readable = false;
            return Step::Stop;
        }
        const std::string_view id(stored, stored_size);
        if (id.starts_with(kXmpId)) {
            XmpPacket packet{s.payload + kXmpId.size(), std::string(s.end - s.payload - kXmpId.size(), '\0')};
            if (!reader.read(packet.position, packet.text.data(), packet.text.size())) {
                readable = false;
                return Step::Stop;
            }
            out.packets.push_back(std::move(packet));
            return Step::Next;
        }
        if (!id.starts_with(kExtendedXmpId)) return Step::Next;
        const uint64_t header = s.payload + kExtendedXmpId.size();
        unsigned char b[kChunkHeader];
        if (s.end - header < kChunkHeader || !reader.read(header, b, kChunkHeader)) {
            readable = false;
            return Step::Stop;
        }
        std::string guid(reinterpret_cast<const char*>(b), kGuidSize);
        const Chunk chunk{get32(b + kGuidSize, false), get32(b + kGuidSize + 4, false), header + kChunkHeader,
                          s.end - header - kChunkHeader};
        const auto known = std::find_if(out.extended.begin(), out.extended.end(),
                                        [&](const ExtendedXmp& e) { return e.guid == guid; });
        if (known == out.extended.end()) {
            out.extended.push_back(ExtendedXmp{std::move(guid), std::nullopt});
            chunks.push_back({chunk});
        } else {
            chunks[static_cast<size_t>(known - out.extended.begin())].push_back(chunk);
        }
        return Step::Next;
    });
    out.complete = readable && end == WalkEnd::ImageData;

    // The chunks, put in the order of their offsets, must tile the text exactly; a gap, an overlap
    // or lengths that disagree leave it unknown. The text is never longer than the chunks the file
    // holds, whatever length they declare.
    for (size_t g = 0; g < chunks.size(); ++g) {
        auto& parts = chunks[g];
        std::stable_sort(parts.begin(), parts.end(),
                         [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
        uint64_t covered = 0;
        bool whole = true;
        for (const auto& part : parts) {
            if (part.whole != parts.front().whole || part.offset != covered) {
                whole = false;
                break;
            }
            covered += part.size;
        }
        if (!whole || covered != parts.front().whole) continue;
        std::string text(covered, '\0');
        for (const auto& part : parts) {
            if (!reader.read(part.position, text.data() + part.offset, part.size)) {
                whole = false;
                break;
            }
        }
        if (whole) {
            out.extended[g].text = std::move(text);
        } else {
            out.complete = false;
        }
    }
    return out;
}

}  // namespace

Tiff::Tiff(std::unique_ptr<Reader> reader, uint64_t base, uint64_t end, bool little_endian, uint32_t ifd0)
    : reader_(std::move(reader)), base_(base), end_(end), little_endian_(little_endian), ifd0_(ifd0) {}
Tiff::~Tiff() = default;
Tiff::Tiff(Tiff&& other) noexcept = default;

std::optional<Tiff> Tiff::open(const std::filesystem::path& path) {
    return over_file(file_ops::open_regular_file(path, O_RDONLY));
}

std::optional<Tiff> Tiff::over_file(file_ops::UniqueFd file) {
    return over(Reader::of_file(std::move(file)));
}

std::optional<Tiff> Tiff::over_bytes(std::span<const uint8_t> bytes) {
    return over(Reader::of_bytes(bytes));
}

std::optional<Tiff> Tiff::over(std::unique_ptr<Reader> reader) {
    if (!reader) return std::nullopt;
    const auto located = locate_tiff(*reader);
    if (!located) return std::nullopt;
    Tiff tiff(std::move(reader), located->base, located->end, false, 0);

    unsigned char order[2];
    if (!tiff.read(0, order, 2)) return std::nullopt;
    if (order[0] == 'I' && order[1] == 'I') {
        tiff.little_endian_ = true;
    } else if (!(order[0] == 'M' && order[1] == 'M')) {
        return std::nullopt;
    }
    if (tiff.u16_at(2) != std::optional<uint16_t>(42)) return std::nullopt;
    const auto ifd0 = tiff.u32_at(4);
    // An IFD0 inside the 8 header bytes would read the header as entries.
    if (!ifd0 || *ifd0 < 8) return std::nullopt;
    tiff.ifd0_ = *ifd0;
    return tiff;
}

bool Tiff::read(uint64_t offset, void* out, size_t size) {
    // Offsets come from the file: compare without forming sums that could wrap.
    if (base_ > end_ || offset > end_ - base_ || size > end_ - base_ - offset) return false;
    return reader_->read(base_ + offset, out, size);
}

std::optional<uint16_t> Tiff::u16_at(uint64_t offset) {
    unsigned char b[2];
    if (!read(offset, b, 2)) return std::nullopt;
    return get16(b, little_endian_);
}

std::optional<uint32_t> Tiff::u32_at(uint64_t offset) {
    unsigned char b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    return get32(b, little_endian_);
}

std::optional<uint32_t> Tiff::uint(uint16_t type, uint64_t value_position) {
    if (type == kShort) {
        const auto v = u16_at(value_position);
        if (!v) return std::nullopt;
        return *v;
    }
    if (type == kLong) return u32_at(value_position);
    return std::nullopt;
}

std::optional<std::string> Tiff::ascii(uint16_t type, uint32_t count, uint64_t value_position) {
    if (type != kAscii || count < 1 || count > kMaxAscii) return std::nullopt;
    uint64_t position = value_position;
    if (count > 4) {
        const auto offset = u32_at(value_position);
        if (!offset) return std::nullopt;
        position = *offset;
    }
    std::string raw(count, '\0');
    if (!read(position, raw.data(), count)) return std::nullopt;
    // The text ends at its first NUL; what follows is padding or left-over bytes, never text.
    raw.resize(std::min(raw.find('\0'), raw.size()));
    auto text = std::string(text::trim(text::sanitize_utf8(raw)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<Rational> Tiff::rational(uint16_t type, uint32_t count, uint64_t value_position) {
    if (type != kRational || count == 0) return std::nullopt;
    const auto offset = u32_at(value_position);
    if (!offset) return std::nullopt;
    const auto numerator = u32_at(*offset);
    const auto denominator = u32_at(uint64_t{*offset} + 4);
    if (!numerator || !denominator || *denominator == 0) return std::nullopt;
    return Rational{*numerator, *denominator};
}

std::optional<uint16_t> Tiff::entry_count(uint64_t directory_offset) {
    const auto count = u16_at(directory_offset);
    if (!count || *count > kMaxEntries) return std::nullopt;
    return count;
}

std::optional<IfdEntry> Tiff::entry(uint64_t directory_offset, uint16_t index) {
    const uint64_t at = directory_offset + 2 + 12 * uint64_t{index};
    unsigned char b[12];
    if (!read(at, b, 12)) return std::nullopt;
    return IfdEntry{get16(b, little_endian_), get16(b + 2, little_endian_), get32(b + 4, little_endian_),
                    at + 8};
}

std::optional<std::vector<IfdEntry>> Tiff::entries(uint64_t directory_offset) {
    const auto count = entry_count(directory_offset);
    if (!count) return std::nullopt;
    std::vector<IfdEntry> out;
    out.reserve(*count);
    for (uint16_t i = 0; i < *count; ++i) {
        auto e = entry(directory_offset, i);
        if (!e) return std::nullopt;
        out.push_back(*e);
    }
    return out;
}

int Tiff::write_u16(uint64_t offset, uint16_t value) {
    const int fd = reader_->fd();
    if (fd < 0) return EBADF;
    if (base_ > end_ || offset > end_ - base_ || 2 > end_ - base_ - offset) return ERANGE;
    unsigned char b[2];
    if (little_endian_) {
        b[0] = static_cast<unsigned char>(value & 0xFF);
        b[1] = static_cast<unsigned char>(value >> 8);
    } else {
        b[0] = static_cast<unsigned char>(value >> 8);
        b[1] = static_cast<unsigned char>(value & 0xFF);
    }
    ssize_t wrote;
    do {
        wrote = ::pwrite(fd, b, 2, static_cast<off_t>(base_ + offset));
    } while (wrote < 0 && errno == EINTR);
    if (wrote != 2) return wrote < 0 ? errno : EIO;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

std::optional<XmpPacket> Tiff::xmp_packet() {
    return first_xmp(*reader_);
}

std::optional<JpegXmp> Tiff::all_xmp() {
    return every_xmp(*reader_);
}

int Tiff::write_in_packet(const XmpPacket& packet, size_t offset, std::string_view bytes) {
    const int fd = reader_->fd();
    if (fd < 0) return EBADF;
    if (offset > packet.text.size() || bytes.size() > packet.text.size() - offset) return ERANGE;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(packet.position + offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return wrote < 0 ? errno : EIO;
        done += static_cast<size_t>(wrote);
    }
    if (::fsync(fd) != 0) return errno;
    return 0;
}

namespace {

std::optional<OrientationEntry> usable_orientation(Tiff& tiff, const IfdEntry& e) {
    if (e.tag != kOrientation || e.count != 1 || (e.type != kShort && e.type != kLong)) return std::nullopt;
    const auto value = tiff.uint(e.type, e.value_position);
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return OrientationEntry{static_cast<uint16_t>(*value), e.type, e.value_position};
}

// The photo is listed with the orientation it is turned by, the one of the first entry; an
// unusable one is listed only as a value outside 1 to 8 (a LONG by its low 16 bits), since a value
// inside would show the photo turned while neither this system nor other readers turn it so.
std::optional<uint16_t> listed_orientation(Tiff& tiff, const IfdEntry& e) {
    if (const auto usable = usable_orientation(tiff, e)) return usable->value;
    if (e.count != 1) return std::nullopt;
    const auto v = tiff.uint(e.type, e.value_position);
    if (!v) return std::nullopt;
    const auto low = static_cast<uint16_t>(*v);
    if (low >= 1 && low <= 8) return std::nullopt;
    return low;
}

}  // namespace

std::optional<OrientationEntry> orientation_entry(Tiff& tiff) {
    const auto count = tiff.entry_count(tiff.ifd0_offset());
    if (!count) return std::nullopt;
    for (uint16_t i = 0; i < *count; ++i) {
        const auto e = tiff.entry(tiff.ifd0_offset(), i);
        if (!e) return std::nullopt;
        // Readers such as exiftool take a tag's first entry and ignore any repeat of it.
        if (e->tag == kOrientation) return usable_orientation(tiff, *e);
    }
    return std::nullopt;
}

std::optional<uint16_t> read_orientation(const std::filesystem::path& path) {
    auto tiff = Tiff::open(path);
    if (!tiff) return std::nullopt;
    const auto e = orientation_entry(*tiff);
    if (!e) return std::nullopt;
    return e->value;
}

std::optional<uint16_t> read_orientation(std::span<const uint8_t> bytes) {
    auto tiff = Tiff::over_bytes(bytes);
    if (!tiff) return std::nullopt;
    const auto e = orientation_entry(*tiff);
    if (!e) return std::nullopt;
    return e->value;
}

std::optional<XmpPacket> jpeg_xmp_packet(const std::filesystem::path& path) {
    auto reader = Tiff::Reader::of_file(file_ops::open_regular_file(path, O_RDONLY));
    if (!reader) return std::nullopt;
    return first_xmp(*reader);
}

std::optional<JpegXmp> jpeg_all_xmp(const std::filesystem::path& path) {
    auto reader = Tiff::Reader::of_file(file_ops::open_regular_file(path, O_RDONLY));
    if (!reader) return std::nullopt;
    return every_xmp(*reader);
}

namespace {

AppError refusal(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

void append16(std::string& out, uint32_t v, bool le) {
    out.push_back(static_cast<char>(le ? v & 0xFF : (v >> 8) & 0xFF));
    out.push_back(static_cast<char>(le ? (v >> 8) & 0xFF : v & 0xFF));
}

void append32(std::string& out, uint32_t v, bool le) {
    for (int i = 0; i < 4; ++i) {
        const int shift = le ? 8 * i : 8 * (3 - i);
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

// The EXIF segment of a JPEG that has none, as exiftool writes it: big-endian, IFD0 holding the
// orientation and the four entries a JPEG's IFD0 must hold (72 pixels an inch, centred chroma).
std::string exif_segment_with(uint16_t value) {
    constexpr uint32_t kXResolution = 282, kYResolution = 283, kResolutionUnit = 296, kYCbCrPositioning = 531;
    constexpr uint32_t kEntries = 5;
    constexpr uint32_t kValues = 8 + 2 + 12 * kEntries + 4;
    std::string tiff = "MM";
    append16(tiff, 42, false);
    append32(tiff, 8, false);
    append16(tiff, kEntries, false);
    const auto entry = [&](uint32_t tag, uint32_t type, uint32_t field, bool in_place) {
        append16(tiff, tag, false);
        append16(tiff, type, false);
        append32(tiff, 1, false);
        if (in_place) {
            append16(tiff, field, false);
            append16(tiff, 0, false);
        } else {
            append32(tiff, field, false);
        }
    };
    entry(kOrientation, kShort, value, true);
    entry(kXResolution, kRational, kValues, false);
    entry(kYResolution, kRational, kValues + 8, false);
    entry(kResolutionUnit, kShort, 2, true);
    entry(kYCbCrPositioning, kShort, 1, true);
    append32(tiff, 0, false);
    for (int i = 0; i < 2; ++i) {
        append32(tiff, 72, false);
        append32(tiff, 1, false);
    }
    std::string out = "\xFF\xE1";
    append16(out, static_cast<uint32_t>(2 + kExifId.size() + tiff.size()), false);
    return out + std::string(kExifId) + tiff;
}

}  // namespace

Result<std::vector<Splice>> orientation_insertion(const std::filesystem::path& path, uint16_t value) {
    auto reader = Tiff::Reader::of_file(file_ops::open_regular_file(path, O_RDONLY));
    if (!reader) return refusal("Cannot read the file to give it an orientation");
    unsigned char magic[2];
    if (!reader->read(0, magic, 2) || magic[0] != 0xFF || magic[1] != 0xD8)
        return refusal("The file is not a JPEG, which alone is given an orientation entry");
    // The new segment goes after the JFIF segments a JPEG opens with, where exiftool puts it.
    uint64_t after_jfif = 2;
    bool opening = true;
    std::optional<Segment> exif_segment;
    const auto end = walk_segments(*reader, [&](const Segment& s) {
        if (opening && s.code == 0xE0) {
            after_jfif = s.payload + s.length - 2;
            return Step::Next;
        }
        opening = false;
        if (s.code != 0xE1 || s.length < 2 + kExifId.size()) return Step::Next;
        char stored[kExifId.size()];
        if (!reader->read(s.payload, stored, sizeof stored)) return Step::Stop;
        if (std::string_view(stored, sizeof stored) != kExifId) return Step::Next;
        exif_segment = s;
        return Step::Stop;
    });
    if (!exif_segment) {
        // Other readers step over what this walk could not read and might find EXIF there.
        if (end != WalkEnd::ImageData)
            return refusal("The file's JPEG segments cannot be read up to its image data");
        return std::vector<Splice>{{after_jfif, 0, exif_segment_with(value)}};
    }
    const Segment seg = *exif_segment;
    if (seg.end != seg.payload + seg.length - 2) return refusal("The file's EXIF segment is cut short");
    reader.reset();
    auto tiff = Tiff::open(path);
    if (!tiff || tiff->position_of(0) != seg.payload + kExifId.size())
        return refusal("The file's EXIF cannot be read");
    const auto entries = tiff->entries(tiff->ifd0_offset());
    if (!entries) return refusal("The file's first EXIF directory cannot be read");
    if (entries->size() + 1 > kMaxEntries) return refusal("The file's first EXIF directory is full");
    for (const auto& e : *entries) {
        if (e.tag == kOrientation) {
            return AppError::make(AppErrorCode::InvalidInput,
                                  "The file's EXIF orientation entry holds no usable orientation");
        }
    }
    const bool le = tiff->little_endian();
    const auto next = tiff->u32_at(tiff->ifd0_offset() + 2 + 12 * uint64_t{entries->size()});
    if (!next) return refusal("The file's first EXIF directory cannot be read");

    std::string directory;
    append16(directory, static_cast<uint32_t>(entries->size() + 1), le);
    bool placed = false;
    const auto put_orientation = [&] {
        append16(directory, kOrientation, le);
        append16(directory, kShort, le);
        append32(directory, 1, le);
        append16(directory, value, le);
        append16(directory, 0, le);
        placed = true;
    };
    for (const auto& e : *entries) {
        if (!placed && e.tag > kOrientation) put_orientation();
        const auto field = tiff->u32_at(e.value_position);
        if (!field) return refusal("The file's first EXIF directory cannot be read");
        // The value field goes over as stored: an offset, or a value in place, in the file's order.
        append16(directory, e.tag, le);
        append16(directory, e.type, le);
        append32(directory, e.count, le);
        append32(directory, *field, le);
    }
    if (!placed) put_orientation();
    append32(directory, *next, le);

    const uint64_t tiff_size = seg.end - tiff->position_of(0);
    // A directory starts on a word boundary.
    const uint64_t pad = tiff_size % 2;
    const uint64_t length = uint64_t{seg.length} + pad + directory.size();
    if (length > 0xFFFF) {
        return refusal("The file's EXIF segment has no room for an orientation entry within its 64 KiB");
    }
    std::string length_bytes;
    append16(length_bytes, static_cast<uint32_t>(length), false);
    std::string offset_bytes;
    append32(offset_bytes, static_cast<uint32_t>(tiff_size + pad), le);
    return std::vector<Splice>{{seg.payload - 2, 2, std::move(length_bytes)},
                               {tiff->position_of(4), 4, std::move(offset_bytes)},
                               {seg.end, 0, std::string(pad, '\0') + directory}};
}

Result<XmpPlace> jpeg_xmp_place(const std::filesystem::path& path) {
    auto reader = Tiff::Reader::of_file(file_ops::open_regular_file(path, O_RDONLY));
    if (!reader) return refusal("Cannot read the file to write its XMP");
    XmpPlace out;
    bool opening = true;  // still among the APP0 and APP1 segments the file opens with
    bool unreadable = false;
    const auto end = walk_segments(*reader, [&](const Segment& s) {
        if (opening && (s.code == 0xE0 || s.code == 0xE1)) {
            out.insert_at = s.end;
        } else {
            opening = false;
        }
        if (s.code != 0xE1) return Step::Next;
        char stored[kExtendedXmpId.size()];
        const size_t stored_size = std::min<uint64_t>(s.end - s.payload, sizeof stored);
        if (!reader->read(s.payload, stored, stored_size)) {
            unreadable = true;
            return Step::Stop;
        }
        const std::string_view id(stored, stored_size);
        if (id.starts_with(kExtendedXmpId)) out.extended = true;
        if (!id.starts_with(kXmpId)) return Step::Next;
        if (++out.packets > 1) return Step::Next;
        XmpPacket packet{s.payload + kXmpId.size(), std::string(s.end - s.payload - kXmpId.size(), '\0')};
        if (!reader->read(packet.position, packet.text.data(), packet.text.size())) {
            unreadable = true;
            return Step::Stop;
        }
        out.length_at = s.payload - 2;
        out.packet = std::move(packet);
        return Step::Next;
    });
    if (unreadable || end != WalkEnd::ImageData)
        return refusal("The file's segments cannot be read up to its image data");
    if (out.insert_at == 0) out.insert_at = 2;
    return out;
}

std::string xmp_segment(std::string_view packet) {
    const size_t length = 2 + kXmpId.size() + packet.size();
    std::string out;
    out += '\xFF';
    out += '\xE1';
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    out += kXmpId;
    out += packet;
    return out;
}

std::string xmp_segment_length(size_t packet_size) {
    const size_t length = 2 + kXmpId.size() + packet_size;
    return std::string{static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

std::optional<CaptureInfo> read_capture_info(const std::filesystem::path& path) {
    auto tiff = Tiff::open(path);
    if (!tiff) return std::nullopt;
    return read_capture_info(*tiff);
}

std::optional<CaptureInfo> read_capture_info(Tiff& opened) {
    Tiff* tiff = &opened;
    const auto ifd0 = tiff->entries(tiff->ifd0_offset());
    if (!ifd0) return std::nullopt;

    CaptureInfo info;
    std::optional<uint32_t> exif_offset;
    bool orientation_seen = false;
    for (const auto& e : *ifd0) {
        switch (e.tag) {
            case kImageWidth:
                info.width = tiff->uint(e.type, e.value_position);
                break;
            case kImageLength:
                info.height = tiff->uint(e.type, e.value_position);
                break;
            case kMake:
                info.make = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kModel:
                info.model = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kOrientation:
                if (!orientation_seen) info.orientation = listed_orientation(*tiff, e);
                orientation_seen = true;
                break;
            case kExifPointer:
                exif_offset = tiff->uint(e.type, e.value_position);
                break;
            default:
                break;
        }
    }

    // Only the Exif directory is followed, and only once, so directories that point at each other
    // (or at themselves) cannot make the walk loop.
    if (!exif_offset) return info;
    const auto exif = tiff->entries(*exif_offset);
    if (!exif) return info;
    std::optional<uint32_t> pixel_x;
    std::optional<uint32_t> pixel_y;
    for (const auto& e : *exif) {
        switch (e.tag) {
            case kExposureTime:
                info.exposure_time = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kFNumber:
                info.f_number = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kIsoSpeedRatings:
                info.iso = tiff->uint(e.type, e.value_position);
                break;
            case kDateTimeOriginal:
                info.date_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kOffsetTimeOriginal:
                info.offset_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kFocalLength:
                info.focal_length = tiff->rational(e.type, e.count, e.value_position);
                break;
            case kSubSecTimeOriginal:
                info.sub_sec_time_original = tiff->ascii(e.type, e.count, e.value_position);
                break;
            case kPixelXDimension:
                pixel_x = tiff->uint(e.type, e.value_position);
                break;
            case kPixelYDimension:
                pixel_y = tiff->uint(e.type, e.value_position);
                break;
            case kLensModel:
                info.lens_model = tiff->ascii(e.type, e.count, e.value_position);
                break;
            default:
                break;
        }
    }
    if (pixel_x && pixel_y) {
        info.width = pixel_x;
        info.height = pixel_y;
    }
    return info;
}

}  // namespace corvane::core::exif
