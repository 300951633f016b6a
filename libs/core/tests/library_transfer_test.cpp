/*
 * Moves and copies catalogued photos between library folders and checks the files, the catalogue
 * paths, the session memberships and the operation records against each other. A move takes a
 * photo out of its shoots and notes the lost memberships under the operation's id, from which
 * rejoin_sessions can restore them; a copy changes neither. Ids and destination are checked before
 * the first file is touched, whereas a failure on one photo is reported in the result and the
 * others go on. The last tests call move_one_file directly, also across two volumes.
 */
#include <gtest/gtest.h>

#include "corvane/core/library_ops/transfer.hpp"
#include "library_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;
using namespace corvane::test;

namespace {

// Three photos in two folders and two shoots; p3 already lies in "Select".
struct Shoots : Library {
    // Collects the progress reports, so a test can tell that work was reported or, after a
    // refusal, that none was.
    std::vector<file_ops::TransferProgress> seen;
    // The callback holds a pointer to this object, so a copy of the struct would still report into
    // the original's list.
    file_ops::ProgressCallback progress = [this](const file_ops::TransferProgress& t) { seen.push_back(t); };

    // p1 is supplied by the base fixture at Trip/x.jpg. p2 has two files and sits in both shoots,
    // so one move has to carry a pair of files and drop two memberships.
    Shoots() {
        add("p2", {{"Trip/y.jpg", "photo-y"}, {"Trip/y.cr3", std::string(90000, 'r'), model::FileRole::Raw}});
        add("p3", {{"Select/z.jpg", "photo-z"}});
        exec(
            "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES "
            "('s1', 'One', '/x', 1, 1), ('s2', 'Two', '/x', 1, 1)");
        exec(
            "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES "
            "('s1', 'p1', 1), ('s1', 'p2', 1), ('s2', 'p2', 1), ('s1', 'p3', 1)");
    }
    std::string select() const { return (lib / "Select").string(); }
    // The inner query does the sorting, so the joined text has a fixed order and can be compared
    // as one string.
    std::string memberships() const {
        return text(
            "SELECT group_concat(session_id || ':' || asset_id, ' ') FROM "
            "(SELECT * FROM session_assets ORDER BY session_id, asset_id)");
    }
    std::vector<std::optional<std::string>> hashes(const std::vector<fs::path>& files) const {
        std::vector<std::optional<std::string>> out;
        for (const auto& f : files)
            out.push_back(hash::compute_file_xxhash64(f));
        return out;
    }
};

}  // namespace

TEST(LibraryTransfer, MoveTakesPhotosOutOfTheirShootsAndRemembersThem) {
    Shoots s;
    // Taken before the move, because the sources are gone afterwards.
    const auto before = s.hashes({s.lib / "Trip/x.jpg", s.lib / "Trip/y.jpg", s.lib / "Trip/y.cr3"});
    // The request holds a repeated id, a photo already in place and a trailing slash on the
    // destination.
    const auto r = move_to_folder(s.db(), {"p1", "p2", "p1", "p3"}, s.select() + "/", flag(), s.progress);
    ASSERT_TRUE(r) << r.error().text();
    // Two photos are done: p1 counts once despite being named twice, p2 counts once despite its
    // two files, and p3 is neither done nor failed. The destination comes back without its slash.
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 2, 0, {}, s.select(), false}));
    EXPECT_EQ(s.hashes({s.lib / "Select/x.jpg", s.lib / "Select/y.jpg", s.lib / "Select/y.cr3"}), before);
    EXPECT_FALSE(fs::exists(s.lib / "Trip/y.cr3"));
    EXPECT_EQ(s.catalogue_paths("p1"), std::vector<std::string>{s.select() + "/x.jpg"});
    EXPECT_EQ(s.text("SELECT section FROM file_operations WHERE id = '" + r->operation_id + "'"), "library");
    EXPECT_FALSE(s.seen.empty());
    // The photo that was already there keeps its shoot; the moved ones left theirs.
    EXPECT_EQ(s.memberships(), "s1:p3");
    // The three lost memberships are kept with the operation. p3 has no entry because it did not
    // move.
    EXPECT_EQ(s.text("SELECT group_concat(session_id || ':' || asset_id, ' ') FROM (SELECT * FROM "
                     "operation_memberships ORDER BY session_id, asset_id)"),
              "s1:p1 s1:p2 s2:p2");

    // Back into the shoots that still exist; the memory of the deleted one goes too.
    s.exec("DELETE FROM sessions WHERE id = 's2'");
    auto rejoined = s.db()->with_conn([&](db::Connection& c) {
        return rejoin_sessions(c, r->operation_id, {"p1", "p2"});
    });
    ASSERT_TRUE(rejoined) << rejoined.error().text();
    // s2 is gone, so p2 returns only to s1. All notes are used up, including the one that could
    // not be honoured.
    EXPECT_EQ(s.memberships(), "s1:p1 s1:p2 s1:p3");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM operation_memberships"), 0);
}

