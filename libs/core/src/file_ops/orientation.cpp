#include "corvane/core/file_ops/orientation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/turn_record.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/pairing.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;

namespace {

AppError io_text(AppErrorCode code, std::string text) {
    return AppError::make(code, std::move(text));
}

AppError from_errno(int err) {
    const auto code = err == ENOENT                   ? AppErrorCode::NotFound
                      : err == EACCES || err == EPERM ? AppErrorCode::PermissionDenied
                                                      : AppErrorCode::IoError;
    return io_text(code, os_error_text(err));
}

// Where a JPEG's XMP packet holds its tiff:Orientation, and the bytes to write there: those the
// caller gives (an undo giving back what was stored), else the digits that say `value` in exactly
// the room the old ones take ("1" becomes "8", "01" becomes "08"), so the packet is rewritten in
// place like the EXIF entry and nothing else in the file moves. None when the packet holds no
// valid orientation: it is left alone then.
struct PacketValue {
    size_t offset = 0;
    std::string digits;
};

Result<std::optional<PacketValue>> packet_value(std::string_view packet, uint16_t value,
                                                const std::optional<std::string>& exact) {
    const auto found = xmp::find_orientation(packet);
    if (!found || !*found || !xmp::orientation_of((*found)->value)) return std::optional<PacketValue>();
    const auto& spot = **found;
    const std::string_view stored = packet.substr(spot.begin, spot.end - spot.begin);
    if (exact) {
        if (exact->size() != stored.size())
            return io_text(AppErrorCode::IoError,
                           "The XMP packet's orientation is not the one the fix wrote");
        return std::optional<PacketValue>(PacketValue{spot.begin, *exact});
    }
    // Only digits can be rewritten at the same length; a reference such as "&#54;" cannot.
    const size_t first = stored.find_first_of("0123456789");
    const size_t last = stored.find_last_of("0123456789");
    const bool plain =
        first != std::string_view::npos &&
        stored.substr(first, last - first + 1).find_first_not_of("0123456789") == std::string_view::npos &&
        stored.find_first_not_of(" \t\r\n+0123456789") == std::string_view::npos;
    if (!plain) {
        return io_text(
            AppErrorCode::IoError,
            "The XMP orientation of the file is written in a form that cannot be rewritten in place");
    }
    PacketValue out{spot.begin + first, std::string(last - first, '0')};
    out.digits += static_cast<char>('0' + value);
    return std::optional<PacketValue>(std::move(out));
}

constexpr const char* kTarget = "corvane_core::file_ops::orientation";
constexpr std::string_view kJpegTemporaryEnd = ".jpg.corvane-tmp";
constexpr std::string_view kChanged = "The file was changed after the fix; left as is";
constexpr std::string_view kChangedMeanwhile = "The file changed while the fix was running";
// Blocks of this size keep the reads few and the memory small, whatever the file's size.
constexpr size_t kBlock = 1024 * 1024;

using Sink = std::function<bool(std::string_view)>;

// Reads the file once from its start to its end, handing `raw` the bytes as they are and `out` the
// bytes as the splices (in file order, apart, inside the file) change them. False when a read
// fails, a splice lies past the end, or a sink stops it.
bool stream_spliced(int fd, const std::vector<exif::Splice>& splices, const Sink& out, const Sink& raw) {
    // No larger than the file: a block this size is mapped anew and unmapped on every call, which
    // for a shoot of small files on several threads cost more than reading them. Kept by the thread
    // from one call to the next: the program's threads share one malloc arena, and a block of a
    // file's size taken and given back for every file waited on its lock. Not zeroed: every byte
    // handed on is read into it first.
    struct stat st {};
    const size_t block = ::fstat(fd, &st) == 0 && st.st_size >= 0
                             ? std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, 4096, kBlock)
                             : kBlock;
    thread_local std::unique_ptr<char[]> kept;
    thread_local size_t kept_size = 0;
    if (kept_size < block) {
        kept.reset();
        kept = std::make_unique_for_overwrite<char[]>(block);
        kept_size = block;
    }
    char* const buffer = kept.get();
    uint64_t position = 0;
    uint64_t skip_until = 0;  // bytes before it are removed by a splice
    size_t next = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, block, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const uint64_t end = position + static_cast<uint64_t>(n);
        const auto emit = [&](uint64_t from, uint64_t to) {
            return from >= to ||
                   out(std::string_view(buffer + (from - position), static_cast<size_t>(to - from)));
        };
        if (raw && !raw(std::string_view(buffer, static_cast<size_t>(n)))) return false;
        uint64_t cursor = std::max(position, skip_until);
        for (; next < splices.size() && splices[next].at < end; ++next) {
            const auto& splice = splices[next];
            if (splice.at < cursor) return false;
            if (!emit(cursor, splice.at) || (!splice.inserted.empty() && !out(splice.inserted))) return false;
            skip_until = splice.at + splice.removed;
            cursor = std::min(std::max(splice.at, skip_until), end);
        }
        if (!emit(std::min(cursor, end), end)) return false;
        position = end;
    }
    // What is inserted at the very end of the file.
    for (; next < splices.size(); ++next) {
        const auto& splice = splices[next];
        if (splice.at != position || splice.removed != 0 || splice.at < skip_until) return false;
        if (!out(splice.inserted)) return false;
    }
    return skip_until <= position;
}

