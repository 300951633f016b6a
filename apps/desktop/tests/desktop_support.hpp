// Fixtures of the desktop tests: those of the imaging tests (scratch folders, pictures, tools),
// plus photos registered in it with their files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/model/asset.hpp"
#include "support.hpp"  // the imaging tests' fixtures

namespace corvane::test {

// A w x h noisy picture encoded in the format given by its extension word ("jpg", "png", ...).
Bytes picture(uint32_t w, uint32_t h, const std::string& format);

struct FileSpec {
    core::model::FileRole role;
    std::string path;
    uint32_t orientation = 1;
};
// Registers a photo or video with its files in the catalogue; a failure fails the test.
void add_asset(core::db::Database& db, const std::string& id, const std::vector<FileSpec>& files);
void add_face(core::db::Database& db, const std::string& id, const std::string& asset_id, float x, float y,
              float w, float h);

// A RAW file as the embedded-preview scan sees one: filler around a camera JPEG.
Bytes synthetic_raw(const Bytes& jpeg);

}  // namespace corvane::test
