/*
 * Checks how the review list of a shoot is built from catalogue rows. The fixture registers photos
 * in the shoot "s", plain SQL then gives them analysis results or decisions, and items() is read
 * back either in order or by id. A photo is added first because the SQL refers to its id. The last
 * test needs no catalogue: it holds the text from items_json to what the JSON library writes for
 * the same items.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/shoot_review.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::shoot_review;
using model::FileRole;

namespace {

class Review : public ::testing::Test {
  protected:
    // The shoot has to exist first, because add() joins each photo to it.
    void SetUp() override { ASSERT_TRUE(corvane::test::add_folder_shoot(*cat.db, "s", "/shoot")); }
    // Registers one asset with a row for each file and joins it to the shoot in the same with_conn
    // call. With on_disk false the path is only composed, so the catalogue names a file that does
    // not exist. File ids are built from the asset id and the name, so names must differ within
    // one photo.
    void add(const std::string& id, int64_t at, std::vector<std::pair<FileRole, std::string>> files,
             bool on_disk = true) {
        model::Asset asset;
        asset.id = id;
        asset.created_at = at;
        std::vector<model::AssetFile> rows;
        for (auto& [role, name] : files) {
            model::AssetFile f;
            f.id = id + "/" + name;
            f.asset_id = id;
            f.file_role = role;
            f.file_path = on_disk ? cat.dir.write("shoot/" + name) : cat.dir.file("shoot/" + name);
            rows.push_back(f);
        }
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
            CV_TRY(db::AssetRepository::create_asset(c, asset, rows));
            return db::SessionRepository::add_assets_to_session(c, "s", {id});
        }));
    }
    // One call may carry several statements separated by semicolons, as the analysis test does.
    void sql(const std::string& statement) {
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) { return c.exec(statement); }));
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. Tests
    // index the map with [], which yields a default item for an id that was not listed.
    std::map<std::string, ReviewItem> by_id() {
        auto list = items(*cat.db, "s");
        EXPECT_TRUE(list) << (list ? "" : list.error().text());
        std::map<std::string, ReviewItem> out;
        for (auto& i : *list)
            out.emplace(i.asset_id, i);
        return out;
    }
    corvane::test::Catalogue cat;
};

}  // namespace

TEST_F(Review, WhichPhotosAreListedAndInWhatOrder) {
    // a and b share the time 1000 and b is registered first, yet a is expected first: a tie is not
    // settled by the order of registration.
    add("b", 1000, {{FileRole::Raster, "B.jpg"}});
    add("a", 1000, {{FileRole::Raster, "A.jpg"}});
    add("pair", 500, {{FileRole::Raw, "P.CR2"}, {FileRole::Raster, "P.JPG"}, {FileRole::Sidecar, "P.xmp"}});
    add("raw", 100'000, {{FileRole::Raw, "R.NEF"}});
    // This photo and the next have only a video and only a sidecar. Neither appears in the
    // expected order.
    add("clip", 2000, {{FileRole::Video, "C.mov"}});
    add("sidecar", 3000, {{FileRole::Sidecar, "S.xmp"}});
    // Its file is never written, and it is still listed, marked as missing, instead of being
    // dropped.
    add("gone", 200'000, {{FileRole::Raster, "G.jpg"}}, false);
    auto list = items(*cat.db, "s");
    ASSERT_TRUE(list) << list.error().text();
    std::vector<std::string> order;
    for (const auto& i : *list)
        order.push_back(i.asset_id);
    EXPECT_EQ(order, (std::vector<std::string>{"pair", "a", "b", "raw", "gone"}));
    // A pair goes by the name of its raster file, although the RAW file was given first. A lone
    // RAW photo shows its own name and has has_raw without is_pair.
    EXPECT_EQ((*list)[0].filename, "P.JPG");
    EXPECT_TRUE((*list)[0].is_pair);
    EXPECT_EQ((*list)[3].filename, "R.NEF");
    EXPECT_TRUE((*list)[3].has_raw);
    EXPECT_FALSE((*list)[3].is_pair);
    EXPECT_TRUE((*list)[4].missing);
    EXPECT_FALSE((*list)[0].missing);
    EXPECT_TRUE(items(*cat.db, "nope")->empty());
}

TEST_F(Review, AnalysisHints) {
    struct Case {
        const char* id;
        const char* status;
        double sharpness;
        int faces;
        int closed;
        int suggested;
        const char* text;
    };
    // Sharpness 44.9 must give Likely, 45 Possible and 70 no hint, so 45 itself belongs to the
    // milder class. The failed row holds 10, which would be a blur hint if its score were used.
    const Case cases[] = {{"likely", "completed", 44.9, 0, 1, 0, ""},
                          {"possible", "completed", 45, 2, 1, 90, "EXIT"},
                          {"sharp", "completed", 70, 0, 0, 0, nullptr},
                          // A face with no eye closed but one uncertain.
                          {"uncertain", "completed", 70, 1, 2, 0, nullptr},
                          {"failed", "failed", 10, 0, 0, 0, nullptr}};
    int64_t at = 0;
    for (const auto& c : cases) {
        add(c.id, at += 10'000, {{FileRole::Raster, std::string(c.id) + ".jpg"}});
        auto stmt = cat.db->with_conn([&](db::Connection& conn) -> Status {
            CV_ASSIGN(auto s,
                      conn.prepare(
                          "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, "
                          "sharpness_score, face_count, has_closed_eyes, suggested_rotation, photo_text, "
                          "created_at, updated_at) VALUES (?, 'p', 'm', 'v', ?, ?, ?, ?, ?, ?, 0, 0)"));
            s.bind(1, c.id)
                .bind(2, c.status)
                .bind(3, c.sharpness)
                .bind(4, c.faces)
                .bind(5, c.closed)
                .bind(6, c.suggested);
            // Keeps NULL and an empty string apart in the column. The first case stores an empty
            // string, which must also come back as no text.
            if (c.text)
                s.bind(7, c.text);
            else
                s.bind_null(7);
            return s.run();
        });
        ASSERT_TRUE(stmt);
    }
    // The label at 0.35 is kept and the one at 0.3 is dropped, so the cut-off lies between them.
    // Tags come by falling score: c at 0.9, then a and b, which tie at 0.5 and are expected by id
    // although b was inserted first.
    sql("INSERT INTO asset_scene_labels (asset_id, label, confidence) VALUES ('possible', 'beach', 0.9), "
        "('possible', 'dog', 0.35), ('possible', 'sky', 0.3);"
        "INSERT INTO asset_tags (asset_id, tag_id, score, taxonomy_version) VALUES ('possible', 'b', 0.5, "
        "1), "
        "('possible', 'a', 0.5, 1), ('possible', 'c', 0.9, 1)");
    auto items = by_id();
    EXPECT_EQ(items["likely"].hints.blur, BlurConfidence::Likely);
    EXPECT_FALSE(items["likely"].hints.eyes_closed);  // no face, whatever the flag says
    // A stored rotation of 0 means no suggestion and must not come back as a turn by 0.
    EXPECT_EQ(items["likely"].hints.suggested_rotation, std::nullopt);
    EXPECT_EQ(items["likely"].hints.text, std::nullopt);
    const auto& possible = items["possible"].hints;
    EXPECT_EQ(possible.blur, BlurConfidence::Possible);
    EXPECT_TRUE(possible.eyes_closed);
    EXPECT_EQ(possible.suggested_rotation, 90u);
    EXPECT_EQ(possible.text, "EXIT");
    EXPECT_EQ(possible.labels, (std::vector<std::string>{"beach", "dog"}));
    EXPECT_EQ(possible.tags, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(items["sharp"].hints.blur, std::nullopt);
    // There is a face, but the flag is 2 and not 1, and an uncertain eye must not be reported as
    // closed.
    EXPECT_FALSE(items["uncertain"].hints.eyes_closed);
    // A failed analysis marks the photo unreadable, not analyzed, and its stored scores give no
    // hints.
    EXPECT_TRUE(items["failed"].hints.unreadable);
    EXPECT_FALSE(items["failed"].hints.analyzed);
    EXPECT_EQ(items["failed"].hints.blur, std::nullopt);
}

TEST_F(Review, EachPhotoCarriesItsOwnDecisions) {
    // The fields up to applied are what gets stored; the last three are what the list has to show
    // for them.
    struct Case {
        const char* id;
        const char* state;
        int rating;
        const char* color;
        int intent;
        int applied;
        decisions::Decision decision;
        uint8_t shown_rating;
        model::ColorLabel label;
    };
    // A stored rating of 9 is shown as 5. The words "maybe" and "teal" are not known values, so
    // they fall back to Unreviewed and None while the rating of 1 on the same photo is kept. The
    // first row uses 90 and 180, so swapping intent and applied would be noticed.
    const Case cases[] = {
        {"kept", "picked", 4, "red", 90, 180, decisions::Decision::Kept, 4, model::ColorLabel::Red},
        {"rejected", "rejected", 0, "none", 0, 0, decisions::Decision::Rejected, 0, model::ColorLabel::None},
        {"open", "unreviewed", 9, "purple", 270, 0, decisions::Decision::Unreviewed, 5,
         model::ColorLabel::Purple},
        {"odd", "maybe", 1, "teal", 0, 90, decisions::Decision::Unreviewed, 1, model::ColorLabel::None},
    };
    int64_t at = 0;
    for (const auto& c : cases) {
        add(c.id, at += 60'000, {{FileRole::Raster, std::string(c.id) + ".jpg"}});
        // The strings are pasted between quotes without escaping, so a value in the table must not
        // contain a single quote.
        sql("UPDATE assets SET selection_state = '" + std::string(c.state) +
            "', rating = " + std::to_string(c.rating) + ", color_label = '" + c.color +
            "', rotation_intent = " + std::to_string(c.intent) +
            ", rotation_applied = " + std::to_string(c.applied) + " WHERE id = '" + c.id + "'");
    }
    auto items = by_id();
    for (const auto& c : cases) {
        // The loop runs the same checks for each photo; the trace adds the id to a failure
        // message.
        SCOPED_TRACE(c.id);
        const auto& item = items[c.id];
        EXPECT_EQ(item.decision, c.decision);
        EXPECT_EQ(item.rating, c.shown_rating);
        EXPECT_EQ(item.color_label, c.label);
        EXPECT_EQ(item.rotation_intent, static_cast<uint32_t>(c.intent));
        EXPECT_EQ(item.rotation_applied, static_cast<uint32_t>(c.applied));
    }
}

TEST_F(Review, ABurstGivesEachMemberItsStack) {
    // The four frames are 500 apart and must form one stack. The last photo comes 58'500 after f4
    // and must stay outside it.
    add("f1", 0, {{FileRole::Raster, "f1.jpg"}});
    add("f2", 500, {{FileRole::Raster, "f2.jpg"}});
    add("f3", 1000, {{FileRole::Raster, "f3.jpg"}});
    add("f4", 1500, {{FileRole::Raster, "f4.jpg"}});
    add("far", 60'000, {{FileRole::Raster, "far.jpg"}});
    // The best frame is the one the analysis scores highest: f2 at (200 + 90) / 2, over f3, which has
    // no row and takes the defaults (100 and 75), and over f1 and f4.
    sql("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, sharpness_score, "
        "quality_score, created_at, updated_at) VALUES ('f1', 'p', 'm', 'v', 'completed', 50, 50, 0, 0), "
        "('f2', 'p', 'm', 'v', 'completed', 200, 90, 0, 0), "
        "('f4', 'p', 'm', 'v', 'completed', 100, 60, 0, 0)");
    auto items = by_id();
    EXPECT_TRUE(items["f2"].hints.stack && items["f2"].hints.stack->is_best);
    ASSERT_TRUE(items["f1"].hints.stack);
    // The test does not fix the text of the group id, only that the four frames share it, so f1's
    // serves as the reference.
    const auto group = items["f1"].hints.stack->group_id;
    int best = 0;
    for (const char* id : {"f1", "f2", "f3", "f4"}) {
        ASSERT_TRUE(items[id].hints.stack) << id;
        EXPECT_EQ(items[id].hints.stack->group_id, group);
        EXPECT_EQ(items[id].hints.stack->size, 4u);
        // is_best adds 0 or 1, so a sum of 1 proves that exactly one frame is marked.
        best += items[id].hints.stack->is_best;
    }
    EXPECT_EQ(best, 1);
    EXPECT_FALSE(items["far"].hints.stack);
    // An ordered_json keeps keys in the order they were added, so the dump below fixes the order
    // of the hint keys too. This photo has no analysis row, which shows the empty form: null for
    // absent values and [] for empty lists.
    const nlohmann::ordered_json json = items["far"];
    // Counts the keys of one item; adding or removing a field in the JSON form means changing this
    // number.
    EXPECT_EQ(json.size(), 17u);
    EXPECT_EQ(json["hints"].dump(),
              R"({"analyzed":false,"unreadable":false,"blur":null,"eyes_closed":false,"face_count":0,)"
              R"("suggested_rotation":null,"stack":null,"labels":[],"text":null,"tags":[],"cull":null})");
}

TEST(ReviewJson, TheListTextIsTheDumpOfItsJsonValue) {
    ReviewItem plain;
    plain.asset_id = "a";
    plain.filename = "IMG_1.JPG";
    ReviewItem full;
    // The id and the name carry what a JSON writer has to treat specially: a quote, a backslash, a
    // tab, a newline, a control byte and 0xff, which is never valid in UTF-8. The bytes at the end
    // are valid two-byte sequences and must pass unchanged. The space after \xff ends the escape,
    // which would otherwise take in the b and a of "bad".
    full.asset_id = "b\"quoted\\";
    full.filename = std::string("tab\tnew\nline \x01 \xff bad ") + "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2";
    full.capture_time = -1700000000000;
    full.decision = decisions::Decision::Rejected;
    full.rotation_intent = 270;
    full.rotation_applied = 90;
    full.rating = 5;
    full.color_label = model::ColorLabel::Red;
    // The largest 32-bit unsigned value; the stack size below is the largest 64-bit one. Writing
    // either through a signed type of the same width would change the digits.
    full.preview_version = 4294967295u;
    full.has_raw = true;
    full.is_pair = true;
    full.rotation_block = file_ops::RotationBlock::Format;
    full.missing = true;
    full.camera = "Acme X1";
    full.lens = "";
    full.exposure = "1/250 f/2.8";
    full.hints.analyzed = true;
    full.hints.blur = BlurConfidence::Possible;
    full.hints.eyes_closed = true;
    full.hints.face_count = 3;
    full.hints.suggested_rotation = 90;
    full.hints.stack = StackHint{"burst-1", 18446744073709551615ull, true};
    full.hints.labels = {"beach", "sea \"blue\""};
    full.hints.text = "EXIT";
    // JSON requires escapes below 0x20, so 0x1f needs one while 0x7f may stand as it is.
    full.hints.tags = {"sky", "back\\slash", "\x7f", "\x1f", "Небо ✓"};
    // 0.1f is not exactly one tenth, so both writers must agree on how the digits of a float are
    // printed.
    full.hints.cull = auto_cull::CullHint{auto_cull::Category::Selected, {}, 0.1f, true};
    ReviewItem likely = plain;
    likely.asset_id = "c";
    likely.hints.blur = BlurConfidence::Likely;
    // 0xc3 opens a two-byte sequence that the text then cuts short, so the bad input sits at the
    // very end of the string.
    likely.hints.text = std::string("\x7f\xc3");
    // No item, one item and several items cover the brackets and the commas between items.
    const std::vector<std::vector<ReviewItem>> lists = {{}, {plain}, {full}, {plain, full, likely}};
    for (const auto& list : lists) {
        const nlohmann::ordered_json value = list;
        // The arguments ask for compact output that leaves non-ASCII characters unescaped. The
        // replace handler substitutes invalid UTF-8, where the library's default handler would
        // throw on bytes such as 0xff.
        EXPECT_EQ(items_json(list), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << list.size() << " items";
    }
}