std::optional<std::string> digest_of(int fd, const std::vector<exif::Splice>& splices,
                                     std::optional<std::string>* raw_digest = nullptr) {
    hash::Hasher out;
    hash::Hasher raw;
    const Sink into_raw = [&](std::string_view b) { return raw.update(b); };
    if (!stream_spliced(
            fd, splices, [&](std::string_view b) { return out.update(b); }, raw_digest ? into_raw : Sink()))
        return std::nullopt;
    if (raw_digest) *raw_digest = raw.digest();
    return out.digest();
}

// The changes that give the JPEG the orientation entry `value`, its packet's value following.
Result<std::vector<exif::Splice>> insertion_splices(const std::string& path, uint16_t value) {
    CV_ASSIGN(auto splices, exif::orientation_insertion(path, value));
    if (const auto packet = exif::jpeg_xmp_packet(path)) {
        CV_ASSIGN(const auto held, packet_value(packet->text, value, std::nullopt));
        if (held) splices.push_back({packet->position + held->offset, held->digits.size(), held->digits});
    }
    std::sort(splices.begin(), splices.end(),
              [](const exif::Splice& a, const exif::Splice& b) { return a.at < b.at; });
    return splices;
}

// The changes that take `forward` back, at their places in the file it makes: each puts back the
// bytes it replaced, read from the file as it is now.
Result<std::vector<exif::Splice>> undoing(const std::string& path, const std::vector<exif::Splice>& forward) {
    auto file = open_regular_file(path, O_RDONLY);
    if (!file) return from_errno(errno);
    std::vector<exif::Splice> back;
    int64_t shift = 0;
    for (const auto& splice : forward) {
        std::string was(splice.removed, '\0');
        size_t done = 0;
        while (done < was.size()) {
            const ssize_t n = ::pread(file.get(), was.data() + done, was.size() - done,
                                      static_cast<off_t>(splice.at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return io_text(AppErrorCode::IoError, "Cannot read the file to turn it");
            done += static_cast<size_t>(n);
        }
        back.push_back({static_cast<uint64_t>(static_cast<int64_t>(splice.at) + shift),
                        splice.inserted.size(), std::move(was)});
        shift += static_cast<int64_t>(splice.inserted.size()) - static_cast<int64_t>(splice.removed);
    }
    return back;
}

// The undo's changes a record keeps for a turn that added the entry; none for any other.
std::optional<std::vector<exif::Splice>> splices_of(const std::optional<std::string>& record) {
    const auto parsed = turn_record_of(record);
    if (!parsed) return std::nullopt;
    return parsed->splices;
}

// The file a rewrite replaces: the path, or the file a symbolic link there leads to.
Result<fs::path> rewritten_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return from_errno(errno);
    if (!S_ISLNK(st.st_mode)) return fs::path(path);
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec) return io_text(AppErrorCode::NotFound, "The file is a link that leads nowhere");
    return target;
}

}  // namespace

