/*
 * Turns rename settings and a set of photos into new file names, then carries the renames out on
 * disk and in the database. JSON becomes a config, and build_rename_plan sorts the candidates,
 * numbers them, renders and cleans a stem for each, and resolves clashes against the disk and
 * against stems already handed out. Planning only reads the disk; apply_rename_plan does the
 * changing, so a plan can be looked at before it is run. It journals every planned file before
 * touching the first one, renames without overwriting, and records the results in batches once the
 * folders are synced.
 */
#include "corvane/core/file_ops/rename.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "corvane_core::file_ops::rename";

// A file name is at most 255 bytes on ext4 and most other file systems Corvane meets.
constexpr size_t kNameMax = 255;

AppError bad_input(std::string message) {
    return AppError::make(AppErrorCode::InvalidInput, std::move(message));
}
AppError rename_failure(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

// Compares the text with its sanitized form: valid UTF-8 is expected to come through unchanged, so
// a difference means that some bytes had to be replaced.
bool valid_utf8(const std::string& bytes) {
    return text::sanitize_utf8(bytes) == bytes;
}

// The words are matched exactly, including letter case, so "original" is as unknown as a
// misspelling and gives nullopt.
std::optional<RenameTemplateType> template_type_from_word(std::string_view word) {
    if (word == "SessionNumber") return RenameTemplateType::SessionNumber;
    if (word == "DateNumber") return RenameTemplateType::DateNumber;
    if (word == "Original") return RenameTemplateType::Original;
    if (word == "Custom") return RenameTemplateType::Custom;
    return std::nullopt;
}

// Shared by the object and array forms of a template. A null value counts as no value, so
// ["Original", null] is accepted while ["Original", "x"] is refused. Custom accepts an empty
// string here; render_stem later falls back to the session and number when the result is blank.
Result<RenameTemplate> template_from_parts(const json& type, const json* value) {
    if (!type.is_string()) return bad_input("The rename template's \"type\" must be a string");
    const auto kind = template_type_from_word(type.get_ref<const std::string&>());
    if (!kind) {
        return bad_input("Unknown rename template type \"" + type.get<std::string>() +
                         "\", expected SessionNumber, DateNumber, Original or Custom");
    }
    const bool has_value = value != nullptr && !value->is_null();
    if (*kind == RenameTemplateType::Custom) {
        if (!has_value || !value->is_string())
            return bad_input("A Custom rename template needs a string \"value\"");
        return RenameTemplate{*kind, value->get<std::string>()};
    }
    if (has_value) return bad_input("The rename template " + type.get<std::string>() + " takes no \"value\"");
    return RenameTemplate{*kind, {}};
}

// Separates two outcomes that callers must not mix up: a missing or null member is success with an
// empty optional, while a member of the wrong type is an error naming that member.
Result<std::optional<std::string>> optional_text(const json* value, std::string_view member) {
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return bad_input("\"" + std::string(member) + "\" must be a string or null");
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<uint32_t>> optional_number(const json* value) {
    if (value == nullptr || value->is_null()) return std::optional<uint32_t>{};
    // The range is checked on the 64-bit value before narrowing, so 4294967296 is refused instead
    // of wrapping to 0. Parsed values such as -1 and 5.0 are not of the unsigned kind and are
    // refused as well.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return bad_input("\"start_number\" must be an unsigned 32-bit number or null");
    }
    return std::optional<uint32_t>{value->get<uint32_t>()};
}

// Returns a pointer into the given object, valid only while that object lives and is not changed.
// A null pointer means the member is absent, which differs from a member holding JSON null.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Array counterpart of member(): an index past the end gives null, so trailing members of an array
// can simply be left out.
const json* element(const json& array, size_t index) {
    return index < array.size() ? &array[index] : nullptr;
}

// The day is taken in the machine's local time zone, so one instant can give different dates on
// two machines. An empty string signals that the conversion failed.
std::string local_date(std::time_t seconds) {
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    char out[32];
    const size_t n = std::strftime(out, sizeof out, "%Y-%m-%d", &local);
    return std::string(out, n);
}

// Zero-pads so that names sort in number order. The width follows the number of photos, not the
// number itself: 7 among 120 photos gives "0007", among 10000 photos "00007". A number that is
// already longer is kept whole, so 12345 among 10 photos stays "12345".
std::string number_text(uint32_t number, uint64_t candidate_count) {
    const size_t width = candidate_count >= 10000 ? 5 : 4;
    std::string digits = std::to_string(number);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

void replace_all(std::string& text, std::string_view token, std::string_view with) {
    // The search resumes behind the inserted text, so a replacement that contains the token itself
    // cannot make the loop run forever.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
        text.replace(at, token.size(), with);
    }
}

// Empty text counts as blank too, since there is no character to disprove it. The text is decoded
// first so that spaces outside ASCII are recognised.
bool is_blank(std::string_view text) {
    for (const char32_t c : text::decode_utf8(text)) {
        if (!text::is_space(c)) return false;
    }
    return true;
}

// Folds only A to Z; bytes of non-ASCII characters must match exactly. Comparing bytes one by one
// is enough because this folding never changes a length.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An inode number is unique only within its device, so both are needed to tell whether two paths
// lead to the same file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link is identified as itself and not as its
    // target. A dangling link therefore still counts as existing, as it must for a rename that
    // acts on the link.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// A file found while listing a folder. The identity stays empty when the file could not be
// examined, for instance because it vanished after the listing; such a file can then be recognised
// as a photo's own only by its path.
struct ExistingFile {
    fs::path path;
    std::optional<FileIdentity> identity;
};

// A bare file name has an empty parent path, which cannot be listed or joined meaningfully, so the
// default folder stands in for it.
fs::path folder_of(const fs::path& path, const fs::path& default_folder) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? default_folder : parent;
}

