#include "corvane/core/library/scope.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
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

bool components_equal(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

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
        CV_ASSIGN(auto registered, registered_in(db, dir));
        for (auto& [_, id] : registered) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return db.with_conn(
        [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, session_id, ids); });
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> registered_in(db::Database& db, const std::string& folder) {
    return db.with_read([&](db::Connection& c) -> Result<std::unordered_map<std::string, std::string>> {
        // An exact byte prefix ('0' follows '/') instead of LIKE, which would ignore letter case
        // and could not use the index on file_path.
        CV_ASSIGN(auto stmt, c.prepare("SELECT file_path, asset_id FROM asset_files "
                                       "WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'"));
        stmt.bind(1, folder == "/" ? std::string() : folder);
        std::unordered_map<std::string, std::string> out;
        const fs::path wanted(folder);
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return out;
            auto row = stmt.row();
            auto path = row.text(0);
            auto id = row.text(1);
            CV_TRY(row.status());
            if (components_equal(fs::path(path).parent_path(), wanted)) out.emplace(std::move(path), std::move(id));
        }
    });
}

Result<std::vector<ScopeSession>> scope_sessions(db::Database& db) {
    return db.with_conn([](db::Connection& c) -> Result<std::vector<ScopeSession>> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT s.id, s.destination_dir, s.kind FROM sessions s ORDER BY "
                                       "EXISTS (SELECT 1 FROM session_assets m WHERE m.session_id = s.id) DESC, "
                                       "s.created_at DESC"));
        return db::collect_rows(stmt, [](db::Statement& st) -> Result<ScopeSession> {
            auto row = st.row();
            ScopeSession s{row.text(0), row.text(1), row.text(2)};
            CV_TRY(row.status());
            return s;
        });
    });
}

Result<std::optional<ScopeInfo>> scope_for_folder(db::Database& db, const std::string& path, bool create) {
    CV_ASSIGN(auto located, locate(db, path));
    const std::string& folder = located.path;
    const fs::path as_path(folder);
    const bool is_root = as_path == as_path.root_path();
    const std::string name = is_root ? std::string() : as_path.filename().string();
    const std::optional<std::string> parent =
        is_root ? std::nullopt : std::optional<std::string>(as_path.parent_path().string());
    const bool photos_or_rejected = name == "Photos" || name == "Rejected";

    CV_ASSIGN(auto sessions, scope_sessions(db));
    for (const auto& s : sessions) {
        if (s.kind != "import") continue;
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
        if (existing) return *existing;
        CV_TRY(db::SessionRepository::create_folder_session(c, fresh));
        log::info(kTarget, "Started culling a folder in place", {{"folder", folder}});
        return fresh.id;
    }));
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
