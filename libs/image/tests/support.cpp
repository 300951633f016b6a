/*
 * Builds the picture and video fixtures of the imaging tests in memory, then breaks them in
 * controlled ways. Drawn pixels pass through libvips to become encoded files, while TIFF, Exif,
 * PNG and RAW headers are written byte by byte. `damaged_file` takes a whole file from
 * `whole_file` and empties, shortens or strips it according to its format. Random fills have fixed
 * seeds, and whole files are kept per extension in static maps without a lock, so fixtures should
 * be requested from one thread at a time.
 */
#include "support.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include <vips/vips.h>
#include <zlib.h>

extern char** environ;

namespace corvane::test {

// Markers are painted after the noise, so they stay plain colour. Quarters are whole-number
// divisions: at 96 x 64, red covers x below 24 and y below 16, green x from 72 and y from 48.
image::Pixels marked_pixels(uint32_t w, uint32_t h, bool noisy) {
    image::Pixels p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 60)};
    if (noisy) {
        std::mt19937 rng(3);
        // Values run from 30 to 89, well under the red level of 150 that `red_corner` asks for.
        // The generator's sequence is fixed by the C++ standard, so a seed gives the same picture
        // on every platform.
        for (auto& b : p.data)
            b = static_cast<uint8_t>(30 + rng() % 60);
    }
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.data[(static_cast<size_t>(y) * w + x) * 3];
            if (x < w / 4 && y < h / 4) {
                px[0] = 230, px[1] = 20, px[2] = 20;
            } else if (x >= w - w / 4 && y >= h - h / 4) {
                px[0] = 20, px[1] = 200, px[2] = 20;
            }
        }
    }
    return p;
}

// Samples one point a tenth of the way in from each corner, inside a marker that spans a quarter.
// At 360 x 480 these are columns 36 and 323 and rows 48 and 431. The wide colour limits leave room
// for lossy encoding. The picture must not be empty, since `width - 1` would wrap.
Corner red_corner(const image::Pixels& r) {
    auto red = [&](uint32_t x, uint32_t y) {
        return r.at(x, y, 0) > 150 && r.at(x, y, 1) < 90 && r.at(x, y, 2) < 90;
    };
    const uint32_t a = r.width / 10, b = r.width - 1 - r.width / 10;
    const uint32_t c = r.height / 10, d = r.height - 1 - r.height / 10;
    if (red(a, c)) return Corner::TopLeft;
    if (red(b, c)) return Corner::TopRight;
    if (red(a, d)) return Corner::BottomLeft;
    if (red(b, d)) return Corner::BottomRight;
    return Corner::None;
}

