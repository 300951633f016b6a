// An installed search model pack: one folder holding a manifest, the image and text towers and the
// text tower's tokenizer. Opening checks the manifest and that the three files are there; the
// digests are the installer's business and are not recomputed on every open.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::ai {

struct PackFile {
    std::string path;    // relative to the pack folder
    std::string sha256;  // tree_sha256 of the file or folder, lower-case hex
};

struct Manifest {
    uint32_t format = 0;
    std::string model_id;
    uint64_t dim = 0;
    uint64_t seq_len = 0;
    uint32_t image_size = 0;
    std::array<float, 3> image_mean{};
    std::array<float, 3> image_std{};
    std::string min_macos;  // carried for packs shared with other platforms; never checked here
    std::map<std::string, PackFile> files;
};

// The roles every pack must have, in the order they are checked.
inline constexpr std::array<std::string_view, 3> kRequiredRoles = {"image", "text", "tokenizer"};

class ModelPack {
  public:
    static core::Result<ModelPack> open(const std::filesystem::path& dir);
    // Parses manifest text alone; the errors are those of open's parse steps.
    static core::Result<Manifest> parse_manifest(std::string_view text);

    // The path of a required role's file; another role is a programming error.
    std::filesystem::path file(std::string_view role) const;
    const std::filesystem::path& dir() const { return dir_; }
    const Manifest& manifest() const { return manifest_; }

  private:
    ModelPack(std::filesystem::path dir, Manifest manifest)
        : dir_(std::move(dir)), manifest_(std::move(manifest)) {}
    std::filesystem::path dir_;
    Manifest manifest_;
};

// Content digest of a file, or of a folder tree: every file's relative path (components compared
// one by one, so "a/b" sorts before "a-b/x"), a zero byte and its content, fed to one SHA-256.
core::Result<std::string> tree_sha256(const std::filesystem::path& path);

// Whole-file read with the catalogue's I/O error conversion.
core::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace corvane::ai