TEST(LibraryTransfer, CopyLeavesSourcesAndShoots) {
    Shoots s;
    const auto r = copy_to_folder(s.db(), {"p2"}, (s.lib / "Other").string(), flag(), s.progress);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->done, 1u);
    EXPECT_EQ(s.hashes({s.lib / "Other/y.jpg", s.lib / "Other/y.cr3"}),
              s.hashes({s.lib / "Trip/y.jpg", s.lib / "Trip/y.cr3"}));
    // rfind from position 0 is a prefix test: the asset still points at its original in "Trip".
    EXPECT_EQ(s.catalogue_paths("p2").front().rfind((s.lib / "Trip").string(), 0), 0u);
    EXPECT_EQ(s.memberships(), "s1:p1 s1:p2 s1:p3 s2:p2");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM operation_memberships"), 0);
}

TEST(LibraryTransfer, AFileThatFailsIsNamedInTheErrors) {
    Shoots s;
    // The catalogued picture file became a folder: it cannot be copied, the other photo still is.
    fs::remove(s.lib / "Trip/x.jpg");
    fs::create_directory(s.lib / "Trip/x.jpg");
    const auto r = copy_to_folder(s.db(), {"p1", "p2"}, (s.lib / "Other").string(), flag(), s.progress);
    // The call as a whole succeeds; the failure shows only in the counts and errors.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->done, 1u);
    EXPECT_EQ(r->failed, 1u);
    ASSERT_EQ(r->errors.size(), 1u);
    const std::string prefix = (s.lib / "Trip/x.jpg").string() + ": ";
    // An entry is the source path, a colon and a reason. The reason must not be empty, but its
    // wording is left open because it may come from the system.
    EXPECT_EQ(r->errors[0].rfind(prefix, 0), 0u) << r->errors[0];
    EXPECT_GT(r->errors[0].size(), prefix.size());
    EXPECT_TRUE(fs::exists(s.lib / "Other/y.jpg"));
}

TEST(LibraryTransfer, RefusalsAndNothingToDo) {
    Shoots s;
    TempDir outside;
    struct Case {
        const char* label;
        std::vector<std::string> ids;
        std::string destination;
        std::string message;
    };
    // In the second row p1 is valid and comes first, so finding it still in place afterwards
    // proves that the ids are checked before anything moves.
    const Case cases[] = {
        {"outside the library", {"p1"}, outside.str(), "This folder is not in the library"},
        {"an unknown photo among known ones",
         {"p1", "nope"},
         s.select(),
         "Asset with ID 'nope' was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = move_to_folder(s.db(), c.ids, c.destination, flag(), s.progress);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(fs::exists(s.lib / "Trip/x.jpg"));
    }
    const auto none = move_to_folder(s.db(), {"p3"}, s.select(), flag(), s.progress);
    ASSERT_TRUE(none) << none.error().text();
    // With nothing to move the call succeeds with an empty operation id and writes no record, so
    // there is nothing to undo.
    EXPECT_EQ(*none, (LibraryOpResult{"", 0, 0, {}, s.select(), false}));
    EXPECT_TRUE(s.seen.empty());
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_operations"), 0);
}

TEST(LibraryTransfer, AStopLeavesTheRestWhereItWas) {
    Shoots s;
    auto stop = flag();
    // Set before the call, so the outcome does not depend on timing. A stop is a success marked as
    // cancelled, and the photos not reached are not counted as failures.
    stop->store(true);
    const auto r = move_to_folder(s.db(), {"p1", "p2"}, s.select(), stop, s.progress);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->done, 0u);
    EXPECT_EQ(r->failed, 0u);
    EXPECT_TRUE(fs::exists(s.lib / "Trip/x.jpg"));
    EXPECT_EQ(s.memberships(), "s1:p1 s1:p2 s1:p3 s2:p2");
}

