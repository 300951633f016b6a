// The commands through which the page looks at the library. Each runs on the blocking pool with a
// reference of its own to the catalogue.
#include <filesystem>

#include "corvane/core/library/details.hpp"
#include "corvane/core/library/entries.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/scope.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/openable.hpp"
#include "corvane/image/thumbnail.hpp"

namespace corvane::desktop {

namespace {

namespace library = core::library;
using core::AppError;
using core::AppErrorCode;

// Answers what the library holds and has the desktop show or open an item of it. The handlers
// share one path: read the arguments, get the state, call the library function with the catalogue,
// and turn its result into a reply; a bad argument ends the command before the catalogue is
// touched. The commands with a single argument go through on_text or on_path. Listing a folder may
// go over it twice, around a probe of its videos. Revealing and opening first turn the path into a
// located item, and only that item reaches the opener.
Reply library_roots(Call& call) {
    CV_ARG(auto state, call.state());
    return reply_with(library::list_roots(*state->db));
}

// The commands that take one text and hand it with the catalogue to one library function.
template <class Work>
Reply on_text(Call& call, Key key, Work work) {
    CV_ARG(auto text, read_string(call.args(), key));
    CV_ARG(auto state, call.state());
    return reply_with(work(*state->db, text));
}

// The same for a path, which is checked first like every path argument.
template <class Work>
Reply on_path(Call& call, Key key, Work work) {
    CV_ARG(auto path, read_path(call.args(), key));
    CV_ARG(auto state, call.state());
    return reply_with(work(*state->db, path));
}

Reply library_add_root(Call& call) {
    return on_path(call, Key{"library_add_root", "path"}, library::add_root);
}
// A root is added by its path but removed by its id, so this one goes through the plain text
// reader without the path check.
Reply library_remove_root(Call& call) {
    return on_text(call, Key{"library_remove_root", "id"}, library::remove_root);
}

// Lists, then probes the videos never probed and lists again so that the answer carries their
// facts. Without a probe the videos stay unprobed for a later listing.
// New photos take their size from their own headers, which the imaging library reads.
core::Result<library::FolderListing> list_registering(core::db::Database& db, library::KeptListings* kept,
                                                      const std::string& path) {
    return library::list_folder(
        db, path, [](const std::filesystem::path& file) { return image::read_image_size(file.string()); },
        kept);
}

// Returns the first listing as it is when there is no probe, no video, or no video left to probe.
// With three videos of which one was never probed, three ids are gathered, one comes back as
// pending, one probe runs, and the folder is listed again.
core::Result<library::FolderListing> list_with_probe(core::db::Database& db, library::KeptListings* kept,
                                                     const VideoProbe* probe, const std::string& path) {
    CV_ASSIGN(auto listing, list_registering(db, kept, path));
    if (!probe) return listing;
    std::vector<std::string> videos;
    for (const auto& file : listing.files)
        if (file.kind == library::MediaKind::Video) videos.push_back(file.asset_id);
    if (videos.empty()) return listing;
    // The catalogue narrows the list to the videos still unprobed and gives the path of each, so
    // the probe does not run for every video at each listing.
    CV_ASSIGN(auto pending, library::videos_to_probe(db, videos));
    if (pending.empty()) return listing;
    // The result of the probe goes straight to record_video. An error in recording ends the
    // command with that error, and the first listing is not returned.
    for (const auto& [asset_id, video_path] : pending)
        CV_TRY(library::record_video(db, asset_id, (*probe)(video_path)));
    // The first listing was built before the facts were recorded and does not carry them.
    return list_registering(db, kept, path);
}

Reply library_list_folder(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_list_folder", "path"}));
    CV_ARG(auto state, call.state());
    // Copies of the shared pointers: list_with_probe gets raw ones, and these copies keep the
    // probe and the kept listings alive until it returns.
    auto probe = state->video_probe;
    auto kept = state->kept_listings;
    const auto listing = list_with_probe(*state->db, kept.get(), probe.get(), path);
    if (!listing) return Reply::failed(listing.error());
    return Reply::ok_json(library::listing_json(*listing));
}

Reply library_list_subfolders(Call& call) {
    return on_path(call, Key{"library_list_subfolders", "path"}, library::list_subfolders);
}
Reply library_asset_details(Call& call) {
    return on_text(call, Key{"library_asset_details", "assetId"}, library::asset_details);
}

// Has three outcomes: a failure, a scope, or success without a scope. The last is answered with
// null, so the page can tell it from an error.
Reply library_scope(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_scope", "path"}));
    CV_ARG(auto create, read_bool(call.args(), Key{"library_scope", "create"}));
    CV_ARG(auto state, call.state());
    auto scope = library::scope_for_folder(*state->db, path, create);
    if (!scope) return Reply::failed(scope.error());
    // The result holds an optional: the first star opens the result, the second, below, the scope
    // itself.
    if (!*scope) return Reply::ok_json("null");
    return reply_json(**scope);
}

Reply library_entries(Call& call) {
    CV_ARG(auto ids, read_string_list(call.args(), Key{"library_entries", "assetIds"}));
    CV_ARG(auto state, call.state());
    return reply_with(library::entries_of(*state->db, ids));
}

Reply library_reveal(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_reveal", "path"}));
    CV_ARG(auto state, call.state());
    auto item = library::locate_item(*state->db, path);
    if (!item) return Reply::failed(item.error());
    // The opener returns a failure or nothing, so a true value here means it went wrong, the
    // reverse of the results above.
    if (auto failure = call.services().opener.reveal(*item))
        return Reply::failed(open_error("Failed to open", *failure));
    return Reply::ok_json("null");
}

Reply library_open_default(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_open_default", "path"}));
    CV_ARG(auto state, call.state());
    auto item = library::locate_item(*state->db, path);
    if (!item) return Reply::failed(item.error());
    // The check takes the located item, the same value that is opened below, not the path the page
    // sent. It has to stay between the two steps. Revealing has no such check.
    if (auto allowed = check_openable(state->db.get(), *item); !allowed)
        return Reply::failed(allowed.error());
    if (auto failure = call.services().opener.open(*item))
        return Reply::failed(open_error("Failed to open", *failure));
    return Reply::ok_json("null");
}

}  // namespace

// These names are the same as in the Key of each handler above, so a renamed command changes in
// both places.
void register_library_commands(CommandHandler& handler) {
    handler.register_command("library_roots", library_roots);
    handler.register_command("library_add_root", library_add_root);
    handler.register_command("library_remove_root", library_remove_root);
    handler.register_command("library_list_folder", library_list_folder);
    handler.register_command("library_list_subfolders", library_list_subfolders);
    handler.register_command("library_asset_details", library_asset_details);
    handler.register_command("library_scope", library_scope);
    handler.register_command("library_entries", library_entries);
    handler.register_command("library_reveal", library_reveal);
    handler.register_command("library_open_default", library_open_default);
}

}  // namespace corvane::desktop