// Every regular file in the photos' folders by its lower-cased stem, each folder listed once.
std::unordered_map<std::string, std::vector<ExistingFile>> existing_stems(
    const std::vector<RenameCandidate>& candidates, const fs::path& default_folder) {
    std::unordered_map<std::string, std::vector<ExistingFile>> by_stem;
    std::unordered_set<std::string> listed;
    for (const auto& candidate : candidates) {
        for (const auto& file : candidate.files) {
            const fs::path folder = folder_of(file.path, default_folder);
            // The set of visited folders keeps a folder shared by many photos from being read
            // again for each of their files, which would also add its entries repeatedly.
            if (!listed.insert(folder.string()).second) continue;
            std::error_code ec;
            fs::directory_iterator it(folder, ec);
            if (ec) continue;  // an unreadable folder counts as empty; the rename still refuses taken names
            for (const fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                std::error_code status_ec;
                // symlink_status looks at the entry itself, so symbolic links are left out even
                // when they point to regular files. A rename onto such a name is still refused
                // later, because rename_one does not replace existing entries.
                if (it->symlink_status(status_ec).type() != fs::file_type::regular || status_ec) continue;
                const std::string stem = it->path().stem().string();
                if (!valid_utf8(stem)) continue;
                // The key drops both folder and extension, so "IMG_1.JPG" and "img_1.xmp" land in
                // the same list. A stem used in one of the folders is thereby treated as used in
                // all of them.
                by_stem[text::to_lower(stem)].push_back({it->path(), identity_of(it->path())});
            }
        }
    }
    return by_stem;
}

}  // namespace

Result<RenameTemplate> rename_template_from_json(const json& value) {
    if (value.is_object()) {
        const json* type = member(value, "type");
        if (type == nullptr) return bad_input("The rename template needs a \"type\"");
        return template_from_parts(*type, member(value, "value"));
    }
    if (value.is_array()) {
        if (value.empty() || value.size() > 2)
            return bad_input("A rename template array holds a type and a value");
        return template_from_parts(value[0], element(value, 1));
    }
    return bad_input("A rename template is an object or an array");
}

// Accepts an object with named members or an array in the order template, session_name,
// session_date, start_number. Both are first reduced to four pointers, null where a member is
// absent, so that one set of checks serves both. Only the template is required; the others stay
// empty when missing or null.
Result<RenameConfig> rename_config_from_json(const json& value) {
    const json* naming = nullptr;
    const json* session_name = nullptr;
    const json* session_date = nullptr;
    const json* start_number = nullptr;
    if (value.is_object()) {
        naming = member(value, "template");
        session_name = member(value, "session_name");
        session_date = member(value, "session_date");
        start_number = member(value, "start_number");
    } else if (value.is_array()) {
        if (value.size() > 4) return bad_input("A rename settings array holds at most four members");
        naming = element(value, 0);
        session_name = element(value, 1);
        session_date = element(value, 2);
        start_number = element(value, 3);
    } else {
        return bad_input("The rename settings are an object or an array");
    }
    if (naming == nullptr) return bad_input("The rename settings need a \"template\"");
    RenameConfig config;
    CV_ASSIGN(config.naming, rename_template_from_json(*naming));
    CV_ASSIGN(config.session_name, optional_text(session_name, "session_name"));
    CV_ASSIGN(config.session_date, optional_text(session_date, "session_date"));
    CV_ASSIGN(config.start_number, optional_number(start_number));
    return config;
}