TEST(LibraryTransfer, CataloguedFilesUnderAFolderByExactPrefix) {
    Library l;
    // The added folders each resemble "Trip" in one way: "TripX" extends it, "Tri_" would match it
    // as a LIKE pattern, and "trip" differs only in case, which SQLite's LIKE ignores for ASCII
    // letters.
    l.add("p2", {{"Trip/Deep/y.cr3", "raw", model::FileRole::Raw}});
    l.add("p3", {{"TripX/z.jpg", "z"}});
    l.add("p4", {{"Tri_/w.jpg", "w"}});
    l.add("p5", {{"trip/v.jpg", "v"}});
    const auto under = library_files_under(*l.db(), (l.lib / "Trip").string() + "/");
    ASSERT_TRUE(under) << under.error().text();
    EXPECT_EQ(*under, (std::map<std::string, CataloguedFile>{
                          {(l.lib / "Trip/Deep/y.cr3").string(), {"p2", "p2-f0", model::FileRole::Raw}},
                          {(l.lib / "Trip/x.jpg").string(), {"p1", "p1-f0", model::FileRole::Raster}}}));
    // Here the folder is given without a slash. Unescaped, the underscore would also match "Trip"
    // and bring in its files; only w.jpg may be found.
    const auto odd = library_files_under(*l.db(), (l.lib / "Tri_").string());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->size(), 1u);
}

TEST(LibraryTransfer, OneFileMovesWithoutReplacingAnything) {
    TempDir dir;
    const auto a = dir.write("a.jpg", "photo-a");
    const auto b = dir.write("b.jpg", "photo-b");
    const auto taken = move_one_file(a, b);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, b + " is taken");
    EXPECT_EQ(read_file(a), "photo-a");
    EXPECT_EQ(read_file(b), "photo-b");
    ASSERT_TRUE(move_one_file(a, dir.file("c.jpg")));
    EXPECT_EQ(read_file(dir.file("c.jpg")), "photo-a");
    EXPECT_FALSE(fs::exists(a));

    SecondVolume volume;
    // The checks on one volume have already run at this point; only the part that needs a second
    // file system is skipped.
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; the verified copy across volumes is untested";
    const std::string content(300000, 'q');
    const auto big = dir.write("big.cr3", content);
    const auto want = hash::compute_file_xxhash64(big);
    const auto there = (volume.path() / "big.cr3").string();
    // A rename cannot cross file systems, so the content has to be copied and the source then
    // deleted. The hash was taken beforehand, while the source existed.
    ASSERT_TRUE(move_one_file(big, there));
    EXPECT_EQ(hash::compute_file_xxhash64(there), want);
    EXPECT_FALSE(fs::exists(big));
}

TEST(LibraryTransfer, ASourceThatCannotBeRemovedKeepsBothCopies) {
    TempDir dir;
    SecondVolume volume;
    if (!volume.mounted) GTEST_SKIP() << volume.reason;
    const auto source = (volume.path() / "kept.jpg").string();
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the volume turns read-only.
    std::ofstream(source) << "the only photo";
    ASSERT_TRUE(volume.make_read_only());
    const auto target = dir.file("kept.jpg");
    const auto moved = move_one_file(source, target);
    // The copy succeeds but the source cannot be deleted. That is an error, not a finished move,
    // and the message says that both files remain.
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message.find("both copies stay"), std::string::npos) << moved.error().message;
    EXPECT_EQ(read_file(source), "the only photo");
    EXPECT_EQ(read_file(target), "the only photo");
}
