/*
 * Changes environment variables for the length of a scope, logging each earlier value so that the
 * destructor can put it back, and reads whole files as raw bytes.
 */
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::test {

ScopedEnv::~ScopedEnv() {
    // Undoing newest first matters when a name was set twice: A, then B, then C goes back through
    // B to A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, because setenv may invalidate the pointer from
    // getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace corvane::test
