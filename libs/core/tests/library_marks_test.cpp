// A folder rated in another program arrives rated: the stars, labels and rejects exiftool wrote
// into JPEG packets and RAW sidecars become the photos' first decisions when the folder is first
// listed, recorded as read from the files; what Corvane decides afterwards is never read over.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/library/kept_listings.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/scope.hpp"
#include "exif_fixture.hpp"
#include "run_program.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;
using corvane::test::run_program;

namespace {

class ListingMarks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
        fs::create_directories(cat.dir.path() / "lib" / "Shoot");
        folder = fs::canonical(cat.dir.path() / "lib" / "Shoot").string();
        ASSERT_TRUE(library::add_root(*cat.db, fs::path(folder).parent_path().string()));
    }
    std::string put_jpeg(const std::string& name) {
        const auto p = fs::path(folder) / name;
        std::ofstream(p, std::ios::binary) << corvane::test::exif_fixture::jpeg({});
        return p.string();
    }
    // Tags the file as an editor would, with exiftool; a sidecar that does not exist is created.
    void tag(const std::string& path, const std::vector<std::string>& assignments) {
        std::vector<std::string> argv{"exiftool", "-q", "-overwrite_original"};
        argv.insert(argv.end(), assignments.begin(), assignments.end());
        argv.push_back(path);
        ASSERT_TRUE(run_program(argv)) << path;
    }
    std::string text(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar_text(c, sql); });
        EXPECT_TRUE(v) << sql;
        return v ? *v : std::string("?");
    }
    // rating, pick and colour of the photo with the file of that name.
    std::string values(const std::string& name) {
        return text(
            "SELECT a.rating || ' ' || a.selection_state || ' ' || a.color_label FROM assets a JOIN "
            "asset_files f ON f.asset_id = a.id WHERE f.file_path LIKE '%/" +
            name + "'");
    }
    std::string id_of(const std::string& name) {
        return text("SELECT asset_id FROM asset_files WHERE file_path LIKE '%/" + name + "'");
    }
    void list(library::KeptListings* kept = nullptr) {
        ASSERT_TRUE(library::list_folder(*cat.db, folder, {}, kept));
    }

    corvane::test::Catalogue cat;
    std::string folder;
};

