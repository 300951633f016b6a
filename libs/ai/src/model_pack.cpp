/*
 * Reads a model pack's JSON manifest, checks that the pack's required files are there, and
 * computes SHA-256 digests over a file or a folder tree. Opening goes one way: the manifest's text
 * is read whole, parsed, checked for format and required roles, and only then wrapped in a
 * ModelPack, whose file lookup relies on those checks. Digests are a separate call that opening
 * does not make. Bad manifests and failed system calls come back as error results.
 */
#include "corvane/ai/model_pack.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

// Owns one descriptor and closes it on every way out, early returns included. Copying is deleted
// because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct ChecksumDeleter {
    void operator()(GChecksum* c) const { g_checksum_free(c); }
};
using Checksum = std::unique_ptr<GChecksum, ChecksumDeleter>;

// Streams a file into the digest without holding it whole in memory (models run to gigabytes).
core::Status feed_file(GChecksum* sum, const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return AppError::io(errno);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal can interrupt a read before any byte arrives; that is retried, not
            // reported.
            if (errno == EINTR) continue;
            return AppError::io(errno);
        }
        if (n == 0) return {};
        g_checksum_update(sum, buffer.data(), n);
    }
}

// Puts the replacement character in place of bytes that are not valid UTF-8, since Linux file
// names may hold any encoding. GLib allocates the result, hence the g_free.
std::string utf8_lossy(const std::string& bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// Takes the manifest's members one by one; the first one missing or mistyped is kept as the failure
// and every read after it gives a default, so a wrong manifest is read to its end without throwing.
struct ManifestReader {
    std::optional<std::string> failure;

    void fail(std::string text) {
        // Keeps the earliest message, so the error names the first member that went wrong in
        // reading order.
        if (!failure) failure = std::move(text);
    }

    // The pointer leads into object and is valid only while that lives. Null means the failure is
    // already noted, so callers just return a default.
    const nlohmann::json* member(const nlohmann::json& object, const char* key) {
        if (!object.is_object()) {
            fail(std::string("cannot read \"") + key + "\" of a value that is not an object");
            return nullptr;
        }
        const auto it = object.find(key);
        if (it == object.end()) {
            fail(std::string("missing member \"") + key + "\"");
            return nullptr;
        }
        return &*it;
    }

    // Numbers convert as the JSON library converts them; whether an unsigned member came unsigned is
    // checked over the whole manifest afterwards.
    template <class T>
    T take(const nlohmann::json& object, const char* key) {
        const auto* value = member(object, key);
        if (!value) return T{};
        if constexpr (std::is_same_v<T, std::string>) {
            if (value->is_string()) return value->template get<std::string>();
            fail(std::string("\"") + key + "\" is not a string");
        } else {
            if (value->is_number()) return value->template get<T>();
            fail(std::string("\"") + key + "\" is not a number");
        }
        return T{};
    }

    std::array<float, 3> take_three(const nlohmann::json& object, const char* key) {
        std::array<float, 3> out{};
        const auto* value = member(object, key);
        if (!value) return out;
        if (!value->is_array() || value->size() != 3) {
            fail(std::string("\"") + key + "\" must hold exactly 3 numbers");
            return out;
        }
        for (size_t i = 0; i < 3; ++i) {
            if (!(*value)[i].is_number()) {
                fail(std::string("\"") + key + "\" must hold exactly 3 numbers");
                return out;
            }
            out[i] = (*value)[i].get<float>();
        }
        return out;
    }
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return AppError::io(errno);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io(errno);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Problems are reported in a fixed order: repeated member, broken JSON, wrong root type, missing
// or mistyped member, then sign. Repetition has to be caught during parsing, because the finished
// object holds one value per key.
Result<Manifest> ModelPack::parse_manifest(std::string_view text) {
    using nlohmann::json;
    const auto bad = [](const std::string& why) {
        return AppError::make(AppErrorCode::InternalError, "Bad model pack manifest: " + why);
    };
    // Top-level members may not repeat; nlohmann would silently keep the last one.
    std::set<std::string> seen;
    std::optional<std::string> repeated;
    json::parser_callback_t refuse_repeats = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 means the root object's own keys; a "path" key inside files lies deeper and may
        // occur once per role.
        if (event == json::parse_event_t::key && depth == 1) {
            const auto key = parsed.get<std::string>();
            if (!seen.insert(key).second && !repeated) repeated = key;
        }
        return true;
    };
    // The last argument turns exceptions off: a syntax error yields a discarded value, which is
    // tested below.
    const json root = json::parse(text.begin(), text.end(), refuse_repeats, false);
    if (repeated) return bad("duplicate member \"" + *repeated + "\"");
    if (root.is_discarded()) return bad("not JSON");
    if (!root.is_object()) return bad("the manifest is not an object");
    ManifestReader read;
    Manifest m;
    m.format = read.take<uint32_t>(root, "format");
    m.model_id = read.take<std::string>(root, "model_id");
    m.dim = read.take<uint64_t>(root, "dim");
    m.seq_len = read.take<uint64_t>(root, "seq_len");
    m.image_size = read.take<uint32_t>(root, "image_size");
    m.image_mean = read.take_three(root, "image_mean");
    m.image_std = read.take_three(root, "image_std");
    m.min_macos = read.take<std::string>(root, "min_macos");
    if (const auto* files = read.member(root, "files")) {
        // Without this test an array would be walked too, with its indices taken as roles.
        if (!files->is_object())
            read.fail("\"files\" is not an object");
        else
            for (const auto& [role, entry] : files->items())
                m.files[role] =
                    PackFile{read.take<std::string>(entry, "path"), read.take<std::string>(entry, "sha256")};
    }
    if (read.failure) return bad(*read.failure);
    // A size of 512 is held as unsigned, -1 as signed and 512.0 as floating point, so the last two
    // are refused.
    for (const auto& [key, value] : root.items()) {
        // Unsigned members must not come as negative numbers the reader would wrap around.
        if ((key == "format" || key == "dim" || key == "seq_len" || key == "image_size") &&
            !value.is_number_unsigned())
            return bad("\"" + key + "\" is not an unsigned integer");
    }
    return m;
}

Result<ModelPack> ModelPack::open(const std::filesystem::path& dir) {
    CV_ASSIGN(auto text, read_whole_file(dir / "manifest.json"));
    CV_ASSIGN(auto manifest, parse_manifest(text));
    if (manifest.format != 1)
        return AppError::make(AppErrorCode::InternalError,
                              "Model pack format " + std::to_string(manifest.format) + " is not 1");
    // Extra entries in files are kept as they are and not looked up on disk.
    for (const auto role : kRequiredRoles) {
        const auto found = manifest.files.find(std::string(role));
        if (found == manifest.files.end())
            return AppError::make(AppErrorCode::InternalError, "Model pack has no " + std::string(role));
        struct stat st {};
        if (::stat((dir / found->second.path).c_str(), &st) != 0)
            return AppError::not_found("Model pack file", found->second.path);
    }
    return ModelPack(dir, std::move(manifest));
}

// The role must be one of kRequiredRoles, which open has found present. The assert states this but
// vanishes under NDEBUG; at then throws std::out_of_range for a role the manifest lacks.
std::filesystem::path ModelPack::file(std::string_view role) const {
    assert(std::find(kRequiredRoles.begin(), kRequiredRoles.end(), role) != kRequiredRoles.end());
    return dir_ / manifest_.files.at(std::string(role)).path;
}

// A regular file gives the digest of its content alone. A folder gives one digest over its files
// in sorted order, each as relative path, zero byte and content, so renaming or moving a file
// changes it, while an empty folder leaves no trace.
Result<std::string> tree_sha256(const std::filesystem::path& path) {
    Checksum sum(g_checksum_new(G_CHECKSUM_SHA256));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return AppError::io(errno);
    if (S_ISREG(st.st_mode)) {
        CV_TRY(feed_file(sum.get(), path));
        return std::string(g_checksum_get_string(sum.get()));
    }
    struct Record {
        // Path parts stay apart for sorting: a/b is {a, b} and comes before a-b, because "a" is a
        // prefix of "a-b". As joined text a-b would come first, since '-' is below '/'.
        std::vector<std::string> key;
        std::filesystem::path file;
    };
    std::vector<Record> records;
    // Folders still to visit; the order they are taken in does not matter, as the records are
    // sorted before hashing.
    std::vector<std::filesystem::path> stack{path};
    while (!stack.empty()) {
        const auto folder = stack.back();
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) return AppError::io(ec);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) return AppError::io(ec);
            const auto& entry = *it;
            // Links to folders are not followed: an unpacked pack holds none, and following them
            // could walk outside the pack or loop.
            const bool folder_entry = entry.is_directory(ec) && !entry.is_symlink(ec);
            if (folder_entry) {
                stack.push_back(entry.path());
                continue;
            }
            Record r;
            // Keys are relative to the starting folder, so the same tree in another place gives
            // the same digest.
            for (const auto& part : entry.path().lexically_relative(path))
                r.key.push_back(utf8_lossy(part.string()));
            r.file = entry.path();
            records.push_back(std::move(r));
        }
        // A failed increment can leave the iterator at its end, which stops the loop before the
        // check inside it runs.
        if (ec) return AppError::io(ec);
    }
    // Component-wise comparison: a shorter prefix list sorts first, unlike the joined text.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    for (const auto& r : records) {
        std::string joined;
        for (size_t i = 0; i < r.key.size(); ++i) {
            if (i) joined += '/';
            joined += r.key[i];
        }
        // A path cannot contain a zero byte, so it marks where the name ends: file "ab" holding
        // "c" and file "a" holding "bc" feed different bytes.
        joined.push_back('\0');
        g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(joined.data()), joined.size());
        CV_TRY(feed_file(sum.get(), r.file));
    }
    return std::string(g_checksum_get_string(sum.get()));
}

}  // namespace corvane::ai
