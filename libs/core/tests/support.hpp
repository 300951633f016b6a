// Shared test fixtures: a scratch folder removed afterwards, and a freshly opened catalogue in it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/model/asset.hpp"
#include "run_program.hpp"

namespace corvane::test {

class TempDir {
  public:
    TempDir();
    // A scratch folder under `base` (another file system than the usual one).
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of a name inside the folder (nothing is created).
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes a file (creating its folders) and returns its path.
    std::string write(const std::string& relative, const std::string& content = "x") const;
    std::string write(const std::string& relative, const std::vector<uint8_t>& content) const;

  private:
    std::filesystem::path path_;
};

// Opens a new catalogue in a scratch folder; the value of a failed open fails the test.
struct Catalogue {
    TempDir dir;
    std::shared_ptr<core::db::Database> db;
    Catalogue();
};

// True when the program is found on PATH and can be run.
bool tool_exists(const std::string& name);

// A real street photo (opencv-doc's building, at the 1200 x 829 of a camera's small JPEG) with a white
// board on its front that carries `word` in dark green letters, written to `path` with ImageMagick.
// None on success, else why it could not be made (the photo or the tool is not installed).
std::optional<std::string> make_sign_photo(const std::string& path, const std::string& word);
// The same with a line of the board for each of `lines`, one under the other (a board in two languages).
std::optional<std::string> make_board_photo(const std::string& path, const std::vector<std::string>& lines);

// Creates the folder shoot `id` for `folder` on the writer connection.
core::Status add_folder_shoot(core::db::Database& db, const std::string& id, const std::string& folder);

// A photo with one raster file, ready for AssetRepository::create_asset.
core::model::AssetWithFiles sample_asset(const std::string& id, int64_t created_at, const std::string& path);

}  // namespace corvane::test
