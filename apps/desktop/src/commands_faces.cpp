// The face scan of a scope and the people in it: scan, watch and cancel; list people, their photos
// and one photo's faces; the photographer's corrections (take a face out, merge, name) and clearing
// a scope's faces. Reads go to pooled readers, corrections to the writer.
#include <charconv>
#include <cmath>
#include <mutex>

#include "corvane/ai/face_scan.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/people.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/faces_json.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {

namespace faces = core::faces;
using core::AppError;
using core::AppErrorCode;

// NaN and the infinities become null, as JSON has no number for them.
nlohmann::ordered_json f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    // The shortest text that reads back as the same single: written through a double of that text,
    // which the JSON writer prints the same way.
    char buf[32];
    // For the single 0.1 the text is "0.1" and the double read from it prints as 0.1; a direct
    // conversion to double would print 0.10000000149011612. The shortest text of a single fits
    // easily in 32 bytes.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::stod(std::string(buf, res.ptr));
}

// The ordered JSON type keeps the keys in the order they are set here.
nlohmann::ordered_json face_box_json(const faces::FaceBox& f) {
    nlohmann::ordered_json out;
    out["id"] = f.id;
    out["asset_id"] = f.asset_id;
    out["x"] = f32_json(f.x);
    out["y"] = f32_json(f.y);
    out["width"] = f32_json(f.width);
    out["height"] = f32_json(f.height);
    out["image_aspect"] = f32_json(f.image_aspect);
    // A face without a person still has the key, with null as its value. Both arms are wrapped in
    // the JSON type because the conditional needs one common type.
    out["person_id"] = f.person_id ? nlohmann::ordered_json(*f.person_id) : nlohmann::ordered_json(nullptr);
    return out;
}

// The cover is a whole face box nested in the person, so the page gets its photo id and position
// without a second call.
nlohmann::ordered_json person_json(const faces::PersonSummary& p) {
    nlohmann::ordered_json out;
    out["id"] = p.id;
    out["label"] = p.label ? nlohmann::ordered_json(*p.label) : nlohmann::ordered_json(nullptr);
    out["photo_count"] = p.photo_count;
    out["cover"] = face_box_json(p.cover);
    return out;
}

nlohmann::ordered_json scan_status_json(const faces::FaceScanStatus& s) {
    nlohmann::ordered_json out;
    out["photos"] = s.photos;
    out["scanned"] = s.scanned;
    return out;
}

// Takes scanned and total as they are given; the scan's sink below supplies a total fixed at the
// start.
nlohmann::ordered_json scan_progress_json(const ai::face_scan::FaceScanProgress& p) {
    nlohmann::ordered_json out;
    out["session_id"] = p.session_id;
    out["scanned"] = p.scanned;
    out["total"] = p.total;
    out["grouped"] = p.grouped;
    out["done"] = p.done;
    return out;
}

