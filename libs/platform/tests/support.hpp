// Test fixtures of the platform library: environment variables set for one scope and whole-file
// reads; scratch folders come from the core library's fixtures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../core/tests/support.hpp"

namespace corvane::test {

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
