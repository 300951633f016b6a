/*
 * Moves files into the Trash by rename and puts them back. move_to_trash makes the path absolute,
 * then chooses the home trash if it lies on the same device as the item's folder, or else a trash
 * at the top of the item's volume; move_into_trash does the move. A trashed item is a pair: the
 * item in files/ and a record of the same name plus .trashinfo in info/. The record is created
 * first, because that reserves the name, and is removed again if the move fails.
 */
#include "corvane/platform/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "corvane/core/error.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"
#include "corvane/platform/tilde.hpp"

namespace corvane::platform {

namespace {

namespace fs = std::filesystem;
using PathOutcome = Outcome<fs::path, std::string>;

constexpr int kMaxNameAttempts = 10000;

// mkdir that accepts an existing folder, then insists the result is a real folder.
int make_folder(const fs::path& p, mode_t mode) {
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder ends in ENOTDIR here, where stat
    // would accept it.
    if (::lstat(p.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

// Returns 0 or an errno value. An existing folder is accepted even through a link, unlike in
// make_folder; otherwise the recursion climbs to the nearest existing ancestor and creates the
// missing folders from there downwards, each with the given mode.
int make_folders(const fs::path& p, mode_t mode) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // The root is its own parent, so without the second test the recursion would not end there.
    if (p.has_parent_path() && p.parent_path() != p) {
        if (const int err = make_folders(p.parent_path(), mode)) return err;
    }
    return make_folder(p, mode);
}

// The trash folder may not exist yet. The nearest existing ancestor tells on which device it would
// be created.
std::optional<dev_t> device_of_nearest(fs::path p) {
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return st.st_dev;
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        p = p.parent_path();
    }
}

// The top of the volume that holds `folder`: the last ancestor on the same device.
fs::path volume_top(fs::path folder, dev_t device) {
    // With a volume mounted at /media/usb, /media/usb/a/b climbs to /media/usb and stops, because
    // /media is on another device. A parent that cannot be read also ends the climb.
    while (folder.has_parent_path() && folder.parent_path() != folder) {
        struct stat st {};
        if (::stat(folder.parent_path().c_str(), &st) != 0 || st.st_dev != device) break;
        folder = folder.parent_path();
    }
    return folder;
}

// Path= of a .trashinfo: the bytes of the path with everything but unreserved URI characters
// and "/" percent-encoded, as file managers expect.
std::string encode_path(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would give a negative index into kHex. The two
    // UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : bytes) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Local time without a zone suffix.
std::string local_deletion_date() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// "IMG_0001.JPG", then "IMG_0001.2.JPG", "IMG_0001.3.JPG", ...: the extension stays last so the
// file manager still knows what the item is.
std::string numbered_name(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.find_last_of('.');
    // A leading dot marks a hidden file, not an extension, so ".profile" becomes ".profile.2".
    // Only the last extension is kept at the end: "a.tar.gz" becomes "a.tar.2.gz".
    if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(n);
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// write may accept only part of the bytes, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string trash_error(int err) {
    return core::os_error_text(err);
}

}  // namespace

// Only works out the paths; move_into_trash creates the folders. A relative XDG_DATA_HOME is
// ignored. The empty topdir makes the record hold the item's full path.
std::optional<TrashLocation> home_trash() {
    fs::path data_home;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') {
        data_home = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return std::nullopt;
        data_home = fs::path(home) / ".local" / "share";
    }
    const auto root = data_home / "Trash";
    return TrashLocation{root / "files", root / "info", std::nullopt};
}

// Unlike home_trash, this creates the folders while it looks for a usable place. For user 1000 it
// tries .Trash/1000 first and falls back to .Trash-1000 if any step of the first fails.
Outcome<TrashLocation, std::string> volume_trash(const fs::path& topdir) {
    using Result = Outcome<TrashLocation, std::string>;
    const auto uid = std::to_string(::getuid());
    auto own_trash_at = [&](const fs::path& root) -> std::optional<TrashLocation> {
        if (make_folder(root, 0700) != 0) return std::nullopt;
        struct stat st {};
        // make_folder also accepts a folder that was already there, so its owner is checked:
        // another user's folder must not receive this user's files.
        if (::lstat(root.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
        if (make_folder(root / "files", 0700) != 0 || make_folder(root / "info", 0700) != 0)
            return std::nullopt;
        return TrashLocation{root / "files", root / "info", topdir};
    };

    const auto shared = topdir / ".Trash";
    struct stat st {};
    // The sticky bit stops users from renaming or deleting each other's folders in the shared one;
    // without it, or if .Trash is a link, the shared folder is passed over.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        if (auto location = own_trash_at(shared / uid)) return Result::success(*location);
    }
    if (auto location = own_trash_at(topdir / (".Trash-" + uid))) return Result::success(*location);
    return Result::failure("The Trash is not available on the volume of " +
                           core::text::sanitize_utf8(topdir.string()));
}

// The item must be an absolute path on the same device as the trash, since it is moved by a rename
// and not copied.
PathOutcome move_into_trash(const fs::path& item, const TrashLocation& trash) {
    if (const int err = make_folders(trash.files, 0700)) return PathOutcome::failure(trash_error(err));
    if (const int err = make_folders(trash.info, 0700)) return PathOutcome::failure(trash_error(err));

    const std::string name = item.filename().string();
    // On a volume the path is recorded relative to its top, so it still fits when the volume is
    // mounted elsewhere: /media/usb/a/b.jpg is stored as a/b.jpg.
    const fs::path recorded = trash.topdir ? item.lexically_relative(*trash.topdir) : item;
    const std::string info_text = "[Trash Info]\nPath=" + encode_path(recorded.string()) +
                                  "\nDeletionDate=" + local_deletion_date() + "\n";

    for (int n = 1; n <= kMaxNameAttempts; ++n) {
        const std::string candidate = numbered_name(name, n);
        const auto info_path = trash.info / (candidate + ".trashinfo");
        const auto target = trash.files / candidate;

        // Creating the .trashinfo exclusively claims the name against other programs trashing
        // at the same moment.
        core::file_ops::UniqueFd fd(::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return PathOutcome::failure(trash_error(errno));
        }
        // The record is flushed to disk before the item moves, so a trashed item does not depend
        // on a record still waiting to be written.
        const bool written = write_all(fd.get(), info_text) && ::fsync(fd.get()) == 0;
        // Saved at once, because closing the file and unlinking it can both change errno.
        const int write_err = errno;
        fd.reset();
        if (!written) {
            ::unlink(info_path.c_str());
            return PathOutcome::failure(trash_error(write_err));
        }

        const auto moved = rename_no_replace(item, target);
        // An empty error code means success, so the negation reads as "the item has moved".
        if (!moved) return PathOutcome::success(target);
        ::unlink(info_path.c_str());
        // A file left in files/ without its .trashinfo still holds its name.
        if (moved.value() == EEXIST || moved.value() == ENOTEMPTY) continue;
        return PathOutcome::failure(trash_error(moved.value()));
    }
    return PathOutcome::failure("The Trash has no free name for " + core::text::sanitize_utf8(name));
}

PathOutcome move_to_trash(const fs::path& item) {
    const std::string shown = core::text::sanitize_utf8(item.string());
    // Checked before anything reads the path: the C library would stop at the NUL and act on
    // another file.
    if (item.native().find('\0') != std::string::npos) {
        return PathOutcome::failure(shown + " has a NUL byte in its name");
    }
    struct stat st {};
    if (::stat(item.c_str(), &st) != 0) return PathOutcome::failure(shown + " does not exist");

    std::error_code ec;
    fs::path absolute = fs::absolute(item, ec).lexically_normal();
    if (ec) return PathOutcome::failure(trash_error(ec.value()));
    // "/a/b/" has no file name after its last slash, so the slash is dropped to get "/a/b". The
    // root still has no name after that and is refused below.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    if (!absolute.has_filename() || absolute.filename() == "..") {
        return PathOutcome::failure("The file could not be moved to the Trash");
    }

    // The item's name lives in its folder, so the folder's volume decides which trash can take
    // it by a rename.
    struct stat folder {};
    if (::stat(absolute.parent_path().c_str(), &folder) != 0) return PathOutcome::failure(trash_error(errno));

    if (const auto home = home_trash()) {
        const auto home_device = device_of_nearest(home->files);
        if (home_device && *home_device == folder.st_dev) return move_into_trash(absolute, *home);
    }
    // Also reached when there is no home folder at all, not only when it lies on another device.
    const auto volume = volume_trash(volume_top(absolute.parent_path(), folder.st_dev));
    if (!volume) return PathOutcome::failure(volume.error());
    return move_into_trash(absolute, volume.value());
}

std::error_code put_back_from_trash(const fs::path& trashed, const fs::path& original) {
    if (const auto ec = rename_no_replace(trashed, original)) return ec;
    const auto files = trashed.parent_path();
    if (files.filename() == "files") {
        const auto info = files.parent_path() / "info" / (trashed.filename().string() + ".trashinfo");
        // The item is back either way; a left-over entry only makes the file manager list a ghost.
        ::unlink(info.c_str());
    }
    return {};
}

}  // namespace corvane::platform