// The suffix makes libvips choose the saver. A format it cannot write ends in an exception, which
// a test can catch to skip itself.
Bytes encode(const image::Pixels& pixels, const std::string& format) {
    auto image = image::Image::from_pixels(pixels);
    if (!image) throw std::runtime_error(image.error().message);
    void* buffer = nullptr;
    size_t size = 0;
    const std::string suffix = "." + format;
    if (vips_image_write_to_buffer(image->get(), suffix.c_str(), &buffer, &size, nullptr) != 0) {
        // The text is copied before the clear. The libvips error buffer accumulates, so without
        // the clear this message would turn up in a later, unrelated error.
        std::string error = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("cannot encode " + format + ": " + error);
    }
    // libvips allocated the buffer with GLib, so the bytes are copied out first and the buffer is
    // released with `g_free`.
    Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

namespace {
void put16(Bytes& b, uint16_t v, bool be) {
    if (be)
        b.push_back(v >> 8), b.push_back(v & 0xFF);
    else
        b.push_back(v & 0xFF), b.push_back(v >> 8);
}
// The order of the halves has to follow the order of the bytes: 0x00010203 becomes 00 01 02 03 in
// big endian and 03 02 01 00 in little endian.
void put32(Bytes& b, uint32_t v, bool be) {
    if (be)
        put16(b, v >> 16, true), put16(b, v & 0xFFFF, true);
    else
        put16(b, v & 0xFFFF, false), put16(b, v >> 16, false);
}
}  // namespace

// Gives 38 bytes: 8 of header, 2 for the entry count, two entries of 12 and 4 for the next
// directory. `type` and `count` are written as given, even if they do not suit an orientation.
Bytes tiff_header_with_orientation(uint16_t orientation, bool be, uint16_t type, uint32_t count) {
    Bytes t;
    t.push_back(be ? 'M' : 'I');
    t.push_back(be ? 'M' : 'I');
    put16(t, 42, be);
    put32(t, 8, be);
    put16(t, 2, be);  // two entries: ImageWidth, then Orientation
    put16(t, 0x0100, be), put16(t, 3, be), put32(t, 1, be), put16(t, 64, be), put16(t, 0, be);
    put16(t, 0x0112, be), put16(t, type, be), put32(t, count, be);
    // A value shorter than four bytes sits at the start of its field. In big endian, orientation 6
    // is 00 06 00 00 as a SHORT (type 3) but 00 00 00 06 as a LONG (type 4).
    if (type == 4)
        put32(t, orientation, be);
    else
        put16(t, orientation, be), put16(t, 0, be);
    put32(t, 0, be);
    return t;
}

Bytes with_exif_orientation(const Bytes& jpeg, uint16_t orientation, bool big_endian) {
    Bytes tiff = tiff_header_with_orientation(orientation, big_endian);
    Bytes app1 = {0xFF, 0xE1};
    // The segment length counts its own 2 bytes and the 6 of the Exif identifier, but not the FF
    // E1 marker: 2 + 6 + 38 = 46. JPEG lengths are big endian whatever order the TIFF block inside
    // uses.
    const size_t length = 2 + 6 + tiff.size();
    app1.push_back(static_cast<uint8_t>(length >> 8));
    app1.push_back(static_cast<uint8_t>(length & 0xFF));
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    for (char c : std::string("Exif\0\0", 6))
        app1.push_back(static_cast<uint8_t>(c));
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment goes directly behind the two-byte start marker, so `jpeg` must hold at least
    // those two bytes.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

image::Pixels decode_pixels(const Bytes& bytes) {
    auto image = image::decode_bytes(bytes);
    if (!image) throw std::runtime_error(image.error().message);
    auto pixels = image->rgb8();
    if (!pixels) throw std::runtime_error(pixels.error().message);
    return std::move(pixels).value();
}

bool run_tool(const std::vector<std::string>& argv) {
    return run_program(argv).has_value();
}

// The remainder by 255 stops at 254. Without FF no JPEG marker can begin inside the fill, so a
// scan meets only the markers a fixture places on purpose.
Bytes filler(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng() % 0xFF);  // never 0xFF
    return out;
}

}  // namespace corvane::test

namespace corvane::test {

Bytes fake_jpeg_segment(size_t size, uint32_t seed) {
    Bytes out = {0xFF, 0xD8, 0xFF};
    // Three opening and two closing bytes are added, so `size` must be at least 5; a smaller one
    // would wrap to a huge length.
    const Bytes middle = filler(size - 5, seed);
    out.insert(out.end(), middle.begin(), middle.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

namespace {
uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
void put_be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
}  // namespace

Bytes blank_png(uint32_t width, uint32_t height) {
    auto chunk = [](Bytes& out, const char* type, const Bytes& data) {
        put_be32(out, static_cast<uint32_t>(data.size()));
        // The checksum covers the chunk's type and data but not its length, hence the joined body.
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        put_be32(out, crc32(body.data(), body.size()));
    };
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0});  // 1-bit grey
    chunk(out, "IHDR", header);
    // At a width of 20000 a row takes 1 + 2500 = 2501 bytes. Zeros serve both as the filter type
    // "none" and as black pixels.
    const size_t row = 1 + (width + 7) / 8;  // filter byte, then the bits
    const std::vector<uint8_t> raw(row * height, 0);
    // `compressBound` gives the worst case, so the output always has room. `compress2` then puts
    // the real length in `packed_size`, and the buffer is cut to it.
    uLongf packed_size = compressBound(raw.size());
    Bytes packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), raw.size(), 1);
    packed.resize(packed_size);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

const char* damage_name(Damage damage) {
    switch (damage) {
        case Damage::Empty:
            return "empty";
        case Damage::OneByte:
            return "one-byte";
        case Damage::HeaderOnly:
            return "header-only";
        case Damage::CutInHalf:
            return "cut-in-half";
    }
    return "unknown";
}

