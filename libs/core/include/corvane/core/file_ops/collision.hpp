// Names for one photo's files in a destination folder. The files of a photo (RAW, JPEG, sidecar)
// keep one stem, so a clash on any of them renames all of them with one shared suffix.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvane::core::file_ops {

// The file name as UTF-8, or "file" when there is none or it is not valid UTF-8.
std::string plain_file_name(const std::filesystem::path& path);
// "{stem}_{n}.{ext}", or "{stem}_{n}" without a usable extension; the extension keeps its case.
std::string numbered_file_name(const std::filesystem::path& path, unsigned n);

// The plain names when every one is free on disk and not yet claimed (claimed holds lower-cased
// names given earlier in the same operation); otherwise the first counter from 2 for which every
// numbered name is. Only names the caller then claims are protected: the final rename must still
// refuse a name taken meanwhile.
std::vector<std::string> choose_destination_names(const std::vector<std::filesystem::path>& sources,
                                                  const std::filesystem::path& destination_dir,
                                                  const std::unordered_set<std::string>& claimed);

}  // namespace corvane::core::file_ops
