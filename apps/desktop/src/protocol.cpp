#include "corvane/desktop/protocol.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/image/cache.hpp"
#include "corvane/image/image.hpp"
#include "corvane/image/thumbnail.hpp"
#include "corvane/image/video.hpp"

namespace corvane::desktop::protocol {

namespace {

using Bytes = std::vector<uint8_t>;
using core::model::AssetFile;
using core::model::AssetWithFiles;
using core::model::FileRole;
using image::ThumbnailSize;

constexpr std::string_view kLogTarget = "corvane_desktop_lib::protocol";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoStore = "no-store";
constexpr unsigned kDecodeWorkers = 4;
constexpr uint32_t kFaceMin = 160;
constexpr uint32_t kFaceMax = 1024;
// A cached file of exactly this size is the placeholder an earlier version stored: render again.
constexpr size_t kStalePlaceholderSize = 10232;

struct Uri {
    std::string path;
    std::string host;
    std::optional<std::string> query;
};

// Splits scheme://authority/path?query#fragment without decoding anything: the checks below
// must see the path exactly as the page wrote it.
Uri parse_uri(std::string_view uri) {
    Uri out;
    const size_t colon = uri.find(':');
    std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (const size_t port = authority.rfind(':'); port != std::string_view::npos && !authority.ends_with("]")) {
            authority = authority.substr(0, port);
        }
        out.host = std::string(authority);
    }
    const size_t question = rest.find('?');
    out.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) out.query = std::string(rest.substr(question + 1));
    if (out.path.empty()) out.path.push_back('/');
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator, bool keep_empty) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keep_empty || !part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// An unsigned 32-bit decimal with an optional leading "+"; nothing else.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first piece of the query that starts with `name`, without it.
std::optional<std::string_view> query_param(std::optional<std::string_view> query, std::string_view name) {
    if (!query) return std::nullopt;
    for (std::string_view piece : split(*query, '&', true)) {
        if (piece.starts_with(name)) return piece.substr(name.size());
    }
    return std::nullopt;
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<Bytes> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

class Answer {
public:
    explicit Answer(const SchemeContext& context) : context_(context) {}

    Response text(int status, std::string_view body, bool cors) const {
        Response r;
        r.status = status;
        r.headers.push_back({"Content-Type", "text/plain"});
        if (cors) add_origin(r);
        r.body.assign(body.begin(), body.end());
        return r;
    }

    Response image(std::string_view type, std::string_view cache_control, Bytes body) const {
        Response r;
        r.headers.push_back({"Content-Type", std::string(type)});
        r.headers.push_back({"Cache-Control", std::string(cache_control)});
        add_origin(r);
        r.body = std::move(body);
        return r;
    }

private:
    void add_origin(Response& r) const {
        if (!context_.allowed_origin().empty()) r.headers.push_back({"Access-Control-Allow-Origin", context_.allowed_origin()});
    }
    const SchemeContext& context_;
};

enum class Route { Thumbnail, Preview, Full, Face };

struct Routed {
    Route route;
    std::string id;
    std::string size_text;
};

std::optional<Routed> route_of(const std::string& host, const std::vector<std::string_view>& segments) {
    auto at = [&](size_t i, std::string_view fallback) {
        return std::string(i < segments.size() ? segments[i] : fallback);
    };
    if (host == "thumbnail" && !segments.empty()) return Routed{Route::Thumbnail, at(0, ""), at(1, "grid")};
    if (host == "preview" && !segments.empty()) return Routed{Route::Preview, at(0, ""), "preview"};
    if (host == "full" && !segments.empty()) return Routed{Route::Full, at(0, ""), "preview"};
    if (host == "face" && !segments.empty()) return Routed{Route::Face, at(0, ""), ""};
    if (host == "thumbnail" || host == "preview" || host == "full" || host == "face") return std::nullopt;
    if (segments.size() >= 2) {
        if (segments[0] == "thumbnail") return Routed{Route::Thumbnail, at(1, ""), at(2, "grid")};
        if (segments[0] == "preview") return Routed{Route::Preview, at(1, ""), "preview"};
        if (segments[0] == "face") return Routed{Route::Face, at(1, ""), ""};
    }
    return std::nullopt;
}

// The first file of a role, taken only if it is on disk; a missing first file is not replaced by
// a later one of the same role.
const AssetFile* first_existing(const AssetWithFiles& asset, FileRole role) {
    for (const auto& file : asset.files) {
        if (file.file_role != role) continue;
        return exists(file.file_path) ? &file : nullptr;
    }
    return nullptr;
}

const AssetFile* first_of(const AssetWithFiles& asset, FileRole role) {
    for (const auto& file : asset.files) {
        if (file.file_role == role) return &file;
    }
    return nullptr;
}

// As the catalogue stores it: 0 and 1 mean "read the file itself".
image::OrientationHint hint_of(const AssetFile& file) { return {file.orientation > 1, file.orientation}; }

std::optional<AssetWithFiles> lookup_asset(const ImageState& state, const std::string& id) {
    auto found = state.db->with_read([&](core::db::Connection& conn) { return core::db::AssetRepository::get_asset(conn, id); });
    if (!found || !found->has_value()) return std::nullopt;
    return std::move(**found);
}

Response face_route(const SchemeContext& context, const Answer& answer, const std::string& face_id,
                    std::optional<std::string_view> query) {
    uint32_t s = kFaceMin;
    if (auto text = query_param(query, "s=")) {
        if (auto parsed = parse_u32(*text)) s = std::clamp(*parsed, kFaceMin, kFaceMax);
    }
    const auto not_found = [&] { return answer.text(404, "Face not found", true); };
    const auto state = context.state();
    if (!state) return not_found();

    const std::string key = "face_v2_" + face_id + "_" + std::to_string(s);
    if (auto cached = state->cache->get_cached(key, ThumbnailSize::Micro)) {
        if (auto bytes = read_whole(*cached); bytes && !bytes->empty()) {
            return answer.image("image/jpeg", kImmutable, std::move(*bytes));
        }
    }
    auto face = state->db->with_read([&](core::db::Connection& conn) { return core::faces::face_box(conn, face_id); });
    if (!face || !face->has_value()) return not_found();
    const core::faces::FaceBox& box = **face;
    auto asset = lookup_asset(*state, box.asset_id);
    if (!asset) return not_found();
    const AssetFile* file = first_of(*asset, FileRole::Raster);
    if (!file) file = first_of(*asset, FileRole::Raw);
    if (!file || !exists(file->file_path)) return not_found();
    // The stored orientation is the one the face box was measured on, 0 and 1 included.
    auto crop = image::generate_face_crop(file->file_path, s, {true, file->orientation}, box.x, box.y, box.width,
                                          box.height);
    if (!crop) return not_found();
    (void)state->cache->store(key, ThumbnailSize::Micro, *crop);
    return answer.image("image/jpeg", kImmutable, std::move(*crop));
}

std::string file_stem_label(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() ? "RAW" : core::text::sanitize_utf8(stem);
}

Response asset_route(const SchemeContext& context, const Answer& answer, const Routed& routed,
                     std::optional<std::string_view> query) {
    const ThumbnailSize size = image::thumbnail_size_from_str_opt(routed.size_text).value_or(ThumbnailSize::Grid);
    const uint32_t bound = image::thumbnail_size_bound(size);
    const auto not_found = [&] { return answer.text(404, "Asset not found", true); };
    const auto state = context.state();
    if (!state) return not_found();
    auto asset = lookup_asset(*state, routed.id);
    if (!asset) return not_found();

    const uint32_t version = asset->preview_version();
    const std::string cache_control = cache_control_for(query, version);
    const std::string key = routed.id + "_v" + std::to_string(version);

    if (routed.route != Route::Full) {
        if (auto cached = state->cache->get_cached(key, size)) {
            // An empty file (a write cut short) or the old placeholder's size is rendered again.
            auto bytes = read_whole(*cached);
            if (bytes && !bytes->empty() && bytes->size() != kStalePlaceholderSize) {
                return answer.image("image/jpeg", cache_control, std::move(*bytes));
            }
        }
    }

    const AssetFile* raster = first_existing(*asset, FileRole::Raster);
    const AssetFile* raw = first_existing(*asset, FileRole::Raw);
    const AssetFile* video = first_existing(*asset, FileRole::Video);

    if (routed.route == Route::Full && (raster || raw)) {
        const AssetFile* file = raster ? raster : raw;
        auto full = image::generate_full_bytes(file->file_path, hint_of(*file));
        if (full) return answer.image("image/jpeg", cache_control, std::move(*full));
        core::log::warn(kLogTarget, "Full-size decode failed", {{"asset_id", routed.id}, {"error", full.error().message}});
    }

    std::optional<Bytes> rendered;
    std::string placeholder_label = routed.id;
    if (raster || raw) {
        const AssetFile* file = raster ? raster : raw;
        auto bytes = image::generate_thumbnail_bytes(file->file_path, bound, hint_of(*file));
        if (bytes) {
            rendered = std::move(*bytes);
        } else {
            core::log::warn(kLogTarget,
                            raster ? "Failed to decode raster image, falling back to placeholder"
                                   : "Failed to decode RAW image, falling back to placeholder",
                            {{"asset_id", routed.id}, {"error", bytes.error().message}});
            if (!raster) placeholder_label = file_stem_label(raw->file_path);
        }
    } else if (video) {
        rendered = image::video_poster_jpeg(video->file_path, bound);
    }

    if (!rendered) {
        // Never cached by the web view either: a disk plugged back in must show the photo.
        return answer.image("image/jpeg", kNoStore, image::generate_raw_placeholder(placeholder_label, bound));
    }
    (void)state->cache->store(key, size, *rendered);
    return answer.image("image/jpeg", cache_control, std::move(*rendered));
}

Response handle(const SchemeContext& context, std::string_view raw_uri) {
    const Uri uri = parse_uri(raw_uri);
    const Answer answer(context);
    core::log::debug(kLogTarget, "Received corvane:// protocol request",
                    {{"uri", std::string(raw_uri)}, {"path", uri.path}, {"host", uri.host}});
    if (uri.path.find("..") != std::string::npos || uri.path.find('\\') != std::string::npos ||
        uri.host.find("..") != std::string::npos) {
        core::log::warn(kLogTarget, "Rejected malicious protocol request path", {{"path", uri.path}});
        return answer.text(403, "Forbidden path traversal", false);
    }
    if (uri.host == "test-pattern" || uri.path == "test-pattern" || uri.path == "/test-pattern") {
        return answer.image("image/png", "public, max-age=3600", generate_test_pattern_png());
    }
    const auto segments = split(uri.path, '/', false);
    const auto routed = route_of(uri.host, segments);
    if (!routed) return answer.text(404, "Asset not found", true);
    const std::optional<std::string_view> query =
        uri.query ? std::optional<std::string_view>(*uri.query) : std::nullopt;
    if (routed->route == Route::Face) {
        if (!valid_id(routed->id)) return answer.text(400, "Invalid face ID format", false);
        return face_route(context, answer, routed->id, query);
    }
    if (!valid_id(routed->id)) return answer.text(400, "Invalid asset ID format", false);
    return asset_route(context, answer, *routed, query);
}

// One queue, four workers. The lock is held only while a worker waits for a job, never while it
// runs one, so one slow decode never holds up the other three.
class DecodePool {
public:
    struct Job {
        std::shared_ptr<const SchemeContext> context;
        std::string uri;
        Responder respond;
    };

    static DecodePool& instance() {
        // Built on the first request and never destroyed: the workers live as long as the process.
        static DecodePool* pool = new DecodePool();
        return *pool;
    }

    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    DecodePool() {
        for (unsigned worker = 0; worker < kDecodeWorkers; ++worker) {
            try {
                std::thread([this, worker] { run(worker); }).detach();
            } catch (const std::exception&) {
                std::fputs("spawn decode worker\n", stderr);
                std::abort();
            }
        }
    }

    void run(unsigned worker) {
        pthread_setname_np(pthread_self(), decode_thread_name(worker).c_str());
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Response response = handle_corvane_request(*job.context, job.uri);
            try {
                if (job.respond) job.respond(std::move(response));
            } catch (...) {
                // A responder that throws must not end the worker.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

}  // namespace

void SchemeContext::register_state(ImageState state) {
    auto shared = std::make_shared<const ImageState>(std::move(state));
    std::lock_guard lock(mutex_);
    state_ = std::move(shared);
}

std::shared_ptr<const ImageState> SchemeContext::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Response handle_corvane_request(const SchemeContext& context, std::string_view uri) {
    try {
        return handle(context, uri);
    } catch (const std::exception& e) {
        // Nothing may reach the shell; a fault (memory, most likely) is answered like a missing image.
        core::log::warn(kLogTarget, "Image request failed", {{"uri", std::string(uri)}, {"error", e.what()}});
        return Answer(context).text(404, "Asset not found", true);
    }
}

void spawn_decode(std::shared_ptr<const SchemeContext> context, std::string uri, Responder respond) {
    DecodePool::instance().push({std::move(context), std::move(uri), std::move(respond)});
}

std::string cache_control_for(std::optional<std::string_view> query, uint32_t version) {
    const auto v = query_param(query, "v=");
    if (!v) return std::string(kNoStore);
    const auto parsed = parse_u32(*v);
    return parsed && *parsed == version ? std::string(kImmutable) : std::string(kNoStore);
}

std::vector<uint8_t> generate_test_pattern_png() {
    constexpr uint32_t kSide = 160;
    image::Pixels pixels{kSide, kSide, 4, std::vector<uint8_t>(kSide * kSide * 4)};
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            uint8_t* p = &pixels.data[(static_cast<size_t>(y) * kSide + x) * 4];
            const bool inside = x >= 4 && x <= 155 && y >= 4 && y <= 155;
            if (!inside) {
                p[0] = 56, p[1] = 189, p[2] = 248;
            } else if ((x / 16 + y / 16) % 2 == 1) {
                p[0] = 15, p[1] = 23, p[2] = 42;
            } else {
                p[0] = 30, p[1] = 41, p[2] = 59;
            }
            p[3] = 255;
        }
    }
    auto image = image::Image::from_pixels(pixels);
    if (!image) return {};
    auto png = image::encode_png(*image);
    return png ? std::move(png).value() : std::vector<uint8_t>{};
}

std::string decode_thread_name(unsigned worker) { return "corvane-decode" + std::to_string(worker); }

}  // namespace corvane::desktop::protocol