namespace {

constexpr std::string_view kTarget = "corvane_desktop_lib::commands::faces";
// What an unknown scope is called in the refusal: a shoot or a folder's session.
constexpr std::string_view kScopeKind = "Session";

// Text of spaces alone counts as no scope, and "  s1 " becomes "s1". Callers turn the empty result
// into the "No folder selected" failure.
std::optional<std::string> scope_of(const std::string& raw) {
    const auto trimmed = core::text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Reply no_folder() {
    return Reply::failed(AppError::make(AppErrorCode::InvalidInput, "No folder selected"));
}

// A failed query becomes a failed reply. The output starts as an explicit array so that an empty
// list is sent as [], since a default JSON value would be written as null.
template <class T, class F>
Reply reply_list(const core::Result<std::vector<T>>& items, F&& to_json) {
    if (!items) return Reply::failed(items.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : *items)
        out.push_back(to_json(item));
    return reply_json(out);
}

// Runs the whole scan before it replies; progress reaches the page meanwhile as events. The order
// is check the scope, take the lock, clear the cancel flag, count the photos, then scan.
Reply faces_scan(Call& call) {
    CV_ARG(auto raw, read_string(call.args(), Key{"faces_scan", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto scope = scope_of(raw);
    if (!scope) return no_folder();
    // Refused before the lock, so an unknown scope never waits behind a running scan.
    if (auto known = known_session(*state->db, *scope, kScopeKind); !known)
        return Reply::failed(known.error());
    // Another scan or a text reading holds it until it ends; a std::mutex cannot be left poisoned.
    std::lock_guard lock(*state->face_scan_lock);
    // Cleared only once the lock is held: done earlier, it would lift a cancel meant for the scan
    // that still holds the lock.
    state->face_scan_cancel_flag->store(false, std::memory_order_release);
    auto total =
        state->db->with_conn([&](core::db::Connection& conn) { return faces::scan_status(conn, *scope); });
    if (!total) return Reply::failed(total.error());
    // Read once before the scan, so every progress event of this run carries the same total, even
    // if photos are added meanwhile.
    const uint32_t photos = total->photos;
    const auto events = call.services().events;
    // Captures locals by reference, so it must not be called after faces_scan returns. Without an
    // event sink it does nothing and the scan still runs.
    auto sink = [&](uint32_t scanned, bool grouped, bool done) {
        if (!events) return;
        events->emit("faces:progress", scan_progress_json({*scope, scanned, photos, grouped, done})
                                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    // Without a step the ordinary scan runs. With one, each photo goes through the wrapper below,
    // which differs only in the extra call.
    const auto step = state->seams.face_scan_step;
    if (!step)
        return reply_with(
            ai::face_scan::scan_session(*state->db, *scope, *state->face_scan_cancel_flag, sink));
    // The step runs after a photo's faces have been found and before they are handed back, so a
    // step that blocks holds the scan between those two points.
    auto slowed = [step](core::db::Database& db, const std::string& asset_id) {
        auto faces = ai::face_scan::scan_asset(db, asset_id);
        step();
        return faces;
    };
    return reply_with(
        ai::face_scan::scan_session_with(*state->db, *scope, *state->face_scan_cancel_flag, sink, slowed));
}

// Takes no scan lock, so it does not queue behind a running scan. Only a blank scope is refused
// here; another id goes to scan_status as it is.
Reply faces_status(Call& call) {
    CV_ARG(auto raw, read_string(call.args(), Key{"faces_status", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto scope = scope_of(raw);
    if (!scope) return no_folder();
    auto status =
        state->db->with_read([&](core::db::Connection& conn) { return faces::scan_status(conn, *scope); });
    if (!status) return Reply::failed(status.error());
    return reply_json(scan_status_json(*status));
}

// Sets the flag and answers at once, without waiting for the scan to stop. It takes no scope
// because the flag is shared by the scans of all scopes. The next faces_scan clears it again after
// taking the lock.
Reply faces_cancel(Call& call) {
    CV_ARG(auto state, call.state());
    core::log::info(kTarget, "Face scan cancelled by the user");
    state->face_scan_cancel_flag->store(true, std::memory_order_release);
    return Reply::ok_json("null");
}

// An unknown scope is not refused with a not-found error here, unlike in faces_scan; the id is
// passed straight to the query.
Reply persons_list(Call& call) {
    CV_ARG(auto raw, read_string(call.args(), Key{"persons_list", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto scope = scope_of(raw);
    if (!scope) return no_folder();
    return reply_list(state->db->with_read(
                          [&](core::db::Connection& conn) { return faces::list_persons(conn, *scope, 1); }),
                      person_json);
}

// Works from person ids alone, without a scope, and replies with plain asset ids. An empty list of
// ids is passed on, not refused.
Reply persons_assets(Call& call) {
    CV_ARG(auto ids, read_string_list(call.args(), Key{"persons_assets", "personIds"}));
    CV_ARG(auto state, call.state());
    return reply_list(state->db->with_read(
                          [&](core::db::Connection& conn) { return faces::assets_with_persons(conn, ids); }),
                      [](const std::string& id) { return nlohmann::ordered_json(id); });
}

// The asset id is used exactly as given: unlike a scope it is neither trimmed nor checked for
// being blank.
Reply faces_of_asset(Call& call) {
    CV_ARG(auto asset_id, read_string(call.args(), Key{"faces_of_asset", "assetId"}));
    CV_ARG(auto state, call.state());
    return reply_list(state->db->with_read(
                          [&](core::db::Connection& conn) { return faces::faces_of_asset(conn, asset_id); }),
                      face_box_json);
}

// The correction's own result decides the reply, so a failure inside it reaches the page as a
// failed reply.
Reply person_remove_face(Call& call) {
    CV_ARG(auto face_id, read_string(call.args(), Key{"person_remove_face", "faceId"}));
    CV_ARG(auto state, call.state());
    return reply_with(state->db->with_conn(
        [&](core::db::Connection& conn) { return faces::remove_face_from_person(conn, face_id); }));
}

// Both ids are plain strings, so the compiler would not notice a swap: keepId must stay the first
// argument of merge_persons and otherId the second.
Reply persons_merge(Call& call) {
    CV_ARG(auto keep, read_string(call.args(), Key{"persons_merge", "keepId"}));
    CV_ARG(auto other, read_string(call.args(), Key{"persons_merge", "otherId"}));
    CV_ARG(auto state, call.state());
    return reply_with(state->db->with_conn(
        [&](core::db::Connection& conn) { return faces::merge_persons(conn, keep, other); }));
}

// A label that is absent or null reaches rename_person as no value, whereas an empty string
// reaches it as an empty label. A label of another type is rejected before the database is
// touched.
Reply person_rename(Call& call) {
    CV_ARG(auto person, read_string(call.args(), Key{"person_rename", "personId"}));
    CV_ARG(auto label, read_optional_string(call.args(), Key{"person_rename", "label"}));
    CV_ARG(auto state, call.state());
    return reply_with(state->db->with_conn(
        [&](core::db::Connection& conn) { return faces::rename_person(conn, person, label); }));
}

// The scope is checked first, so an unknown id gets a not-found failure and nothing is cleared.
Reply faces_clear(Call& call) {
    CV_ARG(auto raw, read_string(call.args(), Key{"faces_clear", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto scope = scope_of(raw);
    if (!scope) return no_folder();
    if (auto known = known_session(*state->db, *scope, kScopeKind); !known)
        return Reply::failed(known.error());
    return reply_with(state->db->with_conn(
        [&](core::db::Connection& conn) { return faces::clear_session_faces(conn, *scope); }));
}

}  // namespace

// Each name must be in the command index, because register_command stores nothing for others and
// invoke would answer them as not found. The bodies are plain functions that capture nothing; what
// they need comes through the Call, including the event sink that faces_scan takes from its
// services.
void register_faces_commands(CommandHandler& handler) {
    handler.register_command("faces_scan", faces_scan);
    handler.register_command("faces_status", faces_status);
    handler.register_command("faces_cancel", faces_cancel);
    handler.register_command("persons_list", persons_list);
    handler.register_command("persons_assets", persons_assets);
    handler.register_command("faces_of_asset", faces_of_asset);
    handler.register_command("person_remove_face", person_remove_face);
    handler.register_command("persons_merge", persons_merge);
    handler.register_command("person_rename", person_rename);
    handler.register_command("faces_clear", faces_clear);
}

}  // namespace corvane::desktop