// Chooses the file whose stem stands for the whole photo: the first raster file, or the first raw
// file if there is no raster. An asset with neither, or whose chosen path has no stem, gives
// nullopt and cannot be renamed.
std::optional<RenameCandidate> RenameCandidate::from_asset(const model::AssetWithFiles& asset) {
    const model::AssetFile* primary = nullptr;
    for (const auto role : {model::FileRole::Raster, model::FileRole::Raw}) {
        for (const auto& file : asset.files) {
            if (file.file_role == role) {
                primary = &file;
                break;
            }
        }
        if (primary != nullptr) break;
    }
    if (primary == nullptr) return std::nullopt;
    const fs::path primary_path(primary->file_path);
    if (!primary_path.has_stem()) return std::nullopt;
    RenameCandidate candidate;
    candidate.asset_id = asset.asset.id;
    candidate.original_stem = text::sanitize_utf8(primary_path.stem().string());
    candidate.created_at = asset.asset.created_at;
    // All files are carried along, including videos, which the plan does not rename. They are
    // still needed there, so that a video sharing the photo's stem is not mistaken for somebody
    // else's file.
    for (const auto& file : asset.files) {
        const fs::path path(file.file_path);
        std::string extension = path.extension().string();
        // path::extension() includes the dot. It is removed here and put back when the plan builds
        // the new name, so length calculations have to count it separately.
        if (!extension.empty()) extension.erase(0, 1);
        candidate.files.push_back({path, std::move(extension), file.file_role});
    }
    return candidate;
}

// Finds the local date of the earliest photo. Creation times are in milliseconds, and zero or
// negative ones are ignored so that an unset time cannot pull the date back to 1970. With no
// usable time the result is nullopt.
std::optional<std::string> shoot_date(const std::vector<RenameCandidate>& candidates) {
    std::optional<int64_t> earliest;
    for (const auto& candidate : candidates) {
        if (candidate.created_at > 0 && (!earliest || candidate.created_at < *earliest))
            earliest = candidate.created_at;
    }
    if (!earliest) return std::nullopt;
    std::string date = local_date(static_cast<std::time_t>(*earliest / 1000));
    if (date.empty()) return std::nullopt;
    return date;
}

// For session "Lake", number 3 and 40 photos, SessionNumber gives "Lake_0003". Without a session
// date today's date is used, and a missing or blank session name is replaced by that date. The
// result always passes through sanitize_filename_stem, but its length is not limited here;
// fit_stem does that.
std::string render_stem(const RenameTemplate& naming, uint32_t number, uint64_t candidate_count,
                        std::string_view original_stem, const std::optional<std::string>& session_name,
                        const std::optional<std::string>& session_date) {
    const std::string numbered = number_text(number, candidate_count);
    const std::string date = session_date ? *session_date : local_date(std::time(nullptr));
    const std::string session = session_name && !is_blank(*session_name) ? *session_name : date;
    const std::string session_number = session + "_" + numbered;
    std::string stem;
    switch (naming.type) {
        case RenameTemplateType::SessionNumber:
            stem = session_number;
            break;
        case RenameTemplateType::DateNumber:
            stem = date + "_" + numbered;
            break;
        case RenameTemplateType::Original:
            stem = std::string(original_stem);
            break;
        case RenameTemplateType::Custom:
            stem = naming.value;
            replace_all(stem, "{session}", session);
            replace_all(stem, "{number}", numbered);
            replace_all(stem, "{date}", date);
            replace_all(stem, "{original}", original_stem);
            // A template made only of spaces, or of tokens that expand to nothing visible, would
            // leave no usable name, so the session and number are used instead.
            if (is_blank(stem)) stem = session_number;
            break;
    }
    return sanitize_filename_stem(stem);
}

