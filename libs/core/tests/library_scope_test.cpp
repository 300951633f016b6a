/*
 * Checks how a library folder is matched to a session, and when a session is started for it.
 * scope_for_folder prefers an import session stored for the folder or its parent, then a folder
 * session, and starts a new one only when its last argument asks for that. The fixture registers
 * its whole `lib` directory as a root before each test, since a folder outside the library is
 * refused. Tests then put asset and session rows in the catalogue and look at the scope and its
 * members.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/scope.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
namespace fs = std::filesystem;

namespace {

class Scope : public ::testing::Test {
  protected:
    // An empty relative path makes `lib` itself. If adding it fails, googletest does not run the
    // test body, so later failures are not mistaken for scope errors.
    void SetUp() override {
        root = dir("");
        ASSERT_TRUE(add_root(*cat.db, root));
    }
    std::string dir(const std::string& relative) {
        const auto p = cat.dir.path() / "lib" / relative;
        fs::create_directories(p);
        return fs::canonical(p).string();
    }
    void photo(const std::string& id, const std::string& path) {
        auto a = corvane::test::sample_asset(id, 1, path);
        ASSERT_TRUE(cat.db->with_conn(
            [&](db::Connection& c) { return db::AssetRepository::create_asset(c, a.asset, a.files); }));
    }
    // The id doubles as the name and created_at as updated_at. The destination is stored exactly
    // as given, without resolving links, which the test of a linked destination relies on.
    void import_shoot(const std::string& id, const std::string& destination, int64_t created_at) {
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
            CV_ASSIGN(
                auto stmt,
                c.prepare("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at, kind) "
                          "VALUES (?, ?, ?, ?, ?, 'import')"));
            stmt.bind(1, id).bind(2, id).bind(3, destination).bind(4, created_at).bind(5, created_at);
            return stmt.run();
        }));
    }
    // Sorted, so comparisons do not depend on the order in which the repository returns ids.
    std::vector<std::string> members(const std::string& session) {
        auto ids = cat.db->with_read(
            [&](db::Connection& c) { return db::SessionRepository::get_session_asset_ids(c, session); });
        EXPECT_TRUE(ids);
        std::sort(ids->begin(), ids->end());
        return *ids;
    }
    corvane::test::Catalogue cat;
    std::string root;
};

}  // namespace

TEST_F(Scope, RegisteredInTakesOnlyFilesDirectlyInTheFolderWithTheExactCase) {
    const auto day = dir("Day");
    // Only the first photo qualifies. The others each miss in one way: a level too deep, a folder
    // that differs in case, and a sibling that shares the prefix text.
    photo("in", day + "/a.jpg");
    photo("sub", day + "/sub/b.jpg");
    photo("case", dir("day") + "/c.jpg");
    photo("sibling", dir("Day 2") + "/d.jpg");
    auto registered = registered_in(*cat.db, day);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, (std::unordered_map<std::string, std::string>{{day + "/a.jpg", "in"}}));
}

TEST_F(Scope, AFolderShootIsStartedOnRequestAndGrowsWithTheFolder) {
    const auto day = dir("Day");
    photo("a", day + "/a.jpg");
    photo("r", dir("Day/Rejected") + "/r.jpg");
    photo("deep", dir("Day/Other") + "/x.jpg");

    // Without the request flag a folder with no session gives an empty result, not an error, and
    // the count below shows that the lookup wrote no session.
    EXPECT_EQ(*scope_for_folder(*cat.db, day, false), std::nullopt);
    ASSERT_TRUE(cat.db->with_read([](db::Connection& c) -> Status {
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM sessions"), 0);
        return ok();
    }));

    auto started = scope_for_folder(*cat.db, day, true);
    ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().text());
    EXPECT_EQ((*started)->kind, ScopeKind::Folder);
    EXPECT_EQ((*started)->folder, day);
    // Photos directly in the folder and in its "Rejected" subfolder are taken in; those in another
    // subfolder are not.
    EXPECT_EQ(members((*started)->session_id), (std::vector<std::string>{"a", "r"}));
    auto shoot = cat.db->with_read(
        [&](db::Connection& c) { return db::SessionRepository::get_session(c, (*started)->session_id); });
    EXPECT_EQ((*shoot)->name, "Day");

    photo("b", day + "/b.jpg");
    // The lookup itself brings the session up to date: "b" was catalogued after the start and
    // becomes a member here, even with the flag off.
    auto again = scope_for_folder(*cat.db, day, false);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->session_id, (*started)->session_id);
    EXPECT_EQ(members((*started)->session_id), (std::vector<std::string>{"a", "b", "r"}));

    // "Rejected" has no session of its own and resolves to its parent's, so the scope names the
    // parent as its folder.
    auto rejected = scope_for_folder(*cat.db, day + "/Rejected", false);
    ASSERT_TRUE(rejected && rejected->has_value());
    EXPECT_EQ(**rejected, (ScopeInfo{(*started)->session_id, ScopeKind::Folder, day}));
    EXPECT_EQ(nlohmann::ordered_json(**rejected).dump(), R"({"session_id":")" + (*started)->session_id +
                                                             R"(","kind":"folder","folder":")" + day + "\"}");

    // Names are exact: a lower-case "rejected" is a folder of its own.
    EXPECT_EQ(*scope_for_folder(*cat.db, dir("Day/rejected"), false), std::nullopt);
}

TEST_F(Scope, ImportShootsWinAndTheirFolderMayBeTheParent) {
    const auto shoot = dir("Wedding");
    const auto photos = dir("Wedding/Photos");
    // A folder session exists before the imports, so the import has to win over a session already
    // there, not merely over an empty result.
    ASSERT_TRUE(scope_for_folder(*cat.db, shoot, true));
    // Three imports share one destination. "full-old" has the earliest time, 10, yet is chosen
    // because it alone holds a photo; going by the newest would pick "empty-new" at 50.
    import_shoot("empty-new", shoot, 50);
    import_shoot("full-old", shoot, 10);
    import_shoot("empty-old", shoot, 20);
    photo("m", shoot + "/m.jpg");
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return db::SessionRepository::add_assets_to_session(c, "full-old", {"m"});
    }));

    EXPECT_EQ(**scope_for_folder(*cat.db, shoot, false), (ScopeInfo{"full-old", ScopeKind::Import, shoot}));
    // The subfolder has no session stored for it, so the parent's import answers, and the scope
    // reports the parent's path.
    EXPECT_EQ(**scope_for_folder(*cat.db, photos, false), (ScopeInfo{"full-old", ScopeKind::Import, shoot}));
    // The import shoot is not given the folder's photos.
    EXPECT_EQ(members("full-old"), (std::vector<std::string>{"m"}));
}

TEST_F(Scope, ADestinationStoredThroughALinkStillMatches) {
    const auto real = dir("Real");
    fs::create_directory_symlink(real, cat.dir.path() / "via-link");
    // The stored text is the link's path while the lookup uses the real one, so they match only
    // once the stored destination is resolved.
    import_shoot("linked", (cat.dir.path() / "via-link").string(), 1);
    auto scope = scope_for_folder(*cat.db, real, false);
    ASSERT_TRUE(scope && scope->has_value());
    EXPECT_EQ((*scope)->session_id, "linked");
    // The scope returns the destination as stored, not as resolved.
    EXPECT_EQ((*scope)->folder, (cat.dir.path() / "via-link").string());
    // This directory lies above the root. Containing a root does not make a folder part of the
    // library.
    EXPECT_EQ(scope_for_folder(*cat.db, cat.dir.str(), false).error().message,
              "This folder is not in the library");
}
