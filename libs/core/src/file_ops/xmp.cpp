#include "corvane/core/file_ops/xmp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvane_core::file_ops::xmp";

AppError failure(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

std::string with_os_text(std::string_view prefix, int err) {
    return std::string(prefix) + os_error_text(err);
}

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

struct ReadText {
    std::string text;
    int err = 0;  // errno of a failed read: EINVAL not a regular file, EFBIG too large, EILSEQ not UTF-8
};

// Sidecars are read whole, so they are read the way every user file is: only a regular file
// (a FIFO would block the finish for good, a link to a device would never end), and only up to
// a size no real sidecar comes near, so a huge file fails its photo instead of the process's memory.
ReadText read_text(const fs::path& path) {
    UniqueFd fd = open_regular_file(path, O_RDONLY);
    if (!fd) return {{}, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {{}, errno};
    if (static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) return {{}, EFBIG};
    // A byte of room past the size, so that the read that finds the end needs no second block.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    while (true) {
        // One byte of room beyond the cap tells a file that grew past it since the fstat.
        if (have == text.size()) {
            if (text.size() > kMaxSidecarBytes) return {{}, EFBIG};
            text.resize(std::min<size_t>(std::max<size_t>(2 * text.size(), 4096), kMaxSidecarBytes + 1));
        }
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {{}, errno};
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    text.resize(have);
    if (!text::is_valid_utf8(text)) return {{}, EILSEQ};
    return {std::move(text), 0};
}

std::string read_error_text(int err) {
    switch (err) {
        case EILSEQ:
            return "the file is not valid UTF-8 text";
        case EINVAL:
            return "it is not a regular file";
        case EFBIG:
            return "it is larger than " + std::to_string(kMaxSidecarBytes >> 20) + " MiB";
        default:
            return os_error_text(err);
    }
}

// The XML parser ends the text at a NUL byte, while exiftool reads on past it: what stands after
// one would be neither seen nor kept in mind, so such a sidecar is not turned at all.
Status refuse_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return failure("The sidecar holds a NUL byte");
    return ok();
}

// The write that every sidecar change goes through. `unchanged_from`, when given, is the text the
// change was computed from: the sidecar is compared with it once more just before the rename, so
// another program's edit in the meantime is not silently replaced (operation_canceled then).
std::error_code write_through_temporary(const fs::path& link_or_file, std::string_view bytes,
                                        Placement placement, const std::string* unchanged_from) {
    // A link stays a link: the file it names is replaced, through a temporary beside that file.
    const auto resolved = written_file(link_or_file);
    if (!resolved) return std::make_error_code(std::errc::no_such_file_or_directory);
    const fs::path& path = *resolved;
    TemporaryFile temporary;
    if (!temporary.create(path, kTemporaryEnd)) return {errno, std::generic_category()};
    // A rewritten sidecar keeps the permissions its owner gave it (best effort).
    struct stat previous {};
    if (placement == Placement::Replace && ::stat(path.c_str(), &previous) == 0) {
        (void)::fchmod(temporary.fd(), previous.st_mode & 07777);
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(temporary.fd()) != 0) return {errno, std::generic_category()};
    if (const int err = temporary.close(); err != 0) return {err, std::generic_category()};
    if (unchanged_from != nullptr) {
        const auto now = read_text(path);
        if (now.err != 0 || now.text != *unchanged_from)
            return std::make_error_code(std::errc::operation_canceled);
    }
    if (placement == Placement::OnlyNew) {
        if (const auto renamed = rename_no_replace(temporary.path(), path)) return renamed;
    } else if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        return {errno, std::generic_category()};
    }
    temporary.placed();
    sync_folder(folder_of(path));
    return {};
}

std::string reading_text(std::optional<uint16_t> orientation) {
    return orientation ? "orientation " + std::to_string(*orientation) : std::string("no orientation");
}

// Writes a change and makes sure it says what was meant: the new text is read as the markup
// reader reads it before anything is written, and the sidecar once more from the disk after the
// rename, so a change that would leave another value in force (or a write that did not land) is
// a failure of the photo instead of a turn reported done. `reads_as` is the orientation the
// sidecar must hold afterwards, none when it must hold none.
Status write_for_change(const fs::path& path, std::string_view bytes, Placement placement,
                        const std::string* unchanged_from, std::string_view race_message,
                        std::optional<uint16_t> reads_as) {
    if (read_orientation(bytes) != reads_as) {
        return failure("Cannot write the sidecar: the changed text would not read as " +
                       reading_text(reads_as));
    }
    const auto ec = write_through_temporary(path, bytes, placement, unchanged_from);
    if (ec) {
        if (ec == std::errc::operation_canceled ||
            (placement == Placement::OnlyNew && ec == std::errc::file_exists)) {
            return failure(std::string(race_message));
        }
        return failure(with_os_text("Cannot write the sidecar: ", ec.value()));
    }
    const auto written = read_text(path);
    if (written.err != 0)
        return failure("Cannot read the written sidecar back: " + read_error_text(written.err));
    if (const auto found = read_orientation(written.text); found != reads_as) {
        return failure("The written sidecar reads as " + reading_text(found) + " instead of " +
                       reading_text(reads_as));
    }
    return ok();
}

}  // namespace

bool as_before_turn(const fs::path& path, SidecarChange change,
                    const std::optional<std::string>& record_text) {
    if (!record_text) return false;
    const auto record = turn_record_from_text(*record_text);
    if (!record || record->created != (change == SidecarChange::Created)) return false;
    if (record->created) return !entry_exists(path);
    const auto read = read_text(path);
    return read.err == 0 && hash::compute_bytes_xxhash64(read.text) == record->hash;
}

