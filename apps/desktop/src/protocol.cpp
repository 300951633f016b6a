#include "corvane/desktop/protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"

namespace corvane::desktop::protocol {

namespace {

constexpr std::string_view kLogTarget = "corvane_desktop_lib::protocol";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoStore = "no-store";

// An absent query and an empty one differ: "x?" has the query "", while "x" has none.
struct Uri {
    std::string path, host;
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
        // User information before the last "@" is no part of the host. It is cut before the port
        // is looked for, since it may hold a colon itself.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        // An authority ending in "]" is a bracketed IPv6 address without a port; its last colon
        // belongs to the address and must stay.
        if (const size_t port = authority.rfind(':');
            port != std::string_view::npos && !authority.ends_with("]")) {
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

// The non-empty pieces between separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into `text`, so the caller keeps that string alive while using them.
    // "/ab12//grid" split at "/" gives "ab12" and "grid"; an empty text gives no pieces.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The first piece of the query that starts with `name`, read as an unsigned 32-bit decimal with an
// optional leading "+" and nothing else.
std::optional<uint32_t> number_param(std::optional<std::string_view> query, std::string_view name) {
    for (std::string_view piece : split(query.value_or(""), '&')) {
        // `name` includes its "=", so "v=" does not match "version=3". The first match decides
        // even when it is malformed: "v=x&v=3" gives nothing, not 3.
        if (!piece.starts_with(name)) continue;
        std::string_view text = piece.substr(name.size());
        if (text.starts_with('+')) text.remove_prefix(1);
        uint32_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // All of the text must be consumed, which refuses "12px". from_chars takes no minus sign
        // for an unsigned type, and 4294967296 is out of range, so both give nothing as well.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

bool valid_id(std::string_view id) {
    // The ranges are spelled out so that the locale has no say. Dots, slashes and percent signs
    // fall outside them, so an encoded "%2e" is refused here although parse_uri leaves it
    // undecoded.
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    };
    return !id.empty() && std::all_of(id.begin(), id.end(), allowed);
}

// Headers in the order Content-Type, Cache-Control, Access-Control-Allow-Origin, those that apply.
Response answer(const SchemeContext& context, int status, std::string_view type,
                std::string_view cache_control, std::vector<uint8_t> body, bool cors = true) {
    Response r{status, {{"Content-Type", std::string(type)}}, std::move(body)};
    if (!cache_control.empty()) r.headers.push_back({"Cache-Control", std::string(cache_control)});
    // Callers pass false for `cors` when the address itself is refused (403 and 400). Those
    // answers go out without the header even when an origin is configured.
    if (cors && !context.allowed_origin().empty()) {
        r.headers.push_back({"Access-Control-Allow-Origin", context.allowed_origin()});
    }
    return r;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

Response text(const SchemeContext& context, int status, std::string_view body, bool cors = true) {
    return answer(context, status, "text/plain", "", std::vector<uint8_t>(body.begin(), body.end()), cors);
}

std::string_view cache_control(image::CachePolicy policy) {
    return policy == image::CachePolicy::Immutable ? kImmutable : kNoStore;
}

// What a request names: a face, or a picture of an asset at a size.
struct Routed {
    bool face = false;
    std::string id;
    // Left at its default for a face, whose side length comes from the query's "s=" instead.
    image::ServedSize size;
};

// The kind is the host (corvane://thumbnail/{id}/{size}) or, under any other host, the first path
// segment (corvane://localhost/thumbnail/{id}/{size}); full-size pictures only by host.
std::optional<Routed> route_of(const std::string& host, std::vector<std::string_view> segments) {
    const bool by_host = host == "thumbnail" || host == "preview" || host == "full" || host == "face";
    // Under another host the kind takes the first segment, so an id needs a second one:
    // "/thumbnail" alone names nothing. By host, the id is already the first segment, and the kind
    // segment must be erased below only in the other case, so that both forms then read alike.
    if (!by_host && (segments.size() < 2 || segments[0] == "full")) return std::nullopt;
    const std::string kind = by_host ? host : std::string(segments[0]);
    if (!by_host) segments.erase(segments.begin());
    if (segments.empty()) return std::nullopt;
    const std::string id(segments[0]);
    // Later segments are ignored. The size text matters for thumbnails alone; one that is missing
    // or unknown falls back to Grid rather than failing the request.
    const std::string_view size_text = segments.size() > 1 ? segments[1] : "";
    if (kind == "face") return Routed{true, id, {}};
    if (kind == "full") return Routed{false, id, image::kFullSize};
    if (kind == "preview") return Routed{false, id, {image::ThumbnailSize::Preview}};
    if (kind != "thumbnail") return std::nullopt;
    return Routed{
        false, id, {image::thumbnail_size_from_str_opt(size_text).value_or(image::ThumbnailSize::Grid)}};
}

std::optional<core::model::AssetWithFiles> lookup_asset(const ImageState& state, const std::string& id) {
    auto found = state.db->with_read(
        [&](core::db::Connection& conn) { return core::db::AssetRepository::get_asset(conn, id); });
    // A failed read and an id without a row look the same to the caller, and both end as "not
    // found".
    if (!found || !found->has_value()) return std::nullopt;
    return std::move(**found);
}

Response face_route(const SchemeContext& context, const std::string& id,
                    std::optional<std::string_view> query) {
    const auto state = context.state();
    // Handed to serve_face_image as a callback, so the box and its asset are looked up only if
    // that function calls it. It dereferences `state`, and is therefore passed on only after the
    // null check below.
    const auto locate = [&]() -> std::optional<image::FaceSource> {
        auto face =
            state->db->with_read([&](core::db::Connection& conn) { return core::faces::face_box(conn, id); });
        if (!face || !face->has_value()) return std::nullopt;
        auto asset = lookup_asset(*state, (*face)->asset_id);
        return asset ? std::optional(image::FaceSource{std::move(**face), std::move(*asset)}) : std::nullopt;
    };
    // answer_at_once derives the side from "s=" in the same way. The two must agree, or the cache
    // would be asked for another size than the one served here.
    const uint32_t side = image::face_crop_side(number_param(query, "s="));
    auto crop = state ? image::serve_face_image(*state->cache, id, side, locate) : std::nullopt;
    if (!crop) return text(context, 404, "Face not found");
    return answer(context, 200, "image/jpeg", kImmutable, std::move(*crop));
}

Response asset_route(const SchemeContext& context, const Routed& routed,
                     std::optional<std::string_view> query) {
    // The shared state may be absent, in which case the asset counts as not found. The local copy
    // is held until the response is built.
    const auto state = context.state();
    auto asset = state ? lookup_asset(*state, routed.id) : std::nullopt;
    if (!asset) return text(context, 404, "Asset not found");
    auto served = image::serve_asset_image(*state->cache, *asset, routed.size, number_param(query, "v="));
    // Being short of resources is a passing condition, so this answer must not be cached, and
    // Retry-After tells the client to ask again after one second.
    if (served.unavailable) {
        auto r = answer(context, 503, "text/plain", kNoStore,
                        bytes_of("The picture cannot be made now for want of resources; try again"));
        r.headers.push_back({"Retry-After", "1"});
        return r;
    }
    return answer(context, 200, "image/jpeg", cache_control(served.policy), std::move(served.bytes));
}

// The address of a video's file: its asset's id, by host or as the first segment under any other.
std::optional<std::string> video_id(std::string_view raw_uri) {
    const Uri uri = parse_uri(raw_uri);
    auto segments = split(uri.path, '/');
    if (uri.host != "video") {
        if (segments.empty() || segments[0] != "video") return std::nullopt;
        segments.erase(segments.begin());
    }
    if (segments.size() != 1) return std::nullopt;
    return std::string(segments[0]);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because tolower is undefined for negative values other than EOF,
    // which a plain char above 127 could become.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The type a media element is told; it reads the container itself, so an unknown one goes as bytes.
std::string_view video_type(std::string_view path) {
    const size_t dot = path.rfind('.');
    // "/v/Clip.MOV" gives "mov". If the last dot is in a folder's name, as in "/a.b/clip", the
    // extension becomes "b/clip", which matches no type below and ends as plain bytes.
    const std::string ext = dot == std::string_view::npos ? std::string() : lower(path.substr(dot + 1));
    if (ext == "mp4" || ext == "m4v") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    if (ext == "webm") return "video/webm";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "avi") return "video/x-msvideo";
    if (ext == "mts" || ext == "m2ts" || ext == "ts") return "video/mp2t";
    if (ext == "3gp") return "video/3gpp";
    return "application/octet-stream";
}

// What a request is, as far as telling it needs no decode: refused, or a route with a valid id.
struct Checked {
    std::optional<Response> refused;
    std::optional<Routed> routed;
    std::optional<std::string> query;
};

Checked check(const SchemeContext& context, std::string_view raw_uri) {
    const Uri uri = parse_uri(raw_uri);
    // Runs before routing, on the undecoded text. Two dots anywhere in the path are enough, so
    // "/a..b" is refused too.
    if (uri.path.find("..") != std::string::npos || uri.path.find('\\') != std::string::npos ||
        uri.host.find("..") != std::string::npos) {
        core::log::warn(kLogTarget, "Rejected malicious protocol request path", {{"path", uri.path}});
        return {text(context, 403, "Forbidden path traversal", false), {}, {}};
    }
    // The form without a slash is what parse_uri yields for "corvane:test-pattern", which has no
    // authority.
    if (uri.host == "test-pattern" || uri.path == "test-pattern" || uri.path == "/test-pattern") return {};
    const auto routed = route_of(uri.host, split(uri.path, '/'));
    if (!routed) return {text(context, 404, "Asset not found"), {}, {}};
    // From here on the id holds nothing but letters, digits, "-" and "_"; the routes below rely on
    // this and do not check it again.
    if (!valid_id(routed->id)) {
        return {
            text(context, 400, routed->face ? "Invalid face ID format" : "Invalid asset ID format", false),
            {},
            {}};
    }
    return {{}, routed, uri.query};
}

Response handle(const SchemeContext& context, std::string_view raw_uri) {
    core::log::debug(kLogTarget, "Received corvane:// protocol request", {{"uri", std::string(raw_uri)}});
    auto checked = check(context, raw_uri);
    if (checked.refused) return std::move(*checked.refused);
    // Neither refused nor routed: the test pattern was asked for.
    if (!checked.routed) {
        return answer(context, 200, "image/png", "public, max-age=3600", generate_test_pattern_png());
    }
    return checked.routed->face ? face_route(context, checked.routed->id, checked.query)
                                : asset_route(context, *checked.routed, checked.query);
}

// An empty result means "not answerable without waiting", not "not found": the caller has to pass
// the request on to the full path. Refusals are returned here, as they need neither the state nor
// a decode.
std::optional<Response> answer_at_once(const SchemeContext& context, std::string_view raw_uri) {
    auto checked = check(context, raw_uri);
    if (checked.refused) return std::move(checked.refused);
    if (!checked.routed) return std::nullopt;
    const auto state = context.state();
    if (!state) return std::nullopt;
    const Routed& routed = *checked.routed;
    if (routed.face) {
        const uint32_t side = image::face_crop_side(number_param(checked.query, "s="));
        auto crop = image::cached_face_image(*state->cache, routed.id, side);
        if (!crop) return std::nullopt;
        return answer(context, 200, "image/jpeg", kImmutable, std::move(*crop));
    }
    // Full-size pictures are not looked for in the cache here and go straight to the decode side.
    if (routed.size.full) return std::nullopt;
    // A reader that is not free at once, a missing photo, a picture not cached: the decode side answers.
    auto found = state->db->try_with_read(
        [&](core::db::Connection& conn) { return core::db::AssetRepository::get_asset(conn, routed.id); });
    // Three layers lie between the attempt and the asset, and each must hold a value before the
    // next is opened. An empty one gives no answer instead of a 404, which leaves the verdict to
    // asset_route.
    if (!found || !*found || !found->value()) return std::nullopt;
    auto served = image::cached_asset_image(*state->cache, *found->value(), routed.size,
                                            number_param(checked.query, "v="));
    if (!served) return std::nullopt;
    return answer(context, 200, "image/jpeg", cache_control(served->policy), std::move(served->bytes));
}

}  // namespace

// Tells two failures apart. No value means the header was not understood and may be ignored; a
// range with `satisfiable` false was understood but lies outside the file, which video_part
// answers with 416. For 1000 bytes, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to 999,
// and "bytes=1000-" cannot be satisfied.
std::optional<ByteRange> byte_range(std::string_view header, uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    const size_t dash = header.find('-');
    // Several ranges in one header would need a multipart answer, so a comma makes the header
    // count as not understood.
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view text) -> std::optional<uint64_t> {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const std::string_view first_text = header.substr(0, dash);
    const std::string_view last_text = header.substr(dash + 1);
    // Nothing before the dash means the last bytes of the file: "bytes=-200" of 1000 gives 800 to
    // 999.
    if (first_text.empty()) {
        const auto suffix = number(last_text);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
        // The min keeps the subtraction from wrapping below zero: "bytes=-5000" of 1000 gives the
        // whole file, 0 to 999.
        return ByteRange{size - std::min(*suffix, size), size - 1, true};
    }
    const auto first = number(first_text);
    if (!first) return std::nullopt;
    // An empty file has no last byte, and size - 1 would wrap. The 0 used instead is not returned,
    // since the test of `first` against the size fails for every start.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto asked = number(last_text);
        // A backward range such as "500-200" is malformed, not unsatisfiable. An end past the file
        // is merely cut to its last byte.
        if (!asked || *asked < *first) return std::nullopt;
        last = std::min(*asked, last);
    }
    if (*first >= size) return ByteRange{0, 0, false};
    return ByteRange{*first, last, true};
}

// Looks at the address's shape alone, so a video address with a malformed id is still true here
// and gets its 400 from video_part.
bool is_video_request(std::string_view uri) {
    return video_id(uri).has_value();
}

std::variant<VideoPart, Response> video_part(const SchemeContext& context, std::string_view uri,
                                             std::string_view range, std::optional<uint64_t> cap) {
    const auto id = video_id(uri);
    // The id is used only to look the asset up; the path that is opened comes from the database
    // record, not from the address.
    if (!id || !valid_id(*id)) return text(context, 400, "Invalid asset ID format", false);
    const auto state = context.state();
    auto asset = state ? lookup_asset(*state, *id) : std::nullopt;
    const auto* file = asset ? asset->first_file(core::model::FileRole::Video) : nullptr;
    if (!file) return text(context, 404, "Video not found");
    struct stat st {};
    // The record may outlive its file, so the disk is asked on each request. The size found here
    // is the one the range and headers are computed from.
    if (::stat(file->file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return text(context, 404, "Video not found");
    const auto size = static_cast<uint64_t>(st.st_size);
    VideoPart part;
    part.path = file->file_path;
    part.headers = {{"Content-Type", std::string(video_type(file->file_path))},
                    {"Cache-Control", std::string(kNoStore)},
                    {"Accept-Ranges", "bytes"}};
    if (!context.allowed_origin().empty())
        part.headers.push_back({"Access-Control-Allow-Origin", context.allowed_origin()});
    auto asked = byte_range(range, size);
    // A request that names no range (or one not understood) is given the file from its start; one that
    // would exceed the cap gets its first part by range, as a media element reads it anyway.
    if (!asked && cap && size > *cap) asked = ByteRange{0, size - 1, true};
    if (asked && !asked->satisfiable) {
        auto refused = text(context, 416, "Range not satisfiable");
        refused.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        return refused;
    }
    // Reached without a cap or with a file that fits in it, so `length` never exceeds a given cap.
    // The status stays at VideoPart's default.
    if (!asked) {
        part.length = size;
        return part;
    }
    // Both ends are inclusive, hence the -1 here and the +1 in the length. With a cap of 100,
    // "bytes=50-" of 1000 gives last 149, length 100 and "bytes 50-149/1000".
    const uint64_t last = cap ? std::min(asked->last, asked->first + *cap - 1) : asked->last;
    part.status = 206;
    part.first = asked->first;
    part.length = last - asked->first + 1;
    part.headers.push_back({"Content-Range", "bytes " + std::to_string(asked->first) + "-" +
                                                 std::to_string(last) + "/" + std::to_string(size)});
    return part;
}

// Holds the whole part in memory, which the cap of kVideoChunk passed to video_part keeps bounded.
Response video_answer(const SchemeContext& context, std::string_view uri, std::string_view range) {
    try {
        auto found = video_part(context, uri, range, kVideoChunk);
        if (auto* refused = std::get_if<Response>(&found)) return std::move(*refused);
        auto& part = std::get<VideoPart>(found);
        const auto fd = core::file_ops::open_regular_file(part.path, O_RDONLY);
        if (!fd) return text(context, 404, "Video not found");
        Response r{part.status, std::move(part.headers), std::vector<uint8_t>(part.length)};
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on from `done` until the
        // promised length is filled. For an empty file it does not run, and the body stays empty.
        while (done < r.body.size()) {
            const ssize_t n = ::pread(fd.get(), r.body.data() + done, r.body.size() - done,
                                      static_cast<off_t>(part.first + done));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank while it was read: what was asked is no longer there.
            if (n <= 0) return text(context, 404, "Video not found");
            done += static_cast<size_t>(n);
        }
        return r;
    } catch (const std::exception& e) {
        core::log::warn(kLogTarget, "Video request failed", {{"uri", std::string(uri)}, {"error", e.what()}});
        return text(context, 404, "Video not found");
    }
}

// A fault here is not yet an answer: the empty result lets the full path try, and that one reports
// its own failure.
std::optional<Response> cached_corvane_answer(const SchemeContext& context, std::string_view uri) {
    try {
        return answer_at_once(context, uri);
    } catch (const std::exception& e) {
        core::log::warn(kLogTarget, "Image request failed", {{"uri", std::string(uri)}, {"error", e.what()}});
        return std::nullopt;
    }
}

Response handle_corvane_request(const SchemeContext& context, std::string_view uri) {
    try {
        return handle(context, uri);
    } catch (const std::exception& e) {
        // Nothing may reach the shell; a fault (memory, most likely) is answered like a missing image.
        core::log::warn(kLogTarget, "Image request failed", {{"uri", std::string(uri)}, {"error", e.what()}});
        return text(context, 404, "Asset not found");
    }
}

// Previews and full-size pictures are the viewer's; thumbnails and face crops fill grids and lists.
image::DecodePriority decode_priority(std::string_view raw_uri) {
    const Uri uri = parse_uri(raw_uri);
    const auto routed = route_of(uri.host, split(uri.path, '/'));
    // An address that cannot be routed counts as Grid, so a request that will merely be refused
    // does not get the viewer's priority.
    const bool viewer = routed && !routed->face &&
                        (routed->size.full || routed->size.cached == image::ThumbnailSize::Preview);
    return viewer ? image::DecodePriority::Viewer : image::DecodePriority::Grid;
}

void spawn_decode(std::shared_ptr<const SchemeContext> context, std::string uri, Responder respond,
                  Asker asker) {
    // Must be computed first: the job below moves `uri` away. The job owns its address and
    // responder and shares the context, so nothing of the caller's needs to stay alive until it
    // runs.
    const auto priority = decode_priority(uri);
    image::run_on_decode_thread(
        image::DecodeJob{[context = std::move(context), uri = std::move(uri), respond = std::move(respond)] {
                             Response response = handle_corvane_request(*context, uri);
                             if (respond) respond(std::move(response));
                         },
                         std::move(asker), priority});
}

// Gives the header value for a picture of the given version, reading "v=" as the image routes do;
// a missing or malformed one is passed on as no version.
std::string cache_control_for(std::optional<std::string_view> query, uint32_t version) {
    return std::string(cache_control(image::cache_policy(number_param(query, "v="), version)));
}

}  // namespace corvane::desktop::protocol