// Makes text usable as a file name stem on Windows as well as on Unix. Replacing the slash also
// keeps a session name or template from leading into another folder. For example, "a/b: c."
// becomes "a_b_ c". The result is never empty.
std::string sanitize_filename_stem(std::string_view stem) {
    std::string out;
    out.reserve(stem.size());
    for (const char c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        const bool refused = byte < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
        out += refused ? '_' : c;
    }
    // Dots and spaces are cut from both ends: Windows drops trailing ones, and a leading dot hides
    // a file on Unix. If nothing else is left, as with "...", the stem becomes "photo".
    const size_t first = out.find_first_not_of(". ");
    if (first == std::string::npos) return "photo";
    out = out.substr(first, out.find_last_not_of(". ") - first + 1);
    // Windows opens the device instead of the file for these names, whatever the extension.
    static const std::unordered_set<std::string> kDevices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    std::string upper = out;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The comparison comes after trimming, so " con " is first reduced to "con" and then becomes
    // "_con". Only the whole stem counts; "console" is left alone.
    if (kDevices.count(upper) != 0) out.insert(0, "_");
    return out;
}

// Shortens a stem so that it and the reserved bytes fit in one file name. With ".jpg" the caller
// reserves 4 bytes, leaving 251 for the stem. Sizes are in bytes, not characters. A reservation
// that uses up the whole limit still leaves a budget of 1.
std::string fit_stem(std::string_view stem, size_t reserved) {
    const size_t budget = reserved < kNameMax ? kNameMax - reserved : 1;
    if (stem.size() <= budget) return std::string(stem);
    // This index is valid because the stem is longer than the budget. If a three-byte character
    // occupies bytes 250 to 252 and the budget is 251, the cut moves back to 250 and the whole
    // character is dropped.
    size_t cut = budget;
    // Never end inside a character: back off over continuation bytes to the start of its sequence.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
        --cut;
    // Cleaning is repeated because the cut can expose a space or dot at the end, or leave a
    // reserved device name.
    return sanitize_filename_stem(stem.substr(0, cut));
}

