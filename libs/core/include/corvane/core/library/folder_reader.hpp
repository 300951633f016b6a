// Reads the entries of one folder for the listing and the folder tree. One entry the system fails
// to give must not hide the entries after it, so a failed read is skipped and reading goes on.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace corvane::core::library {

// The paths of the folder's entries in directory order, "." and ".." left out. Only a folder that
// cannot be opened is an error (in `error`); a failed read part-way skips that one entry. After
// kReadAttempts failures in a row the folder is taken as ended.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder,
                                                  std::error_code& error);

// The same entries one by one: `visit` gets each name with the open folder's descriptor, to look at
// the entry relative to it rather than walking the whole path again for every entry.
void visit_entries(const std::filesystem::path& folder, std::error_code& error,
                   const std::function<void(const char* name, int folder_fd)>& visit);

inline constexpr int kReadAttempts = 8;

// The call that reads the next entry, readdir unless a test replaces it to make reads fail.
using EntryReader = struct dirent* (*)(DIR*);
void set_entry_reader(EntryReader reader);

}  // namespace corvane::core::library