Status copy_spliced(int source, int into, const std::vector<exif::Splice>& splices,
                    const std::string& source_hash, const std::optional<std::string>& result_hash,
                    std::string_view changed) {
    hash::Hasher raw;
    hash::Hasher out;
    int write_error = 0;
    const bool streamed = stream_spliced(
        source, splices,
        [&](std::string_view bytes) {
            if (!out.update(bytes)) return false;
            while (!bytes.empty()) {
                const ssize_t n = ::write(into, bytes.data(), bytes.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    write_error = n < 0 ? errno : EIO;
                    return false;
                }
                bytes.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        },
        [&](std::string_view bytes) { return raw.update(bytes); });
    if (!streamed) {
        if (write_error != 0) return from_errno(write_error);
        return io_text(AppErrorCode::IoError, "Cannot read the file to write it anew");
    }
    if (raw.digest() != source_hash) return io_text(AppErrorCode::IoError, std::string(changed));
    if (result_hash && out.digest() != *result_hash)
        return io_text(AppErrorCode::IoError, std::string(kChanged));
    return ok();
}

namespace {

// Writes the file anew as `splices` change it: through a temporary created exclusively beside it,
// synced, then renamed over it and the folder synced. Only while the file hashes `source_hash`
// (`changed` otherwise), and, when given, only when the new bytes hash `result_hash`.
Status write_spliced(const std::string& path, const std::vector<exif::Splice>& splices,
                     const std::string& source_hash, const std::optional<std::string>& result_hash,
                     std::string_view changed) {
    CV_ASSIGN(const auto target, rewritten_file(path));
    auto source = open_regular_file(target, O_RDONLY);
    if (!source) return from_errno(errno);
    struct stat was {};
    if (::fstat(source.get(), &was) != 0) return from_errno(errno);
    TemporaryFile temporary;
    if (!temporary.create(target, kJpegTemporaryEnd)) return from_errno(errno);
    // The photo keeps the permissions its owner gave it (best effort).
    (void)::fchmod(temporary.fd(), was.st_mode & 07777);
    CV_TRY(copy_spliced(source.get(), temporary.fd(), splices, source_hash, result_hash, changed));
    if (::fsync(temporary.fd()) != 0) return from_errno(errno);
    if (const int err = temporary.close(); err != 0) return from_errno(err);
    // Another program's write since the read would be lost by the rename.
    struct stat now {};
    if (::stat(target.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_size != was.st_size ||
        now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
        return io_text(AppErrorCode::IoError, std::string(changed));
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return from_errno(errno);
    temporary.placed();
    sync_folder(target.parent_path());
    return ok();
}

// The undo of a turn that wrote the file anew: anew again with the recorded changes, only when
// that gives the bytes from before the turn.
Result<ExifUndo> undo_rewrite(const std::string& path, const std::string& before,
                              const std::vector<exif::Splice>& back, uint16_t turned,
                              const std::optional<std::string>& packet) {
    (void)remove_jpeg_temporaries(path);
    std::optional<std::string> now;
    std::optional<std::string> restored;
    {
        auto file = open_regular_file(path, O_RDONLY);
        if (!file) return io_text(AppErrorCode::IoError, "Cannot read the file to put its orientation back");
        restored = digest_of(file.get(), back, &now);
        // Changes that do not fit the file (one already back is shorter) say nothing of its bytes.
        if (!restored) now = hash::compute_fd_xxhash64(file.get());
    }
    if (now == before) return ExifUndo::AlreadyBack;
    if (!now) return io_text(AppErrorCode::IoError, "Cannot read the file to put its orientation back");
    // The changes take out the entry whatever it holds: a value set since by someone else is theirs.
    if (read_orientation_tag(path) != turned)
        return io_text(AppErrorCode::IoError, "Orientation was changed after the fix; left as is");
    if (packet) {
        const auto held = exif::jpeg_xmp_packet(path);
        if (!held || xmp::read_orientation(held->text) != turned)
            return io_text(AppErrorCode::IoError, "XMP orientation was changed after the fix; left as is");
    }
    if (restored != before) return io_text(AppErrorCode::IoError, std::string(kChanged));
    CV_TRY(write_spliced(path, back, *now, before, kChanged));
    if (hash::compute_file_xxhash64(path) != before)
        return io_text(AppErrorCode::IoError, "The file does not read back as it was before the fix");
    return ExifUndo::Reverted;
}

std::string value_bytes(uint16_t value, bool little) {
    std::string out(2, '\0');
    out[0] = static_cast<char>(little ? value & 0xFF : value >> 8);
    out[1] = static_cast<char>(little ? value >> 8 : value & 0xFF);
    return out;
}

// Whether XMP text holds an orientation, read by namespace as for a sidecar; none when it cannot
// be told (text that is no well-formed XML, or holds more than one).
std::optional<bool> holds_orientation(std::string_view text) {
    const auto found = xmp::find_orientation(text);
    if (!found) return std::nullopt;
    return found->has_value();
}

// A turn keeps one XMP copy of the orientation in agreement with the EXIF: the first standard
// packet. A JPEG may hold others, a second standard packet or extended XMP, which readers such as
// exiftool merge in; one holding an orientation would go on saying the photo's old turn, so the
// photo is refused before any of its files is touched, and so is one whose XMP cannot be read far
// enough to tell. Extended XMP without an orientation (a depth map, say) does not stand in the way.
Status other_xmp_refusal(const std::optional<exif::JpegXmp>& all) {
    if (!all) return ok();
    if (!all->complete) {
        return io_text(
            AppErrorCode::IoError,
            "The file's XMP cannot be read up to its image data to tell whether it holds an orientation");
    }
    for (size_t i = 1; i < all->packets.size(); ++i) {
        const auto holds = holds_orientation(all->packets[i].text);
        if (!holds) {
            return io_text(AppErrorCode::IoError,
                           "The file holds a second XMP packet that cannot be read to tell whether it holds "
                           "an orientation");
        }
        if (*holds) {
            return io_text(AppErrorCode::IoError,
                           "The file holds a second XMP packet with an orientation, which a turn would "
                           "leave as it is");
        }
    }
    for (const auto& extended : all->extended) {
        const auto holds = extended.text ? holds_orientation(*extended.text) : std::nullopt;
        if (!holds) {
            return io_text(AppErrorCode::IoError,
                           "The file's extended XMP cannot be read to tell whether it holds an orientation");
        }
        if (*holds) {
            return io_text(AppErrorCode::IoError,
                           "The file's extended XMP holds an orientation, which a turn would leave as it is");
        }
    }
    return ok();
}

}  // namespace

std::string_view to_word(RotationBlock) {
    return "format";
}

std::optional<uint16_t> read_orientation_tag(const std::string& path) {
    return exif::read_orientation(path);
}

uint16_t read_exif_orientation(const std::string& path) {
    return read_orientation_tag(path).value_or(1);
}

Result<std::optional<uint16_t>> write_exif_orientation(const std::string& path, uint16_t value,
                                                       const std::optional<std::string>& packet_bytes) {
    if (value < 1 || value > 8) {
        return io_text(AppErrorCode::InvalidInput, "Invalid EXIF orientation " + std::to_string(value));
    }
    if (pairing::detect_file_role(path) == model::FileRole::Raw) {
        return io_text(AppErrorCode::PermissionDenied, "RAW files are never modified");
    }
    auto file = open_regular_file(path, O_RDWR);
    if (!file) return from_errno(errno);
    auto tiff = exif::Tiff::over_file(std::move(file));
    if (!tiff) return std::optional<uint16_t>{};
    const auto at = exif::orientation_entry(*tiff);
    if (!at) return std::optional<uint16_t>{};
    // Two bytes are written in place, so the entry must really be one SHORT held in its value
    // field; a LONG would be half-overwritten.
    if (at->type != exif::kShort) {
        return io_text(AppErrorCode::IoError, "The EXIF orientation entry is not a single SHORT value");
    }
    const auto packet = tiff->xmp_packet();
    std::optional<PacketValue> held;
    if (packet) {
        CV_ASSIGN(held, packet_value(packet->text, value, packet_bytes));
    }
    if (const int err = tiff->write_u16(at->value_position, value); err != 0) return from_errno(err);
    if (held && packet->text.compare(held->offset, held->digits.size(), held->digits) != 0) {
        // A packet left behind would show the photo unturned in programs that prefer XMP. When
        // it cannot follow, the EXIF value goes back so the file is as it was.
        if (const int err = tiff->write_in_packet(*packet, held->offset, held->digits); err != 0) {
            (void)tiff->write_u16(at->value_position, at->value);
            return from_errno(err);
        }
    }
    return std::optional<uint16_t>(at->value);
}

std::optional<uint16_t> read_packet_orientation(const std::string& path) {
    auto tiff = exif::Tiff::open(path);
    if (!tiff) return std::nullopt;
    const auto packet = tiff->xmp_packet();
    if (!packet) return std::nullopt;
    return xmp::read_orientation(packet->text);
}

Result<std::string> exif_undo_record(const std::string& path) {
    const auto hash = hash::compute_file_xxhash64(path);
    if (!hash) return io_text(AppErrorCode::IoError, "Cannot read the file to turn it");
    TurnRecord record;
    record.hash = *hash;
    CV_TRY(other_xmp_refusal(exif::jpeg_all_xmp(path)));
    if (const auto packet = exif::jpeg_xmp_packet(path)) {
        // Checked now, so a packet that could not follow the turn fails the photo before any
        // of its files is touched.
        CV_ASSIGN(const auto held, packet_value(packet->text, 1, std::nullopt));
        if (held) {
            const auto spot = xmp::value_range(packet->text);
            record.packet = packet->text.substr(spot->first, spot->second - spot->first);
        }
    }
    if (!read_orientation_tag(path)) {
        if (auto refused = insertion_refusal(path))
            return io_text(AppErrorCode::IoError, std::move(*refused));
        // The value does not change where anything lies, nor what the undo puts back.
        CV_ASSIGN(const auto forward, insertion_splices(path, 1));
        CV_ASSIGN(auto back, undoing(path, forward));
        record.splices = std::move(back);
    }
    return turn_record_text(record);
}

std::optional<std::string> insertion_refusal(const std::string& path) {
    const auto target = rewritten_file(path);
    if (!target) return target.error().message;
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) return os_error_text(errno);
    if (st.st_nlink > 1) {
        return std::string(
            "The file has other names (hard links), from which writing it anew to give it an orientation "
            "would part it");
    }
    const fs::path folder = target->parent_path();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "The file's folder cannot be written, and the file must be written anew there to give it an "
               "orientation: " +
               os_error_text(errno);
    }
    struct statvfs room {};
    // The copy, and the room its EXIF segment may grow by.
    constexpr uint64_t kGrowth = 64 * 1024;
    if (::statvfs(folder.c_str(), &room) == 0 &&
        static_cast<uint64_t>(room.f_bavail) * room.f_frsize < static_cast<uint64_t>(st.st_size) + kGrowth) {
        return std::string(
            "There is not enough free space beside the file for the copy that gives it an orientation");
    }
    auto planned = insertion_splices(target->string(), 1);
    if (!planned) {
        if (planned.error().code == AppErrorCode::InvalidInput) return std::string(kNoOrientationEntry);
        return planned.error().message;
    }
    return std::nullopt;
}

bool inserts_orientation(const std::optional<std::string>& record) {
    return splices_of(record).has_value();
}

Status insert_exif_orientation(const std::string& path, uint16_t value,
                               const std::optional<std::string>& record) {
    if (value < 1 || value > 8) {
        return io_text(AppErrorCode::InvalidInput, "Invalid EXIF orientation " + std::to_string(value));
    }
    const auto before = hash_of(record);
    const auto recorded = splices_of(record);
    if (!before || !recorded) {
        return io_text(AppErrorCode::InvalidInput,
                       "The journal does not say how to take the orientation out again");
    }
    CV_ASSIGN(const auto forward, insertion_splices(path, value));
    // The undo in the journal must be the one this write needs.
    CV_ASSIGN(const auto back, undoing(path, forward));
    if (back != *recorded) return io_text(AppErrorCode::IoError, std::string(kChangedMeanwhile));
    return write_spliced(path, forward, *before, std::nullopt, kChangedMeanwhile);
}

Status write_jpeg_spliced(const std::string& path, const std::vector<exif::Splice>& splices,
                          const std::string& source_hash, const std::optional<std::string>& result_hash) {
    return write_spliced(path, splices, source_hash, result_hash, kChangedMeanwhile);
}

std::optional<std::pair<std::string, std::string>> spliced_hashes(const std::string& path,
                                                                  const std::vector<exif::Splice>& splices) {
    auto file = open_regular_file(path, O_RDONLY);
    if (!file) return std::nullopt;
    std::optional<std::string> now;
    const auto after = digest_of(file.get(), splices, &now);
    if (!after || !now) return std::nullopt;
    return std::pair{*now, *after};
}

uint32_t remove_jpeg_temporaries(const std::string& path) {
    const auto target = rewritten_file(path);
    const auto removed = remove_temporaries(target ? *target : fs::path(path), kJpegTemporaryEnd);
    for (const auto& gone : removed) {
        log::info(kTarget, "Removed a photo's temporary left by an interrupted write",
                  {{"tmp", gone.string()}});
    }
    return static_cast<uint32_t>(removed.size());
}

Result<ExifUndo> undo_exif_turn(const std::string& path, uint16_t previous, uint16_t turned,
                                const std::optional<std::string>& record) {
    const auto packet = packet_bytes_of(record);
    const auto before = hash_of(record);
    if (!before) {
        const auto tag = read_orientation_tag(path);
        if (!tag) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
        if (*tag != turned)
            return io_text(AppErrorCode::IoError, "Orientation was changed after the fix; left as is");
        if (packet && read_packet_orientation(path) != turned)
            return io_text(AppErrorCode::IoError, "XMP orientation was changed after the fix; left as is");
        CV_ASSIGN(const auto written, write_exif_orientation(path, previous, packet));
        if (!written) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
        return ExifUndo::Reverted;
    }
    if (const auto back = splices_of(record)) return undo_rewrite(path, *before, *back, turned, packet);

    auto file = open_regular_file(path, O_RDONLY);
    if (!file) return io_text(AppErrorCode::IoError, "Cannot read the file to put its orientation back");
    // The values the undo would write, at their places: the file is read once, hashed as it is and
    // as the write would leave it, and never held whole.
    std::optional<uint16_t> tag;
    std::optional<uint16_t> in_packet;
    std::vector<exif::Splice> restore;
    bool restorable = false;
    if (auto tiff = exif::Tiff::over_file(UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)))) {
        const auto at = exif::orientation_entry(*tiff);
        if (at) tag = at->value;
        if (at && at->type == exif::kShort) {
            restorable = true;
            restore.push_back(
                {tiff->position_of(at->value_position), 2, value_bytes(previous, tiff->little_endian())});
            if (packet) {
                const auto held = tiff->xmp_packet();
                in_packet = held ? xmp::read_orientation(held->text) : std::nullopt;
                const auto spot = held ? packet_value(held->text, previous, packet)
                                       : Result<std::optional<PacketValue>>(std::optional<PacketValue>());
                if (spot && *spot) {
                    restore.push_back(
                        {held->position + (*spot)->offset, (*spot)->digits.size(), (*spot)->digits});
                } else {
                    restorable = false;
                }
            }
        }
    }
    std::sort(restore.begin(), restore.end(),
              [](const exif::Splice& a, const exif::Splice& b) { return a.at < b.at; });
    std::optional<std::string> now;
    const auto restored = digest_of(file.get(), restorable ? restore : std::vector<exif::Splice>{}, &now);
    file.reset();
    if (!restored) return io_text(AppErrorCode::IoError, "Cannot read the file to put its orientation back");
    if (now == *before) return ExifUndo::AlreadyBack;
    // Each value must read as the turn or its undo left it: one set since by someone else is theirs.
    if (!tag) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
    if (*tag != turned && *tag != previous)
        return io_text(AppErrorCode::IoError, "Orientation was changed after the fix; left as is");
    if (packet && in_packet != turned && in_packet != previous && in_packet != xmp::orientation_of(*packet))
        return io_text(AppErrorCode::IoError, "XMP orientation was changed after the fix; left as is");
    // Written only when the write gives back exactly the bytes the turn found: that proves the file
    // is the one turned, whatever half of the write a crash left.
    if (!restorable || restored != *before) return io_text(AppErrorCode::IoError, std::string(kChanged));
    CV_ASSIGN(const auto written, write_exif_orientation(path, previous, packet));
    if (!written) return io_text(AppErrorCode::IoError, "File has no EXIF orientation tag");
    if (hash::compute_file_xxhash64(path) != *before)
        return io_text(AppErrorCode::IoError, "The file does not read back as it was before the fix");
    return ExifUndo::Reverted;
}