TEST_F(ListingMarks, AFolderRatedByExiftoolArrivesRatedAsReadFromItsFiles) {
    tag(put_jpeg("A.JPG"), {"-XMP:Rating=4", "-XMP:Label=Green"});
    tag(put_jpeg("B.JPG"), {"-XMP:Rating=-1"});
    tag(put_jpeg("C.JPG"), {"-XMP:Rating=0", "-XMP:Label=To Print"});
    put_jpeg("D.JPG");
    std::ofstream(fs::path(folder) / "E.CR3", std::ios::binary) << "raw bytes";
    tag((fs::path(folder) / "E.xmp").string(), {"-XMP:Rating=5", "-XMP:Label=purple"});
    // A RAW and JPEG pair: the sidecar's stars, the JPEG's label where the sidecar has none.
    std::ofstream(fs::path(folder) / "F.CR3", std::ios::binary) << "raw bytes";
    tag((fs::path(folder) / "F.xmp").string(), {"-XMP:Rating=2"});
    tag(put_jpeg("F.JPG"), {"-XMP:Rating=5", "-XMP:Label=Blue"});

    list();

    EXPECT_EQ(values("A.JPG"), "4 unreviewed green");
    EXPECT_EQ(values("B.JPG"), "0 rejected none");
    EXPECT_EQ(values("C.JPG"), "0 unreviewed none");
    EXPECT_EQ(values("D.JPG"), "0 unreviewed none");
    EXPECT_EQ(values("E.CR3"), "5 unreviewed purple");
    EXPECT_EQ(values("F.CR3"), "2 unreviewed blue");
    // One batch of their own, in no shoot, with each value's change from the photo's first.
    EXPECT_EQ(
        text("SELECT COUNT(DISTINCT batch_id) || ' ' || COUNT(*) || ' ' || MIN(batch_id LIKE 'files:%') || "
             "' ' || MAX(session_id) FROM decision_history"),
        "1 7 1 ");
    const auto a = decisions::mark_sources(*cat.db, id_of("A.JPG"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (decisions::MarkSources{decisions::MarkSource::Files, decisions::MarkSource::Files,
                                          std::nullopt}));
    EXPECT_EQ(decisions::mark_sources(*cat.db, id_of("D.JPG")).value(), decisions::MarkSources{});

    // The folder is culled in place from now on, and its review shows what the files brought.
    const auto shoot = library::scope_for_folder(*cat.db, folder, false);
    ASSERT_TRUE(shoot && *shoot);
    const auto review = decisions::shoot_decisions(*cat.db, (*shoot)->session_id);
    ASSERT_TRUE(review);
    EXPECT_EQ(review->size(), 6u);
}

TEST_F(ListingMarks, AFolderWithoutMarksStartsNoShoot) {
    put_jpeg("A.JPG");
    list();
    const auto shoot = library::scope_for_folder(*cat.db, folder, false);
    ASSERT_TRUE(shoot);
    EXPECT_FALSE(*shoot);
}

TEST_F(ListingMarks, WhatCorvaneDecidesWinsAndIsNeverReadOver) {
    const auto a = put_jpeg("A.JPG");
    const auto b = put_jpeg("B.JPG");
    tag(a, {"-XMP:Rating=4", "-XMP:Label=Green"});
    tag(b, {"-XMP:Rating=3"});
    library::KeptListings kept;
    const auto first = library::list_folder(*cat.db, folder, {}, &kept);
    ASSERT_TRUE(first);
    const auto shoot = library::scope_for_folder(*cat.db, folder, true);
    ASSERT_TRUE(shoot && *shoot);
    const auto& session = (*shoot)->session_id;
    ASSERT_TRUE(decisions::set_rating(*cat.db, session, {id_of("A.JPG")}, 2));

    // The files change in the other program; listing again, kept or not, reads none of it.
    tag(a, {"-XMP:Rating=5", "-XMP:Label=Red"});
    tag(b, {"-XMP:Rating=1"});
    // Neither the decisions nor the shoot the rated folder started show in its entries: the first
    // listing is kept and given again.
    const auto again = library::list_folder(*cat.db, folder, {}, &kept);
    ASSERT_TRUE(again);
    EXPECT_TRUE(first->files_json && again->files_json == first->files_json);
    list();
    EXPECT_EQ(values("A.JPG"), "2 unreviewed green");
    EXPECT_EQ(values("B.JPG"), "3 unreviewed none");
    EXPECT_EQ(decisions::mark_sources(*cat.db, id_of("A.JPG"))->rating, decisions::MarkSource::Corvane);
    EXPECT_EQ(decisions::mark_sources(*cat.db, id_of("A.JPG"))->color_label, decisions::MarkSource::Files);

    // An undo takes back the photographer's change only: the stars read from the file come back,
    // and there is nothing further to undo.
    const auto undone = decisions::undo_last(*cat.db, session);
    ASSERT_TRUE(undone && *undone);
    EXPECT_EQ(values("A.JPG"), "4 unreviewed green");
    EXPECT_EQ(decisions::mark_sources(*cat.db, id_of("A.JPG"))->rating, decisions::MarkSource::Files);
    const auto nothing = decisions::undo_last(*cat.db, session);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(values("B.JPG"), "3 unreviewed none");
}

TEST_F(ListingMarks, AFileWhoseMarksCannotBeReadDecidesNothingAndThePhotoIsListed) {
    std::ofstream(fs::path(folder) / "G.CR3", std::ios::binary) << "raw bytes";
    std::ofstream(fs::path(folder) / "G.xmp", std::ios::binary)
        << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
           "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'><xmp:Rating>4</xmp:Rating>"
           "</rdf:Description></rdf:RDF></x:xmpmeta>";
    list();
    EXPECT_EQ(values("G.CR3"), "0 unreviewed none");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM decision_history"), "0");
}

// A photo catalogued before the marks were read, and never decided, takes them at its folder's
// next listing, once; a field decided meanwhile keeps its decision.
TEST_F(ListingMarks, APhotoCataloguedBeforeTakesTheMarksItWasNeverDecidedOnce) {
    const auto a = put_jpeg("A.JPG");
    const auto b = put_jpeg("B.JPG");
    list();
    tag(a, {"-XMP:Rating=4", "-XMP:Label=Green"});
    tag(b, {"-XMP:Rating=-1", "-XMP:Label=Red"});
    // B's label was set in the catalogue, and taken back since: it was decided.
    ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) {
        return c.exec(
            "INSERT INTO decision_history (batch_id, session_id, asset_id, field, before_value, "
            "after_value, undone, created_at) VALUES ('b', 's', '" +
            id_of("B.JPG") +
            "', 'color_label', 'none', 'blue', 1, 0);"
            "INSERT INTO asset_marks_unread (asset_id) SELECT id FROM assets");
    }));

    list();
    EXPECT_EQ(values("A.JPG"), "4 unreviewed green");
    EXPECT_EQ(values("B.JPG"), "0 rejected none");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM asset_marks_unread"), "0");
    EXPECT_TRUE(library::scope_for_folder(*cat.db, folder, false).value());

    tag(a, {"-XMP:Rating=1"});
    list();
    EXPECT_EQ(values("A.JPG"), "4 unreviewed green");
}

}  // namespace