// Gives each photo one stem shared by all its renamed files, so raw and raster versions stay
// paired. Stems are unique without regard to letter case, both within the plan and against the
// folders as listed at the start.
std::vector<RenamePlanItem> build_rename_plan(const std::vector<RenameCandidate>& candidates,
                                              const RenameConfig& config, const fs::path& default_folder) {
    std::vector<RenameCandidate> sorted = candidates;
    // The order decides the numbering: oldest first, then by original stem, and photos equal in
    // both keep their input order. The same input therefore yields the same numbers.
    std::stable_sort(sorted.begin(), sorted.end(), [](const RenameCandidate& a, const RenameCandidate& b) {
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.original_stem < b.original_stem;
    });
    const uint32_t first_number = config.start_number.value_or(1);
    // Read once, before any name is chosen. Files of other photos in the plan count as taken even
    // if they are to be renamed themselves, because the renames run one after another and the old
    // name may still be occupied when it is needed.
    const auto on_disk = existing_stems(sorted, default_folder);
    // Lower-cased stems already assigned in this plan. These names are not on disk yet, so the
    // folder listing alone would let two photos receive the same one.
    std::unordered_set<std::string> given;

    std::vector<RenamePlanItem> plan;
    plan.reserve(sorted.size());
    for (size_t k = 0; k < sorted.size(); ++k) {
        const RenameCandidate& candidate = sorted[k];
        // A photo's own file does not make its name clash: the same path, the same path text but
        // for the letter case of ASCII letters, or the same file by device and inode (a listing of
        // a case-insensitive volume may spell the name otherwise than the catalogue).
        std::vector<FileIdentity> own;
        for (const auto& file : candidate.files) {
            if (const auto id = identity_of(file.path)) own.push_back(*id);
        }
        const auto is_own = [&](const ExistingFile& existing) {
            for (const auto& file : candidate.files) {
                if (file.path == existing.path ||
                    ascii_case_equal(file.path.string(), existing.path.string())) {
                    return true;
                }
            }
            return existing.identity && std::find(own.begin(), own.end(), *existing.identity) != own.end();
        };
        // A stem from this plan always clashes, whereas one on disk clashes only if at least one
        // file bearing it belongs to something other than this photo. That lets a photo keep its
        // present name when the template yields it again.
        const auto clashes = [&](const std::string& stem) {
            const std::string key = text::to_lower(stem);
            if (given.count(key) != 0) return true;
            const auto found = on_disk.find(key);
            if (found == on_disk.end()) return false;
            return std::any_of(found->second.begin(), found->second.end(),
                               [&](const ExistingFile& existing) { return !is_own(existing); });
        };

        // The stem is shared, so it has to leave room for the longest extension among the files to
        // be renamed, plus one byte for the dot. Videos are skipped because they keep their names.
        size_t longest_extension = 0;
        for (const auto& file : candidate.files) {
            if (file.role == model::FileRole::Video || file.extension.empty()) continue;
            longest_extension = std::max(longest_extension, file.extension.size() + 1);
        }
        const std::string rendered =
            render_stem(config.naming, first_number + static_cast<uint32_t>(k), sorted.size(),
                        candidate.original_stem, config.session_name, config.session_date);
        std::string stem = fit_stem(rendered, longest_extension);
        // If "Lake_0003" is taken, "Lake_0003_2" is tried, then "Lake_0003_3". Each try starts
        // from the rendered stem, so suffixes do not pile up, and the suffix is included in the
        // reserved length, so a long stem is shortened instead of the suffix being cut off.
        for (unsigned n = 2; clashes(stem); ++n) {
            const std::string suffix = "_" + std::to_string(n);
            stem = fit_stem(rendered, longest_extension + suffix.size()) + suffix;
        }
        given.insert(text::to_lower(stem));

        RenamePlanItem item{candidate.asset_id, candidate.original_stem, stem, {}};
        for (const auto& file : candidate.files) {
            if (file.role == model::FileRole::Video) continue;
            const std::string new_name = file.extension.empty() ? stem : stem + "." + file.extension;
            const std::string current_name = file.path.has_filename()
                                                 ? text::sanitize_utf8(file.path.filename().string())
                                                 : candidate.original_stem + "." + file.extension;
            item.files.push_back({file.path, folder_of(file.path, default_folder) / new_name, current_name,
                                  new_name, file.role});
        }
        plan.push_back(std::move(item));
    }
    return plan;
}

// For a single rename: owns the list of folders to sync and flushes it before returning. Callers
// with many files use the other overload, so that a folder is not synced after each file.
Status rename_one(const fs::path& current, const fs::path& target) {
    PendingFolderSyncs syncs;
    auto renamed = rename_one(current, target, syncs);
    syncs.sync_all();
    return renamed;
}

// Renames without ever replacing an existing file. On success the folder is only added to syncs;
// the caller must run sync_all before relying on the rename surviving a crash.
Status rename_one(const fs::path& current, const fs::path& target, PendingFolderSyncs& syncs) {
    // Checked before the equal-path shortcut, so a missing file is reported as a failure even when
    // its name would not change. The identity is also what later proves that a taken target is the
    // file itself.
    const auto source = identity_of(current);
    if (!source) return rename_failure("Source file does not exist: " + current.string());
    if (current == target) return ok();
    const std::error_code renamed = rename_no_replace(current, target);
    if (!renamed) {
        syncs.add(folder_of(target, "."));
        return ok();
    }
    if (renamed != std::errc::file_exists)
        return rename_failure("Failed to rename file: " + os_error_text(renamed.value()));

    // The new name is taken. On a case-insensitive volume a change of letter case finds the file
    // itself there; only then is it renamed, through a temporary name, since a direct rename to a
    // name that is "taken" by the file itself is refused.
    const bool same_folder = current.parent_path() == target.parent_path();
    const bool case_only =
        text::to_lower(current.filename().string()) == text::to_lower(target.filename().string());
    // All three conditions must hold. If the target has vanished meanwhile, its empty identity
    // differs from the source and the rename is refused as well.
    if (!same_folder || !case_only || identity_of(target) != source) {
        return rename_failure("Destination already exists: " + target.string());
    }
    // The temporary name stays in the same folder, so both steps are plain renames within one
    // directory, and the random part keeps it from meeting an existing file.
    const fs::path temporary =
        current.parent_path() / (current.filename().string() + ".case_tmp_" + core::new_uuid_v4());
    if (const auto ec = rename_no_replace(current, temporary)) {
        return rename_failure("Failed to start case rename: " + os_error_text(ec.value()));
    }
    // If the second step fails, the file is moved back to its old name on a best-effort basis; the
    // error reported is that of the second step, whether or not the move back worked.
    if (const auto ec = rename_no_replace(temporary, target)) {
        (void)rename_no_replace(temporary, current);
        return rename_failure("Failed to finish case rename: " + os_error_text(ec.value()));
    }
    syncs.add(folder_of(target, "."));
    return ok();
}