bool exif_turn_on_disk(const std::string& path, uint16_t turned, const std::optional<std::string>& record) {
    if (read_orientation_tag(path) != turned) return false;
    return !packet_bytes_of(record) || read_packet_orientation(path) == turned;
}

std::optional<std::string> packet_bytes_of(const std::optional<std::string>& record) {
    const auto parsed = turn_record_of(record);
    if (!parsed) return std::nullopt;
    return parsed->packet;
}

std::optional<std::string> hash_of(const std::optional<std::string>& record) {
    const auto parsed = turn_record_of(record);
    if (!parsed || parsed->created) return std::nullopt;
    return parsed->hash;
}

std::optional<std::string> sidecar_link_refusal(const std::string& path,
                                                const std::vector<library::LibraryRoot>& roots) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const auto target = xmp::written_file(path);
    if (!target) return target.error().message;
    for (const auto& root : roots) {
        const fs::path base(root.path);
        auto it = target->begin();
        bool inside = true;
        for (const auto& part : base) {
            if (part.empty()) continue;
            if (it == target->end() || *it != part) {
                inside = false;
                break;
            }
            ++it;
        }
        if (inside && it != target->end()) return std::nullopt;
    }
    return "The sidecar is a link to a file outside the library: " + text::sanitize_utf8(target->string());
}

