/*
 * Gives the tests scratch folders that remove themselves, a catalogue opened inside one, sample
 * rows and photos with words drawn on them. A Catalogue keeps its database in its own TempDir, so
 * each one starts empty and apart from the others. Constructors throw when setup fails, while the
 * drawing helpers return the reason as text.
 */
#include "support.hpp"

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/text.hpp"
#include "run_program.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace corvane::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("corvane-test-" + std::to_string(rd()) + std::to_string(attempt));
        // create_directory returns false when the folder already exists, and the loop then tries
        // another name. Other errors throw at once.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a scratch folder");
}

TempDir::~TempDir() {
    // The overload with an error code does not throw for file system errors, which would end the
    // program if they escaped a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full.string();
}

std::string TempDir::write(const std::string& relative, const std::vector<uint8_t>& content) const {
    // The string is built from the full range, so zero bytes in the content are kept.
    return write(relative, std::string(content.begin(), content.end()));
}

std::optional<std::string> make_sign_photo(const std::string& path, const std::string& word) {
    return make_board_photo(path, {word});
}

// Returns nullopt on success and the reason on failure, so a result that holds a value means there
// is no picture.
std::optional<std::string> make_board_photo(const std::string& path, const std::vector<std::string>& lines) {
    const std::string building = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
    if (!std::filesystem::exists(building)) return "opencv-doc's building.jpg is not installed";
    if (!tool_exists("convert")) return "ImageMagick's convert is not installed";
    // DejaVu Sans Bold at 64 points sets a capital in at most 50 pixels; a line takes 100.
    int letters = 0;
    // Measures decoded characters, not bytes, so a letter that takes two bytes in UTF-8 counts
    // once.
    for (const auto& line : lines)
        letters = std::max(letters, static_cast<int>(core::text::decode_utf8(line).size()));
    // For the single line "EXIT": 4 letters give a width of 50 * 4 + 90 = 290, left is 600 - 145 =
    // 455 and bottom is 660. The board runs from 455,560 to 745,660, centred in a picture 1200
    // wide.
    const int width = 50 * letters + 90;
    const int left = 600 - width / 2;
    const int bottom = 560 + 100 * static_cast<int>(lines.size());
    const std::string board = "rectangle " + std::to_string(left) + ",560 " + std::to_string(left + width) +
                              "," + std::to_string(bottom);
    // The "!" forces the exact size whatever the proportions, which the fixed coordinates rely on.
    // The outline is switched off again before the letters are drawn.
    std::vector<std::string> args = {
        "convert",    building, "-resize", "1200x829!", "-fill", "white",   "-stroke", "#888",
        "-draw",      board,    "-stroke", "none",      "-fill", "#1e5b2e", "-font",   "DejaVu-Sans-Bold",
        "-pointsize", "64"};
    for (size_t i = 0; i < lines.size(); ++i) {
        args.push_back("-annotate");
        // The first line is placed at height 635 and the second at 735, each 75 below the top of
        // its own band of 100.
        args.push_back("+" + std::to_string(left + 22) + "+" +
                       std::to_string(635 + 100 * static_cast<int>(i)));
        args.push_back(lines[i]);
    }
    args.push_back(path);
    const auto made = run_program(args);
    if (!made || !std::filesystem::exists(path)) return "ImageMagick could not draw the sign";
    return std::nullopt;
}

bool tool_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view dirs(path);
    while (true) {
        const auto colon = dirs.find(':');
        // At the last entry colon is npos, and substr then takes the rest, so that folder is tried
        // before the loop ends. Empty entries are skipped.
        const auto dir = dirs.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

core::Status add_folder_shoot(core::db::Database& db, const std::string& id, const std::string& folder) {
    return db.with_conn([&](core::db::Connection& c) {
        core::model::Session s;
        s.id = id;
        s.name = id;
        s.destination_dir = folder;
        return core::db::SessionRepository::create_folder_session(c, s);
    });
}

Catalogue::Catalogue() {
    auto opened = core::db::Database::open((dir.path() / core::db::kCatalogueFileName).string());
    // A constructor cannot return the error, so it travels in the exception's message.
    if (!opened) throw std::runtime_error(opened.error().text() + " " + opened.error().details.value_or(""));
    db = std::move(opened).value();
}

// Describes one raster file without creating it: the path and the size of 100 are only values for
// the rows.
core::model::AssetWithFiles sample_asset(const std::string& id, int64_t created_at, const std::string& path) {
    core::model::AssetWithFiles out;
    out.asset.id = id;
    out.asset.created_at = created_at;
    out.asset.imported_at = created_at;
    core::model::AssetFile file;
    file.id = id + "-file";
    file.asset_id = id;
    file.file_role = core::model::FileRole::Raster;
    file.file_path = path;
    file.file_size = 100;
    file.modified_at = created_at;
    out.files.push_back(file);
    return out;
}

}  // namespace corvane::test
