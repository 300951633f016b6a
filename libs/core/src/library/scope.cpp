/*
 * Finds the culling session that a folder belongs to, and can start one if there is none.
 * scope_for_folder locates the folder in the library, then tries import sessions, folder sessions
 * on the folder itself, and folder sessions on the parent of a "Rejected" folder, in that order.
 * Folder sessions are brought up to date with the files registered in the catalogue before they
 * are returned; import sessions are returned as they are.
 */
#include "corvane/core/library/scope.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane_core::library";

// Comparing by components ignores doubled slashes: "/a//b" equals "/a/b". Passing both ends of b
// makes paths of different length unequal instead of reading past the shorter one.
bool components_equal(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Tries the resolved destination first, so one stored through a symlink still matches the
// canonical folder. The plain comparison after it covers a destination that can no longer be
// resolved.
bool destination_matches(const std::string& destination, const std::string& folder) {
    std::error_code ec;
    const auto canonical = fs::canonical(destination, ec);
    if (!ec && components_equal(canonical, folder)) return true;
    return components_equal(fs::path(destination), fs::path(folder));
}

// Adds the photos registered in the folder and in its Rejected folder; nobody is ever removed.
Status synchronise(db::Database& db, const std::string& session_id, const std::string& folder) {
    std::vector<std::string> ids;
    for (const auto& dir : {folder, (fs::path(folder) / "Rejected").string()}) {
        // This asks the catalogue and not the disk, so a folder without a "Rejected" subfolder
        // simply adds nothing.
        CV_ASSIGN(auto registered, registered_in(db, dir));
        for (auto& [_, id] : registered)
            ids.push_back(std::move(id));
    }
    // Different paths may carry the same id. unique drops equal neighbours only, hence the sort.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return db.with_conn(
        [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, session_id, ids); });
}

}  // namespace

// Maps the path of each file registered directly in the folder to its id.
Result<std::unordered_map<std::string, std::string>> registered_in(db::Database& db,
                                                                   const std::string& folder) {
    CV_ASSIGN(auto under,
              db.with_read([&](db::Connection& c) { return db::FileRepository::files_under(c, folder); }));
    std::unordered_map<std::string, std::string> out;
    out.reserve(under.size());
    const fs::path wanted(folder);
    // "/" already ends in the slash that the test below expects after the prefix. With an empty
    // prefix, "/a.jpg" has its slash at index 0 and "a.jpg" as the rest.
    const std::string_view prefix = folder == "/" ? std::string_view() : std::string_view(folder);
    for (auto& [path, id] : under) {
        // Only the folder's own files: the prefix also takes those of its subfolders. A name right
        // after the folder and its slash is one of its own; anything else is compared by components.
        const std::string_view rest = std::string_view(path).substr(std::min(path.size(), prefix.size() + 1));
        const bool own = path.size() > prefix.size() + 1 && path.starts_with(prefix) &&
                         path[prefix.size()] == '/' && rest.find('/') == std::string_view::npos;
        // The text test goes first because it spares building a path object for the usual file.
        if (own || components_equal(fs::path(path).parent_path(), wanted))
            out.emplace(std::move(path), std::move(id));
    }
    return out;
}

Result<std::vector<ScopeSession>> scope_sessions(db::Database& db) {
    CV_ASSIGN(auto places,
              db.with_conn([](db::Connection& c) { return db::FileRepository::shoot_places(c); }));
    std::vector<ScopeSession> out;
    out.reserve(places.size());
    for (auto& p : places)
        out.push_back(ScopeSession{std::move(p.id), std::move(p.destination_dir), std::move(p.kind)});
    return out;
}

// The order of the searches decides which session wins when several match. An empty result with
// create off is a success and not an error. Even then, a folder session that is found gets
// synchronised, so the call may write.
Result<std::optional<ScopeInfo>> scope_for_folder(db::Database& db, const std::string& path, bool create) {
    CV_ASSIGN(auto located, locate(db, path));
    const std::string& folder = located.path;
    const fs::path as_path(folder);
    // The parent of "/" is "/" itself, so the root is given neither a name nor a parent.
    const bool is_root = as_path == as_path.root_path();
    const std::string name = is_root ? std::string() : as_path.filename().string();
    const std::optional<std::string> parent =
        is_root ? std::nullopt : std::optional<std::string>(as_path.parent_path().string());
    const bool photos_or_rejected = name == "Photos" || name == "Rejected";

    CV_ASSIGN(auto sessions, scope_sessions(db));
    for (const auto& s : sessions) {
        if (s.kind != "import") continue;
        // An import into "/p/Trip" is found from "/p/Trip", "/p/Trip/Photos" and
        // "/p/Trip/Rejected", and the scope reports the session's stored destination in each case.
        if (destination_matches(s.destination_dir, folder) ||
            (photos_or_rejected && parent && destination_matches(s.destination_dir, *parent))) {
            return std::optional<ScopeInfo>(ScopeInfo{s.id, ScopeKind::Import, s.destination_dir});
        }
    }
    for (const auto& s : sessions) {
        if (s.kind == "folder" && destination_matches(s.destination_dir, folder)) {
            CV_TRY(synchronise(db, s.id, folder));
            return std::optional<ScopeInfo>(ScopeInfo{s.id, ScopeKind::Folder, folder});
        }
    }
    // Reached only when no session sits on the "Rejected" folder itself. The parent's session then
    // covers it, and the scope names the parent, not the folder asked for.
    if (name == "Rejected" && parent) {
        for (const auto& s : sessions) {
            if (s.kind == "folder" && destination_matches(s.destination_dir, *parent)) {
                CV_TRY(synchronise(db, s.id, *parent));
                return std::optional<ScopeInfo>(ScopeInfo{s.id, ScopeKind::Folder, *parent});
            }
        }
    }
    if (!create) return std::optional<ScopeInfo>{};

    model::Session fresh;
    fresh.id = new_uuid_v4();
    fresh.name = folder_name(folder);
    fresh.destination_dir = folder;
    fresh.created_at = now_ms();
    fresh.updated_at = fresh.created_at;
    // Looking up and creating under one hold of the writer: two requests end with one shoot.
    CV_ASSIGN(auto session_id, db.with_conn([&](db::Connection& c) -> Result<std::string> {
        CV_ASSIGN(auto existing, db::SessionRepository::find_folder_session(c, fresh.destination_dir));
        // Another request may have created the session since the lookups above. Its id is used and
        // the prepared one is dropped.
        if (existing) return *existing;
        CV_TRY(db::SessionRepository::create_folder_session(c, fresh));
        log::info(kTarget, "Started culling a folder in place", {{"folder", folder}});
        return fresh.id;
    }));
    // synchronise calls with_conn itself, so it runs after the hold above has ended. It is needed
    // for a new session, which has no photos yet, and adds what is registered so far.
    CV_TRY(synchronise(db, session_id, folder));
    return std::optional<ScopeInfo>(ScopeInfo{session_id, ScopeKind::Folder, folder});
}

void to_json(nlohmann::ordered_json& out, const ScopeInfo& scope) {
    out = nlohmann::ordered_json::object();
    out["session_id"] = scope.session_id;
    out["kind"] = scope.kind == ScopeKind::Import ? "import" : "folder";
    out["folder"] = scope.folder;
}

}  // namespace corvane::core::library