namespace {

// Shared by the drawn picture and the handwritten TIFF directory, so that both state the same
// size.
constexpr uint32_t kDamagedWidth = 96;
constexpr uint32_t kDamagedHeight = 64;

bool is_raw_extension(const std::string& extension) {
    static const std::vector<std::string> kRaw = {"cr2", "cr3", "nef", "arw", "raf",
                                                  "dng", "rw2", "orf", "pef"};
    return std::find(kRaw.begin(), kRaw.end(), extension) != kRaw.end();
}

bool is_video_extension(const std::string& extension) {
    static const std::vector<std::string> kVideo = {"mp4", "mov", "avi", "m4v", "mkv", "braw"};
    return std::find(kVideo.begin(), kVideo.end(), extension) != kVideo.end();
}

// `header_of` asks about RAW first, so a cr3 gets `raw_header` there and not the walk over its
// boxes.
bool is_iso_media(const std::string& extension) {
    return extension == "heic" || extension == "mp4" || extension == "mov" || extension == "m4v" ||
           extension == "braw" || extension == "cr3";
}

// A TIFF header and IFD0 of a 96 x 64 grey picture whose one strip lies far past the end of the
// file; `magic` is the four bytes a RAW format opens with in place of TIFF's own.
Bytes tiff_without_strip(const std::array<uint8_t, 4>& magic) {
    Bytes t(magic.begin(), magic.end());
    put32(t, 8, false);
    // Type 3 is a 16-bit value padded to four bytes, type 4 a 32-bit one. TIFF wants entries in
    // ascending tag order, so a new one must go in its place.
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    } entries[] = {
        {0x0100, 4, kDamagedWidth},
        {0x0101, 4, kDamagedHeight},
        {0x0102, 3, 8},
        {0x0103, 3, 1},
        {0x0106, 3, 1},
        {0x0111, 4, 1u << 20},
        {0x0115, 3, 1},
        {0x0116, 4, kDamagedHeight},
        {0x0117, 4, kDamagedWidth * kDamagedHeight},
    };
    put16(t, static_cast<uint16_t>(std::size(entries)), false);
    for (const auto& e : entries) {
        put16(t, e.tag, false), put16(t, e.type, false), put32(t, 1, false);
        if (e.type == 3)
            put16(t, static_cast<uint16_t>(e.value), false), put16(t, 0, false);
        else
            put32(t, e.value, false);
    }
    put32(t, 0, false);
    return t;
}

Bytes raw_header(const std::string& extension) {
    if (extension == "cr3") {
        Bytes t;
        // The box size includes its own four bytes: 4 + 20 = 24.
        put_be32(t, 24);
        for (char c : std::string("ftypcrx \0\0\0\1crx isom", 20))
            t.push_back(static_cast<uint8_t>(c));
        return t;
    }
    if (extension == "raf") {
        const std::string magic = "FUJIFILMCCD-RAW 0201FF383501";
        Bytes t(magic.begin(), magic.end());
        t.resize(160, 0);
        return t;
    }
    if (extension == "rw2") return tiff_without_strip({'I', 'I', 'U', 0});
    if (extension == "orf") return tiff_without_strip({'I', 'I', 'R', 'O'});
    return tiff_without_strip({'I', 'I', 42, 0});
}

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing tool or a failed run is remembered as well, so each extension is tried once per
// process.
std::optional<Bytes> video_clip(const std::string& extension) {
    static std::map<std::string, std::optional<Bytes>> made;
    if (auto found = made.find(extension); found != made.end()) return found->second;
    std::optional<Bytes> clip;
    if (tool_exists("ffmpeg")) {
        // The container is named outright because the file extension alone does not always tell
        // ffmpeg which to write, as with braw. An extension absent from this map makes `at` throw.
        const std::map<std::string, std::string> kMuxers = {{"mp4", "mp4"},      {"m4v", "mp4"},
                                                            {"mov", "mov"},      {"braw", "mov"},
                                                            {"mkv", "matroska"}, {"avi", "avi"}};
        TempDir dir;
        const std::string out = dir.file("clip." + extension);
        if (run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", kMuxers.at(extension), "-y", out}))
            clip = read_file(out);
    }
    made[extension] = clip;
    return clip;
}

// The position where the first run of `what` starts, else the size.
size_t find_bytes(const Bytes& bytes, std::string_view what, size_t from = 0) {
    // `from` is capped at the size to keep the start in range. The pattern's characters are
    // compared as unsigned bytes, since where `char` is signed a value such as 0xB6 would be
    // negative and never match.
    const auto at =
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())), bytes.end(),
                    what.begin(), what.end(), [](uint8_t b, char c) { return b == static_cast<uint8_t>(c); });
    return static_cast<size_t>(at - bytes.begin());
}

