/*
 * Builds the data the desktop tests work on: scratch folders removed on destruction, a catalogue
 * opened inside one, encoded pictures, and rows for photos and faces. Failures are thrown as
 * runtime_error, so a test stops at the broken fixture instead of going on with missing data.
 * Pixel noise and RAW filler come from generators with fixed seeds, which makes them the same on
 * every run.
 */
#include "support.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <vips/vips.h>

#include "corvane/core/db/repository/asset_repository.hpp"

namespace corvane::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("corvane-desktop-test-" + std::to_string(rd()) + std::to_string(attempt));
        // create_directory returns false when the name is already taken, which leads to another
        // attempt; other errors throw. A folder that existed before is therefore never adopted,
        // nor deleted later by the destructor.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a scratch folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The form with an error code is used because an exception leaving a destructor would end the
    // whole test program.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const Bytes& content) const {
    const auto full = path_ / name;
    // The name may hold folders, as in "Photos/Trip/A.JPG"; parents that already exist are no
    // error.
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return full.string();
}

// The folder is declared before the database, so it is made first and removed last, after this
// fixture has let go of the database. If opening throws, the folder is still cleaned up.
Catalogue::Catalogue() {
    auto opened = core::db::Database::open((dir.path() / core::db::kCatalogueFileName).string());
    if (!opened) throw std::runtime_error(opened.error().text());
    db = std::move(opened).value();
}

Bytes picture(uint32_t w, uint32_t h, const std::string& format) {
    // The width is widened before multiplying, so that a large picture does not overflow 32 bits.
    image::Pixels p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    std::mt19937 rng(5);
    // Values run from 40 to 119, clear of both black and white.
    for (auto& b : p.data) b = static_cast<uint8_t>(40 + rng() % 80);
    auto image = image::Image::from_pixels(p);
    if (!image) throw std::runtime_error(image.error().message);
    void* buffer = nullptr;
    size_t size = 0;
    // libvips picks the encoder from the suffix: "png" becomes ".png". The closing nullptr ends
    // its list of options.
    if (vips_image_write_to_buffer(image->get(), ("." + format).c_str(), &buffer, &size, nullptr) != 0) {
        throw std::runtime_error("cannot encode " + format);
    }
    // The encoded bytes are copied out first, because the buffer was allocated by libvips and has
    // to be released with g_free.
    Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

image::Pixels decode_pixels(const Bytes& bytes) {
    auto image = image::decode_bytes(bytes);
    if (!image) throw std::runtime_error(image.error().message);
    auto pixels = image->rgb8();
    if (!pixels) throw std::runtime_error(pixels.error().message);
    return std::move(pixels).value();
}

void add_asset(core::db::Database& db, const std::string& id, const std::vector<FileSpec>& files) {
    core::model::Asset asset;
    asset.id = id;
    asset.created_at = 1000;
    asset.imported_at = 1000;
    std::vector<core::model::AssetFile> rows;
    for (size_t i = 0; i < files.size(); ++i) {
        core::model::AssetFile f;
        // File ids follow the order of the list: asset "p" with two files gets "p-file-0" and
        // "p-file-1".
        f.id = id + "-file-" + std::to_string(i);
        f.asset_id = id;
        f.file_role = files[i].role;
        f.file_path = files[i].path;
        f.orientation = files[i].orientation;
        rows.push_back(f);
    }
    auto done = db.with_conn([&](core::db::Connection& conn) { return core::db::AssetRepository::create_asset(conn, asset, rows); });
    if (!done) throw std::runtime_error(done.error().text());
}

void add_face(core::db::Database& db, const std::string& id, const std::string& asset_id, float x, float y, float w,
              float h) {
    auto done = db.with_conn([&](core::db::Connection& conn) -> core::Status {
        CV_ASSIGN(auto stmt, conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, "
                                          "image_aspect, confidence) VALUES (?, ?, ?, ?, ?, ?, 100, 1.5, 0.9)"));
        // The six bound values match the six placeholders in order, counted from 1; the last three
        // columns are constants in the statement.
        stmt.bind(1, id).bind(2, asset_id).bind(3, double(x)).bind(4, double(y)).bind(5, double(w)).bind(6, double(h));
        return stmt.run();
    });
    if (!done) throw std::runtime_error(done.error().text());
}

Bytes synthetic_raw(const Bytes& jpeg) {
    std::mt19937 rng(9);
    Bytes out;
    // The remainder by 0xFF is at most 254, so the filler never holds the byte 0xFF that begins
    // every JPEG marker. The markers found are thus those of the embedded picture, which starts at
    // offset 40000.
    for (int i = 0; i < 40000; ++i) out.push_back(static_cast<uint8_t>(rng() % 0xFF));
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    for (int i = 0; i < 40000; ++i) out.push_back(static_cast<uint8_t>(rng() % 0xFF));
    return out;
}

}  // namespace corvane::test
