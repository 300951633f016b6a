/*
 * Picks names for a group of files going to one folder, avoiding names already claimed or present
 * there. Plain names are tried first; if one is taken, the whole group is renumbered together, so
 * files sharing a stem still match. The claimed set is only read and no file is created.
 */
#include "corvane/core/file_ops/collision.hpp"

#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(const std::string& bytes) {
    return text::sanitize_utf8(bytes) == bytes;
}

bool all_free(const std::vector<std::string>& names, const fs::path& dir,
              const std::unordered_set<std::string>& claimed) {
    for (const auto& name : names) {
        // Claimed names must be held in lower case, as only the candidate is folded: A.JPG matches
        // a claimed a.jpg.
        if (claimed.count(text::to_lower(name)) != 0) return false;
        if (entry_exists(dir / name)) return false;
    }
    return true;
}

}  // namespace

std::string plain_file_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !valid_utf8(name)) return "file";
    return name;
}

std::string numbered_file_name(const fs::path& path, unsigned n) {
    std::string stem = path.stem().string();
    if (stem.empty() || !valid_utf8(stem)) stem = "file";
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::string name = stem + "_" + std::to_string(n);
    // An extension that is not valid UTF-8 is dropped with its dot.
    if (!ext.empty() && valid_utf8(ext)) name += "." + ext;
    return name;
}

std::vector<std::string> choose_destination_names(const std::vector<fs::path>& sources,
                                                  const fs::path& destination_dir,
                                                  const std::unordered_set<std::string>& claimed) {
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (const auto& source : sources)
        names.push_back(plain_file_name(source));
    if (all_free(names, destination_dir, claimed)) return names;
    // If a.jpg is taken, a.raw and a.jpg become a_2.raw and a_2.jpg; if either is taken, both go
    // to 3.
    for (unsigned n = 2;; ++n) {
        for (size_t i = 0; i < sources.size(); ++i)
            names[i] = numbered_file_name(sources[i], n);
        if (all_free(names, destination_dir, claimed)) return names;
    }
}

}  // namespace corvane::core::file_ops