std::optional<uint16_t> compose_orientation(uint16_t orientation, uint32_t clockwise) {
    if (clockwise % 90 != 0 || orientation < 1 || orientation > 8) return std::nullopt;
    // Angle of each orientation (index = orientation) and whether it is mirrored.
    static constexpr uint32_t kAngle[9] = {0, 0, 0, 180, 180, 270, 90, 90, 270};
    static constexpr bool kMirrored[9] = {false, false, true, false, true, true, false, true, false};
    static constexpr uint16_t kPlain[4] = {1, 6, 3, 8};
    static constexpr uint16_t kMirror[4] = {2, 7, 4, 5};
    const uint32_t sum = (kAngle[orientation] + clockwise % 360) % 360;
    return kMirrored[orientation] ? kMirror[sum / 90] : kPlain[sum / 90];
}

uint32_t turn_between(uint16_t previous, uint16_t written) {
    for (const uint32_t turn : {90u, 180u, 270u}) {
        if (compose_orientation(previous, turn) == written) return turn;
    }
    return 0;
}

std::optional<RotationBlock> rotation_block(const model::AssetWithFiles& asset) {
    bool has_raster = false;
    bool has_raw = false;
    for (const auto& f : asset.files) {
        if (f.file_role == model::FileRole::Raw) has_raw = true;
        if (f.file_role != model::FileRole::Raster) continue;
        has_raster = true;
        const auto ext = std::filesystem::path(f.file_path).extension().string();
        std::string lower;
        for (char c : ext)
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower != ".jpg" && lower != ".jpeg") return RotationBlock::Format;
    }
    if (!has_raster && !has_raw) return RotationBlock::Format;
    return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> sidecar_path(const model::AssetWithFiles& asset,
                                                                const std::string& raw_path) {
    for (const auto& f : asset.files) {
        if (f.file_role != model::FileRole::Sidecar) continue;
        const auto ext = std::filesystem::path(f.file_path).extension().string();
        if (ext.size() == 4 && (ext[1] | 0x20) == 'x' && (ext[2] | 0x20) == 'm' && (ext[3] | 0x20) == 'p') {
            return {f.file_path, f.id};
        }
    }
    return {std::filesystem::path(raw_path).replace_extension("xmp").string(), std::nullopt};
}

}  // namespace corvane::core::file_ops
