#include "support.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>

#include <vips/vips.h>
#include <zlib.h>

extern char** environ;

namespace corvane::test {

image::Pixels marked_pixels(uint32_t w, uint32_t h, bool noisy) {
    image::Pixels p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 60)};
    if (noisy) {
        std::mt19937 rng(3);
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

Bytes encode(const image::Pixels& pixels, const std::string& format) {
    auto image = image::Image::from_pixels(pixels);
    if (!image) throw std::runtime_error(image.error().message);
    void* buffer = nullptr;
    size_t size = 0;
    const std::string suffix = "." + format;
    if (vips_image_write_to_buffer(image->get(), suffix.c_str(), &buffer, &size, nullptr) != 0) {
        std::string error = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("cannot encode " + format + ": " + error);
    }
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
void put32(Bytes& b, uint32_t v, bool be) {
    if (be)
        put16(b, v >> 16, true), put16(b, v & 0xFFFF, true);
    else
        put16(b, v & 0xFFFF, false), put16(b, v >> 16, false);
}
}  // namespace

Bytes tiff_header_with_orientation(uint16_t orientation, bool be, uint16_t type, uint32_t count) {
    Bytes t;
    t.push_back(be ? 'M' : 'I');
    t.push_back(be ? 'M' : 'I');
    put16(t, 42, be);
    put32(t, 8, be);
    put16(t, 2, be);  // two entries: ImageWidth, then Orientation
    put16(t, 0x0100, be), put16(t, 3, be), put32(t, 1, be), put16(t, 64, be), put16(t, 0, be);
    put16(t, 0x0112, be), put16(t, type, be), put32(t, count, be);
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
    const size_t length = 2 + 6 + tiff.size();
    app1.push_back(static_cast<uint8_t>(length >> 8));
    app1.push_back(static_cast<uint8_t>(length & 0xFF));
    for (char c : std::string("Exif\0\0", 6))
        app1.push_back(static_cast<uint8_t>(c));
    app1.insert(app1.end(), tiff.begin(), tiff.end());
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
    const size_t row = 1 + (width + 7) / 8;  // filter byte, then the bits
    const std::vector<uint8_t> raw(row * height, 0);
    uLongf packed_size = compressBound(raw.size());
    Bytes packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), raw.size(), 1);
    packed.resize(packed_size);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace corvane::test