Result<fs::path> written_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec) return failure("The sidecar is a link that leads nowhere: " + ec.message());
    return target;
}

fs::path temporary_path(const fs::path& path) {
    return temporary_name(path, kTemporaryEnd);
}

uint32_t remove_temporaries(const fs::path& sidecar) {
    const auto written = written_file(sidecar);
    const auto removed = file_ops::remove_temporaries(written ? *written : sidecar, kTemporaryEnd);
    for (const auto& path : removed) {
        log::info(kTarget, "Removed a sidecar temporary left by an interrupted write",
                  {{"tmp", path.string()}});
    }
    return static_cast<uint32_t>(removed.size());
}

Result<SidecarState> inspect(const fs::path& path, uint16_t fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        TurnRecord created;
        created.created = true;
        return SidecarState{fallback, SidecarChange::Created, turn_record_text(created)};
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot read the sidecar: " + read_error_text(read.err));
    CV_TRY(refuse_nul(read.text));
    return state_of(read.text, fallback);
}

Result<std::optional<std::string>> read_sidecar(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto read = read_text(path);
    if (read.err != 0) return failure("Cannot read the sidecar: " + read_error_text(read.err));
    CV_TRY(refuse_nul(read.text));
    return std::optional<std::string>(std::move(read.text));
}

Status apply(const fs::path& path, SidecarChange change, uint16_t old_orientation, uint16_t new_orientation,
             const std::optional<std::string>& record_text) {
    constexpr std::string_view kAppeared = "A sidecar appeared while the fix was running";
    constexpr std::string_view kChanged = "The sidecar changed while the fix was running";
    if (change == SidecarChange::Created) {
        if (entry_exists(path)) return failure(std::string(kAppeared));
        return write_for_change(path, sidecar_template(new_orientation), Placement::OnlyNew, nullptr,
                                kAppeared, new_orientation);
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    CV_TRY(refuse_nul(read.text));
    if (record_text) {
        const auto record = turn_record_from_text(*record_text);
        if (!record || record->hash != hash::compute_bytes_xxhash64(read.text))
            return failure(std::string(kChanged));
    }
    const auto current = read_orientation(read.text);
    const bool as_planned =
        change == SidecarChange::Replaced ? current == old_orientation : !current.has_value();
    if (!as_planned) return failure(std::string(kChanged));
    CV_ASSIGN(const std::string updated, set_orientation(read.text, new_orientation));
    return write_for_change(path, updated, Placement::Replace, &read.text, kChanged, new_orientation);
}

Status revert(const fs::path& path, SidecarChange change, uint16_t old_orientation, uint16_t new_orientation,
              const std::optional<std::string>& record_text) {
    constexpr std::string_view kLeft = "The sidecar was changed after the fix; left as is";
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    CV_TRY(refuse_nul(read.text));
    if (read_orientation(read.text) != new_orientation) return failure(std::string(kLeft));
    if (record_text) {
        const auto record = turn_record_from_text(*record_text);
        if (!record || record->created != (change == SidecarChange::Created))
            return failure("Journal does not say what was done to the sidecar");
        if (change == SidecarChange::Created) {
            // Only the file the turn wrote goes; one edited since keeps what was written into it.
            if (read.text != sidecar_template(new_orientation)) return failure(std::string(kLeft));
        } else {
            const auto before = before_the_turn(read.text, *record, change, new_orientation);
            if (!before || hash::compute_bytes_xxhash64(*before) != record->hash) {
                return failure("The sidecar was changed after the fix in other places; left as is");
            }
            const std::optional<uint16_t> reads_as =
                change == SidecarChange::Replaced ? std::optional<uint16_t>(old_orientation) : std::nullopt;
            CV_TRY(write_for_change(path, *before, Placement::Replace, &read.text, kLeft, reads_as));
            const auto back = read_text(path);
            if (back.err != 0 || hash::compute_bytes_xxhash64(back.text) != record->hash)
                return failure("The sidecar does not read back as it was before the fix");
            return ok();
        }
    }
    // Journals written before undo records were kept (their items have none) are still undone:
    // the value is put back as the old orientation, an added attribute taken out.
    switch (change) {
        case SidecarChange::Added:
            return write_for_change(path, remove_added_orientation(read.text), Placement::Replace, &read.text,
                                    kLeft, std::nullopt);
        case SidecarChange::Replaced: {
            CV_ASSIGN(const std::string restored, set_orientation(read.text, old_orientation));
            return write_for_change(path, restored, Placement::Replace, &read.text, kLeft, old_orientation);
        }
        case SidecarChange::Created:
            if (::unlink(path.c_str()) != 0)
                return failure(with_os_text("Cannot write the sidecar: ", errno));
            sync_folder(folder_of(path));
            return ok();
    }
    return ok();
}

Status write_sidecar(const fs::path& path, std::string_view text, Placement placement,
                     const std::optional<std::string>& unchanged_from) {
    constexpr std::string_view kRace = "The sidecar changed while the finish was writing it";
    const auto ec =
        write_through_temporary(path, text, placement, unchanged_from ? &*unchanged_from : nullptr);
    if (!ec) return ok();
    if (ec == std::errc::operation_canceled ||
        (placement == Placement::OnlyNew && ec == std::errc::file_exists))
        return failure(std::string(kRace));
    return failure(with_os_text("Cannot write the sidecar: ", ec.value()));
}

}  // namespace corvane::core::file_ops::xmp
