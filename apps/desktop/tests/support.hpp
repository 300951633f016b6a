// Fixtures of the desktop tests: a scratch folder, a fresh catalogue in it, pictures drawn and
// encoded in memory, and photos registered with their files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/image/image.hpp"

namespace corvane::test {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const Bytes& content) const;

private:
    std::filesystem::path path_;
};

struct Catalogue {
    TempDir dir;
    std::shared_ptr<core::db::Database> db;
    Catalogue();
};

// A w x h picture with a noisy grey ground, encoded in the format of the extension given.
Bytes picture(uint32_t w, uint32_t h, const std::string& format);
image::Pixels decode_pixels(const Bytes& bytes);

struct FileSpec {
    core::model::FileRole role;
    std::string path;
    uint32_t orientation = 1;
};
// Registers a photo or video with its files in the catalogue; a failure fails the test.
void add_asset(core::db::Database& db, const std::string& id, const std::vector<FileSpec>& files);
void add_face(core::db::Database& db, const std::string& id, const std::string& asset_id, float x, float y, float w,
              float h);

// A RAW file as the embedded-preview scan sees one: filler around a camera JPEG.
Bytes synthetic_raw(const Bytes& jpeg);

}  // namespace corvane::test