// The top-level boxes of an ISO media file without its media data.
Bytes without_media_data(const Bytes& file) {
    Bytes out;
    size_t pos = 0;
    while (pos + 8 <= file.size()) {
        uint64_t size =
            static_cast<uint64_t>(file[pos]) << 24 | file[pos + 1] << 16 | file[pos + 2] << 8 | file[pos + 3];
        size_t header = 8;
        // Size 1 announces a 64-bit size behind the type, which makes the header 16 bytes long.
        if (size == 1 && pos + 16 <= file.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = size << 8 | file[pos + 8 + i];
            header = 16;
        }
        // Size 0 means that the box reaches to the end of the file.
        if (size == 0) size = file.size() - pos;
        // A size below the header would stall the walk and one beyond the file would read past it,
        // so either ends the walk with the boxes gathered so far.
        if (size < header || size > file.size() - pos) break;
        const std::string_view type(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        // Boxes of 32 (ftyp), 5000 (mdat) and 900 (moov) bytes leave 932. Offsets inside the kept
        // boxes are not adjusted.
        if (type != "mdat") out.insert(out.end(), file.begin() + pos, file.begin() + pos + size);
        pos += size;
    }
    return out;
}

// Everything before the entropy-coded data: the markers up to and including the start of scan.
Bytes jpeg_header(const Bytes& jpeg) {
    // Starts behind the two-byte start marker. A length counts itself but not its marker, so an
    // Exif segment of length 46 at position 2 leads on to position 50.
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const size_t length = static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        const bool scan = jpeg[pos + 1] == 0xDA;
        pos += 2 + length;
        if (scan) break;
    }
    return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(pos, jpeg.size())));
}

Bytes header_of(const std::string& extension, const Bytes& whole) {
    auto prefix = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + std::min(n, whole.size())); };
    if (is_raw_extension(extension)) return raw_header(extension);
    if (extension == "jpg" || extension == "jpeg") return jpeg_header(whole);
    // The chunk's four length bytes precede its type, so the cut goes in front of them.
    if (extension == "png") return prefix(find_bytes(whole, "IDAT") - 4);
    // Not cut from the whole file, because a TIFF directory may lie behind the pixel data and a
    // prefix could miss it.
    if (extension == "tif" || extension == "tiff") return tiff_without_strip({'I', 'I', 42, 0});
    // RIFF, the frame's chunk header and the frame header that holds the size.
    if (extension == "webp") return prefix(30);
    // The list type follows "LIST" and a four-byte size, so stepping back 8 removes the entire
    // list.
    if (extension == "avi") return prefix(find_bytes(whole, "movi") - 8);
    // These four bytes are the ID of a Matroska cluster, the element that holds the frames.
    if (extension == "mkv") return prefix(find_bytes(whole, "\x1F\x43\xB6\x75"));
    if (is_iso_media(extension)) return without_media_data(whole);
    return prefix(whole.size() / 4);
}

}  // namespace

namespace {

Bytes whole_picture(const std::string& extension) {
    const image::Pixels pixels = marked_pixels(kDamagedWidth, kDamagedHeight, true);
    if (is_raw_extension(extension)) {
        Bytes raw = raw_header(extension);
        const Bytes gap = filler(2000, 31);
        // Noisy enough to be as long as a camera's preview.
        const Bytes preview = encode(marked_pixels(640, 480, true), "jpg");
        // The fill on both sides holds no FF, so the preview's own markers are the only ones
        // around it.
        raw.insert(raw.end(), gap.begin(), gap.end());
        raw.insert(raw.end(), preview.begin(), preview.end());
        raw.insert(raw.end(), gap.begin(), gap.end());
        return raw;
    }
    if (extension == "jpg" || extension == "jpeg") return with_exif_orientation(encode(pixels, "jpg"), 6);
    if (extension == "tif") return encode(pixels, "tiff");
    return encode(pixels, extension);
}

}  // namespace

std::optional<Bytes> whole_file(const std::string& extension) {
    if (is_video_extension(extension)) return video_clip(extension);
    // Made once: every damage is done to the same file.
    static std::map<std::string, Bytes> made;
    auto found = made.find(extension);
    // If encoding throws, nothing is stored and the next call tries again. Callers receive a copy,
    // so changing it leaves the stored file intact.
    if (found == made.end()) found = made.emplace(extension, whole_picture(extension)).first;
    return found->second;
}

// No value means that the fixture could not be made, which differs from `Damage::Empty`, a value
// holding zero bytes. The other cases count on a whole file of at least one byte; half of an odd
// size rounds down, 5001 to 2500.
std::optional<Bytes> damaged_file(const std::string& extension, Damage damage) {
    auto whole = whole_file(extension);
    if (!whole) return std::nullopt;
    switch (damage) {
        case Damage::Empty:
            return Bytes{};
        case Damage::OneByte:
            return Bytes(whole->begin(), whole->begin() + 1);
        case Damage::HeaderOnly:
            return header_of(extension, *whole);
        case Damage::CutInHalf:
            return Bytes(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(whole->size() / 2));
    }
    return std::nullopt;
}

}  // namespace corvane::test
