// The commands through which the page reviews a shoot: the review list, decisions, stars, colour
// labels and turns with their undo, and the automatic cull. Each is a thin frame around one
// operation of the review layer, on the catalogue alone.
#include "corvane/core/auto_cull/shoot.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/shoot_review.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

namespace {

constexpr std::string_view kTarget = "corvane_desktop_lib::commands::shoot";

using core::AppError;
using core::AppErrorCode;
namespace decisions = core::decisions;

// The shoot's id without the white space around it; none when nothing is left.
std::optional<std::string> session_id_of(const std::string& raw) {
    // "  a1 " gives "a1", while "" and "   " give none, which the callers turn into the no_session
    // reply.
    const auto trimmed = core::text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Reply no_session() {
    return Reply::failed(AppError::make(AppErrorCode::InvalidInput, "No shoot selected"));
}

// Refuses in three steps: a missing key, a value that is not a string, and a word
// decision_from_word does not know. The type test must stay ahead of get<std::string>(), which
// throws on any other JSON type.
Arg<decisions::Decision> read_decision(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    if (!v->is_string())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a decision word");
    if (auto d = decisions::decision_from_word(v->get<std::string>())) return *d;
    return args.reject(key, "unknown variant `" + v->get<std::string>() +
                                "`, expected one of `unreviewed`, `kept`, `rejected`");
}

// Only the missing key is handled here; the shape of the value is judged by color_label_from_json,
// and its message becomes the refusal of this argument.
Arg<core::model::ColorLabel> read_color(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    auto color = core::model::color_label_from_json(*v);
    if (!color) return args.reject(key, color.error().message);
    return *color;
}

// Preview and run both read their settings through this function, so the same JSON is accepted or
// refused alike by the two.
Arg<core::auto_cull::CullSettings> read_settings(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    auto settings = core::auto_cull::settings_from_json(*v);
    if (!settings) return args.reject(key, settings.error().message);
    return *settings;
}

// The frame every change command shares: shoot id, photo ids, the value, then the operation.
template <CommandName Command, class Value, class ReadValue, class Operation>
Reply change(Call& call, Key key, ReadValue read_value, Operation operation) {
    // Command is a template argument so that each refusal of an argument can carry the name of the
    // command that was called. The key of the value comes from the caller, since it differs:
    // "decision", "rating", "color" or "clockwise".
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{Command.view(), "sessionId"}));
    CV_ARG(auto ids, read_string_list(call.args(), Key{Command.view(), "assetIds"}));
    CV_ARG(Value value, read_value(call.args(), key));
    CV_ARG(auto state, call.state());
    // The id is tested for blankness only after every argument has been read and the state
    // obtained. A call with both a blank id and a malformed value is therefore refused for the
    // value.
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    // The list of ids goes on as read, even when empty; what that means is up to the operation.
    // Its result, success or failure, is turned into the reply by reply_with.
    return reply_with(operation(*state->db, *session, ids, value));
}

Reply review_items(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"review_items", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    const auto items = core::shoot_review::items(*state->db, *session);
    if (!items) return Reply::failed(items.error());
    // items_json already yields JSON text, so it goes out through ok_json; reply_json is for
    // values that still have to be written as JSON.
    return Reply::ok_json(core::shoot_review::items_json(*items));
}

// For example, "kept" passes through read_decision to become a Decision, and change then calls
// set_decision with the catalogue, the trimmed shoot id, the photo ids and that value.
Reply review_set_decision(Call& call) {
    return change<"review_set_decision", decisions::Decision>(call, Key{"review_set_decision", "decision"},
                                                              read_decision, decisions::set_decision);
}
// The reader fixes the type at uint8_t, which holds 0 to 255; no narrower range of stars is tested
// at this level.
Reply review_set_rating(Call& call) {
    return change<"review_set_rating", uint8_t>(call, Key{"review_set_rating", "rating"},
                                                read_integer<uint8_t>, decisions::set_rating);
}
Reply review_set_color(Call& call) {
    return change<"review_set_color", core::model::ColorLabel>(call, Key{"review_set_color", "color"},
                                                               read_color, decisions::set_color);
}
// The amount is unsigned, so a turn the other way cannot be sent as a negative number; it has to
// be expressed as a clockwise one.
Reply review_rotate(Call& call) {
    return change<"review_rotate", uint32_t>(call, Key{"review_rotate", "clockwise"}, read_integer<uint32_t>,
                                             decisions::rotate);
}

// Takes no photo ids: what is taken back is chosen by undo_last from the shoot alone. This is why
// it does not go through change.
Reply review_undo_decision(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"review_undo_decision", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    // Null means "nothing left to take back" to the page, which a shoot that is not there is not.
    if (auto known = known_session(*state->db, *session, "Shoot"); !known)
        return Reply::failed(known.error());
    auto undone = decisions::undo_last(*state->db, *session);
    if (!undone) return Reply::failed(undone.error());
    // Two layers again: the outer one is a failure of the undo, the inner one is empty when there
    // was nothing to undo. Only a filled inner value is sent as an object.
    if (!*undone) return Reply::ok_json("null");
    return reply_json(**undone);
}

// Answers at once; the running analysis or text reading stops at its next photo.
Reply auto_cull_preview(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"auto_cull_preview", "sessionId"}));
    CV_ARG(auto settings, read_settings(call.args(), Key{"auto_cull_preview", "settings"}));
    CV_ARG(auto state, call.state());
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    // The settings come with each call, so the page can preview values other than those of an
    // earlier call.
    return reply_with(core::auto_cull::preview(*state->db, *session, settings));
}

Reply auto_cull_run(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"auto_cull_run", "sessionId"}));
    CV_ARG(auto settings, read_settings(call.args(), Key{"auto_cull_run", "settings"}));
    CV_ARG(auto state, call.state());
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    // Written before the work starts, so the log shows the attempt and its strictness even when
    // the run fails. A blank shoot id has been refused by then and leaves no entry.
    core::log::info(kTarget, "Auto-cull run",
                    {{"session_id", core::text::echo(*session)},
                     {"strictness", core::auto_cull::to_word(settings.strictness)}});
    auto done = core::auto_cull::run(*state->db, *session, settings);
    if (!done) return Reply::failed(done.error());
    // The pair goes out as an array of two, first and then second. The page can tell them apart
    // only by position, so their order is part of the reply's contract.
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    reply.push_back(done->first);
    reply.push_back(done->second);
    return reply_json(reply);
}

// Needs only the shoot id; unlike preview and run, it reads no settings.
Reply auto_cull_state(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"auto_cull_state", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto session = session_id_of(raw_session_id);
    if (!session) return no_session();
    return reply_with(core::auto_cull::state(*state->db, *session));
}

}  // namespace

// These names are what a call is matched by. Each handler repeats its own name in the keys it
// reads, so a rename has to be made in both places.
void register_shoot_commands(CommandHandler& handler) {
    handler.register_command("review_items", review_items);
    handler.register_command("review_set_decision", review_set_decision);
    handler.register_command("review_set_rating", review_set_rating);
    handler.register_command("review_set_color", review_set_color);
    handler.register_command("review_rotate", review_rotate);
    handler.register_command("review_undo_decision", review_undo_decision);
    handler.register_command("auto_cull_preview", auto_cull_preview);
    handler.register_command("auto_cull_run", auto_cull_run);
    handler.register_command("auto_cull_state", auto_cull_state);
}

}  // namespace corvane::desktop
