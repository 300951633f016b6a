/*
 * Reads archives through libarchive: a gzip stream into memory, or a tar.gz onto disk. Unpacking
 * walks the entries in archive order; a path is normalised, the type checked and the declared size
 * charged against a cap before the data is streamed into a file and, on request, hashed in the
 * same loop. An entry that is neither a plain file nor a directory ends the unpacking with an
 * error, and files written before it stay on disk. Failures come back as fetch errors: DiskFull
 * for a full disk or quota, Corrupt for the rest.
 */
#include "corvane/platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/fetch_files.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kUnpackBlock = 1 << 20;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

core::AppError corrupt(std::string details) {
    return fetch_error(FetchFailure::Corrupt, std::move(details));
}

// Must run while the handle is still open, since both the error number and the text belong to it.
// The errno is what separates a full disk or quota from a damaged archive.
core::AppError from_archive(archive* a, std::string_view what) {
    const int e = archive_errno(a);
    const char* text = archive_error_string(a);
    std::string details = std::string(what) + ": " + (text ? text : "archive error");
    if (e == ENOSPC || e == EDQUOT) return fetch_error(FetchFailure::DiskFull, std::move(details));
    return corrupt(std::move(details));
}

// The hard link test comes first because a tar hard link is marked by its link target, whatever
// its file type says.
std::string_view entry_type_name(archive_entry* entry) {
    if (archive_entry_hardlink(entry)) return "Link";
    switch (archive_entry_filetype(entry)) {
        case AE_IFLNK:
            return "Symlink";
        case AE_IFCHR:
            return "Char";
        case AE_IFBLK:
            return "Block";
        case AE_IFIFO:
            return "Fifo";
        case AE_IFSOCK:
            return "Socket";
        // A regular type without a hard link is refused only for sparse blocks or a symlink
        // target, so it is named here for the former.
        case AE_IFREG:
            return "Sparse";
        default:
            return "Unknown";
    }
}

}  // namespace

// Splits on '/' and rebuilds the path without empty and "." parts: "./a//b" gives "a/b" and "./"
// gives ".". A ".." part is refused even where it would stay inside, so "a/../b" gives nullopt, as
// "/a" and an empty text do.
std::optional<fs::path> safe_relative(std::string_view text) {
    if (text.empty() || text.front() == '/') return std::nullopt;
    fs::path out;
    size_t start = 0;
    // The bound is inclusive for a trailing slash: in "a/" start reaches 2, the size, and yields
    // one empty part that is dropped. After the last part start is size + 1, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const auto part = text.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        start = end + 1;
    }
    if (out.empty()) return fs::path(".");
    return out;
}

// A stream longer than cap is cut, not refused: the caller gets its first cap bytes and no error.
// The raw format presents the unzipped stream as a single entry, hence the one header read.
core::Result<std::string> gunzip_capped(const fs::path& path, uint64_t cap) {
    ArchiveHandle a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_raw(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 32 * 1024) != ARCHIVE_OK)
        return from_archive(a.get(), path.string());
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return from_archive(a.get(), path.string());
    std::string out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < cap) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - out.size()));
        const la_ssize_t r = archive_read_data(a.get(), buf.data(), want);
        if (r < 0) return from_archive(a.get(), path.string());
        if (r == 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

core::Result<uint64_t> unpack_tar_gz(const fs::path& archive_path, const fs::path& dest, uint64_t cap,
                                     FileDigests* digests) {
    ArchiveHandle a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // Large reads and writes: a tower runs to hundreds of megabytes, and small blocks cost a system
    // call each on both sides.
    if (archive_read_open_filename(a.get(), archive_path.c_str(), kUnpackBlock) != ARCHIVE_OK)
        return from_archive(a.get(), archive_path.string());
    uint64_t total = 0;
    std::vector<char> buf(kUnpackBlock);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry, so only worse results stop the unpacking.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return from_archive(a.get(), archive_path.string());
        const char* name = archive_entry_pathname(entry);
        const std::string path_text = name ? name : "";
        const auto relative = safe_relative(path_text);
        if (!relative) return corrupt("unsafe path " + path_text);
        const auto type = archive_entry_filetype(entry);
        const bool regular = type == AE_IFREG && !archive_entry_hardlink(entry) &&
                             archive_entry_sparse_count(entry) == 0 && !archive_entry_symlink(entry);
        if (!regular && type != AE_IFDIR)
            return corrupt(std::string(entry_type_name(entry)) + " entry " + path_text);
        const auto top = relative->begin()->string();
        // Looks at the first part alone: ".cache/x" is skipped, "a/.cache/x" is unpacked.
        const bool skipped = top == ".compiled" || top == ".cache";
        const fs::path target = dest / *relative;
        std::error_code ec;
        if (type == AE_IFDIR) {
            if (!skipped) fs::create_directories(target, ec);
            if (ec) return fetch_error_from_errno(ec.value(), target.string());
            continue;
        }
        const auto declared =
            archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        // Checked before the file is created. With a cap of 100, entries of 60 and 50 fail at the
        // second, as 110 exceeds 100. Skipped files are charged too, so the returned total can
        // exceed what was written.
        if (total + declared > cap) return corrupt("archive larger than the pack");
        total += declared;
        if (skipped) continue;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fetch_error_from_errno(ec.value(), target.string());
        // O_TRUNC lets a later entry replace an earlier one of the same path; O_NOFOLLOW makes the
        // open fail if the last path component is a symlink.
        core::file_ops::UniqueFd out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!out) return fetch_error_from_errno(errno, target.string());
        // A file written again by a later entry is hashed again: the record holds what is on disk.
        if (digests) digests->erase(*relative);
        Sha256 sum;
        uint64_t written = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) return from_archive(a.get(), archive_path.string());
            if (n == 0) break;
            written += static_cast<uint64_t>(n);
            // The header's size bounds the data; a reader that gave more would still stop here.
            if (written > declared) return corrupt("archive larger than the pack");
            const std::string_view piece(buf.data(), static_cast<size_t>(n));
            if (auto w = write_all(out.get(), piece, target.string()); !w) return w.error();
            if (digests) sum.update(piece.data(), piece.size());
        }
        if (digests) (*digests)[*relative] = sum.finish();
        // Starts the file's way to the disk while the next entries are unpacked; a hint only, so its
        // failure changes nothing (the sync before the swap waits for the file).
        (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return total;
}

}  // namespace corvane::platform
