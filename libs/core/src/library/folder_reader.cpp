/*
 * Walks a folder through a replaceable read function and passes its entry names, with the open
 * folder's descriptor, to a callback. The function is loaded once per walk, so replacing it
 * affects only later walks. folder_entries collects the same walk into joined paths.
 */
#include "corvane/core/library/folder_reader.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::core::library {

namespace fs = std::filesystem;

namespace {

std::atomic<EntryReader> entry_reader{&::readdir};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void set_entry_reader(EntryReader reader) {
    entry_reader.store(reader != nullptr ? reader : &::readdir);
}

void visit_entries(const fs::path& folder, std::error_code& error,
                   const std::function<void(const char* name, int folder_fd)>& visit) {
    error.clear();
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) {
        error.assign(errno, std::generic_category());
        return;
    }
    const int fd = ::dirfd(dir.get());
    const EntryReader read = entry_reader.load();
    for (int failures = 0; failures < kReadAttempts;) {
        // A null entry can mean the end or a failure, and readdir leaves errno alone at the end,
        // so only a zero set beforehand tells them apart.
        errno = 0;
        const struct dirent* entry = read(dir.get());
        if (entry == nullptr) {
            if (errno == 0) break;  // the end of the folder
            ++failures;
            continue;
        }
        // The limit counts failures in a row: a successful read restores all attempts.
        failures = 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        visit(entry->d_name, fd);
    }
}

std::vector<fs::path> folder_entries(const fs::path& folder, std::error_code& error) {
    std::vector<fs::path> out;
    visit_entries(folder, error, [&](const char* name, int) { out.push_back(folder / name); });
    return out;
}

}  // namespace corvane::core::library