// Runs a plan and reports what was done. A file that cannot be renamed is marked failed and the
// run goes on with the next, so an ok result does not mean that every file was renamed; the
// summary's counts tell.
Result<RenameRunSummary> apply_rename_plan(const std::shared_ptr<db::Database>& db,
                                           const std::string& session_id,
                                           const std::vector<RenamePlanItem>& plan,
                                           const std::shared_ptr<std::atomic<bool>>& cancel,
                                           const RenameProgress& progress,
                                           const std::optional<std::string>& run_id) {
    using model::FileItemState;
    using model::FileOperationStatus;
    const int64_t started = now_ms();
    RenameRunSummary summary;
    summary.operation_id = new_uuid_v4();
    const std::string& op_id = summary.operation_id;
    CV_ASSIGN(const auto shoot, db->with_conn([&](db::Connection& conn) {
        return db::SessionRepository::get_session(conn, session_id);
    }));

    model::FileOperation op;
    op.id = op_id;
    op.operation_type = model::FileOperationType::Move;
    op.status = FileOperationStatus::Running;
    if (shoot) {
        op.source_dir = shoot->destination_dir;
        op.destination_dir = shoot->destination_dir;
    }
    op.total_assets = static_cast<uint32_t>(plan.size());
    op.created_at = started;
    op.started_at = started;
    op.version = 1;
    std::vector<model::FileOperationItem> items;
    for (const auto& photo : plan) {
        for (const auto& file : photo.files) {
            model::FileOperationItem item;
            // Items are numbered across the whole operation, not per photo, which keeps their ids
            // unique. The rename loop later depends on this same photo-then-file order.
            item.id = op_id + "_" + std::to_string(items.size());
            item.operation_id = op_id;
            item.asset_id = photo.asset_id;
            item.file_id = photo.asset_id;
            item.file_role = file.role;
            item.source_path = text::sanitize_utf8(file.current_path.string());
            item.destination_path = text::sanitize_utf8(file.new_path.string());
            struct stat st {};
            // A file that cannot be examined is journalled with size 0 instead of stopping the run
            // here; rename_one decides about it later.
            item.source_size =
                ::stat(file.current_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
            item.destination_size = item.source_size;
            item.state = FileItemState::Pending;
            item.created_at = started;
            item.updated_at = started;
            items.push_back(std::move(item));
        }
    }
    op.total_files = static_cast<uint32_t>(items.size());
    const model::OperationTag tag{session_id, run_id, std::string("rename"), std::nullopt};
    // This must succeed before the first rename. Were files moved earlier, a crash could leave new
    // names on disk with no record of where they came from.
    CV_TRY(db->with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::create_journalled(conn, op, tag, items);
    }));

    // The catalogue follows the files and their items complete in one transaction per batch of
    // photos, after the batch's folders are synced, so the two never disagree after a crash: a
    // file renamed but not yet recorded keeps its item pending, and recovery, finding the file at
    // its destination, settles it.
    struct Renamed {
        const model::FileOperationItem* item;
        size_t photo;
    };
    std::vector<Renamed> pending;
    PendingFolderSyncs syncs;
    bool left_for_recovery = false;
    // Returns ok even when the database refuses the batch: the files are already renamed, so
    // stopping would not undo anything. The failure shows up in failed_files and left_for_recovery
    // instead.
    const auto record_pending = [&]() -> Status {
        if (pending.empty()) return ok();
        syncs.sync_all();
        const auto record = [&] {
            return db->with_conn([&](db::Connection& conn) -> Status {
                return db::transaction(conn, [&]() -> Status {
                    for (const auto& done : pending) {
                        const auto& item = *done.item;
                        CV_TRY(db::FileOperationRepository::update_asset_file_path(
                            conn, item.asset_id, item.source_path, *item.destination_path));
                        CV_TRY(db::FileOperationRepository::move_item(
                            conn, item.id,
                            {FileItemState::Pending, FileItemState::Completed, item.destination_path,
                             item.destination_size, std::nullopt, std::nullopt}));
                    }
                    return ok();
                });
            });
        };
        auto recorded = record();
        // One more attempt for a passing failure. Repeating it is possible because pending is not
        // cleared until both attempts are over.
        if (!recorded) recorded = record();
        if (!recorded) {
            // The files have their new names but the catalogue does not say so: the items stay
            // pending, and recovery settles them.
            log::warn(kTarget, "Could not record renamed files; they are settled at the next start",
                      {{"files", pending.size()}, {"error", recorded.error().text()}});
            summary.failed_files += static_cast<uint32_t>(pending.size());
            left_for_recovery = true;
        } else {
            summary.renamed_files += static_cast<uint32_t>(pending.size());
            for (size_t i = 0; i < pending.size(); ++i) {
                // The files of one photo lie next to each other and in a single batch, so counting
                // the changes of index counts photos: indexes 4, 4, 5 make two. A photo counts as
                // soon as one of its files was renamed.
                if (i == 0 || pending[i].photo != pending[i - 1].photo) ++summary.renamed_photos;
            }
        }
        pending.clear();
        return ok();
    };

    // Walks through items in step with the nested loops below. It advances for failed files too;
    // otherwise every later file would be matched with the wrong journal item.
    size_t next_item = 0;
    for (size_t p = 0; p < plan.size(); ++p) {
        const auto& photo = plan[p];
        // Checked only between photos, so cancelling does not leave one photo with part of its
        // files untried. The flag is optional, and a null pointer means the run cannot be
        // cancelled.
        if (cancel && cancel->load(std::memory_order_seq_cst)) {
            summary.stopped = true;
            break;
        }
        for (const auto& file : photo.files) {
            const auto& item = items[next_item++];
            const auto renamed = rename_one(file.current_path, file.new_path, syncs);
            if (!renamed) {
                const std::string& message = renamed.error().message;
                log::warn(kTarget, "Rename failed for file",
                          {{"source", item.source_path}, {"msg", message}});
                CV_TRY(db->with_conn([&](db::Connection& conn) {
                    return db::FileOperationRepository::move_item(
                        conn, item.id, {FileItemState::Pending, FileItemState::Failed, {}, {}, {}, message});
                }));
                ++summary.failed_files;
                continue;
            }
            pending.push_back({&item, p});
        }
        // A photo's files are recorded together, never split across two batches.
        if (pending.size() >= kRecordBatch) CV_TRY(record_pending());
        // Reported for each photo that was attempted, including those with failed files, and
        // possibly before its batch is recorded.
        if (progress) progress(p + 1, plan.size(), photo.new_stem);
    }
    // Records the last, incomplete batch. It also runs after a cancellation, since the files
    // renamed up to then need their new paths in the catalogue.
    CV_TRY(record_pending());

    // The operation is deliberately left as Running here: giving it a final status would
    // contradict the items that are still pending.
    if (left_for_recovery) return summary;
    FileOperationStatus status;
    std::optional<std::string> error;
    // Cancellation takes precedence over failures. Otherwise 5 renamed and 1 failed gives
    // PartiallyCompleted, 0 renamed and 1 failed gives Failed, and an empty plan gives Completed
    // because nothing failed.
    if (summary.stopped) {
        status = summary.renamed_files > 0 ? FileOperationStatus::PartiallyCompleted
                                           : FileOperationStatus::Cancelled;
        error = "Cancelled by the user";
    } else if (summary.failed_files == 0) {
        status = FileOperationStatus::Completed;
    } else {
        status =
            summary.renamed_files > 0 ? FileOperationStatus::PartiallyCompleted : FileOperationStatus::Failed;
    }
    CV_TRY(db->with_conn([&](db::Connection& conn) -> Status {
        CV_TRY(db::FileOperationRepository::update_operation_progress(conn, op_id, summary.renamed_photos,
                                                                      summary.renamed_files, 0));
        return db::FileOperationRepository::move_operation(conn, op_id, FileOperationStatus::Running, status,
                                                           error);
    }));
    return summary;
}

}  // namespace corvane::core::file_ops
