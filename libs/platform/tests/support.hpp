// Test fixtures: a scratch folder removed afterwards, and environment variables set for one scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content = "x") const;

  private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) variables and restores their old values on leaving the scope.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, std::optional<std::string> value);

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_text(const std::filesystem::path& path);

}  // namespace corvane::test
