/*
 * Tests the full-text index over photos against a real SQLite catalogue. Rows are written with
 * plain SQL, triggers put the changed photos in a queue, and reindex builds a document of names,
 * tags, people and text for each queued id, folds its letters and stores it under a fixed key.
 * Searches turn typed text into an FTS5 expression with match_query, so the tests check both sides
 * and that they agree. The rest covers ranking, the columns a hit names, narrowing to a shoot or
 * folder, and the library's own bm25 function.
 */
#include "corvane/core/db/repository/search_index_repository.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/sqlite.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::db;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

// ---- Rows written with plain SQL, the way the other stores would write them ----------------------

struct Null {};

// An empty type stands for SQL NULL, so that overload resolution picks this function and a NULL
// can be passed to sql() among ordinary values.
void bind_one(Statement& stmt, int index, const Null&) {
    stmt.bind_null(index);
}
void bind_one(Statement& stmt, int index, const char* value) {
    stmt.bind(index, value);
}
void bind_one(Statement& stmt, int index, const std::string& value) {
    stmt.bind(index, value);
}

// Prepares, binds and runs one statement. It returns void because ASSERT macros need that; a
// failure is recorded and ends this helper, while the calling test goes on.
template <class... A>
void sql(Connection& conn, std::string_view text, const A&... args) {
    auto stmt = conn.prepare(text);
    ASSERT_TRUE(stmt) << text << ": " << stmt.error().details.value_or("");
    // SQLite numbers its parameters from 1, so the index is raised before each bind. The fold runs
    // from left to right, which keeps the arguments in the order of the question marks.
    int index = 0;
    (bind_one(*stmt, ++index, args), ...);
    const auto done = stmt->run();
    ASSERT_TRUE(done) << text << ": " << done.error().details.value_or("");
}

// Unwraps a result inside an expression. A failure is recorded with its details and a default
// value is returned, so a loop over rows or a comparison ends or fails in an ordinary way instead
// of reading a value that is not there.
template <class T>
T value_of(Result<T> result) {
    EXPECT_TRUE(result.ok()) << (result.ok()
                                     ? ""
                                     : result.error().text() + " " + result.error().details.value_or(""));
    if (!result.ok()) return T{};
    return std::move(result).value();
}

// Gives each test its own catalogue file and a connection to it, plus small writers for the tables
// the index reads. The writers touch source tables and never the index, so a test has to call
// reindex_all or put before a search can find anything.
class SearchIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The catalogue member has already created the file. Without SQLITE_OPEN_CREATE a missing
        // file is an error here and not a new empty database.
        auto opened = Connection::open((catalogue.dir.path() / kCatalogueFileName).string(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        ASSERT_TRUE(opened);
        conn = std::move(opened).value();
        // SQLite keeps the foreign key setting per connection, and the tests on deleted photos
        // rely on the cascades it turns on.
        ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
        // The migration queues every photo it finds; start each test with an empty queue.
        ASSERT_TRUE(conn.exec("DELETE FROM asset_search_dirty"));
    }

    // Makes a photo without files. Use photo() when a file is wanted too.
    void asset(const std::string& id) {
        sql(conn, "INSERT INTO assets (id, created_at, imported_at) VALUES (?, 1, 1)", id);
    }
    // The path doubles as the row id, so give each file in a test its own path.
    void file(const std::string& asset_id, const std::string& role, const std::string& path) {
        sql(conn,
            "INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) "
            "VALUES (?, ?, ?, ?, 100, 1)",
            path, asset_id, role, path);
    }
    // A photo with one raster file at path.
    void photo(const std::string& id, const std::string& path) {
        asset(id);
        file(id, "raster", path);
    }
    // A null or empty make or model is stored as NULL. The lens has no such step and goes in as
    // text, so a null pointer becomes an empty string there.
    void camera(const std::string& asset_id, const char* make, const char* model, const char* lens) {
        auto text = [](const char* v) { return v == nullptr ? std::string() : std::string(v); };
        sql(conn,
            "INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens) "
            "VALUES (?, nullif(?, ''), nullif(?, ''), ?)",
            asset_id, text(make), text(model), text(lens));
    }
    void recognised_text(const std::string& asset_id, const std::string& text) {
        sql(conn,
            "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, created_at, "
            "updated_at, "
            "photo_text) VALUES (?, 'p', 'm', '1', 1, 1, ?)",
            asset_id, text);
    }
    // Stores just the id of the tag. The words for it come from the taxonomy map when the document
    // is built.
    void tag(const std::string& asset_id, const std::string& tag_id) {
        sql(conn, "INSERT INTO asset_tags (asset_id, tag_id, score, taxonomy_version) VALUES (?, ?, 0.9, 1)",
            asset_id, tag_id);
    }
    // A shoot is a row in sessions, with the id used as its name.
    void shoot(const std::string& id) {
        sql(conn,
            "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES (?, ?, '/d', 1, "
            "1)",
            id, id);
    }
    void member(const std::string& session_id, const std::string& asset_id) {
        sql(conn, "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES (?, ?, 1)", session_id,
            asset_id);
    }
    template <class Label>
    void person(const std::string& id, const Label& label) {
        // A person has to belong to a session, so a shared one is created on the first call and
        // the insert is ignored on later ones. The label is a template parameter so that Null{}
        // can be passed for a person without a name.
        sql(conn,
            "INSERT OR IGNORE INTO sessions (id, name, destination_dir, created_at, updated_at) "
            "VALUES ('people', 'people', '/d', 1, 1)");
        sql(conn, "INSERT INTO persons (id, session_id, label, created_at) VALUES (?, 'people', ?, 1)", id,
            label);
    }
    void face(const std::string& asset_id, const std::string& person_id) {
        // The counter makes the id differ even for the same photo and person, which lets a test
        // put one person into a photo twice.
        sql(conn,
            "INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, confidence, "
            "person_id) VALUES (?, ?, 0, 0, 0.1, 0.1, 100, 1.5, 0.9, ?)",
            asset_id + "/" + person_id + "/" + std::to_string(++faces_), asset_id, person_id);
    }

    std::vector<std::string> queued() {
        // Sorted here, so tests do not depend on the order in which the queue hands out ids.
        auto ids = value_of(SearchIndexRepository::dirty(conn, 1000));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Drains the queue the way the indexer does: batches of ids, each in one transaction.
    void reindex_all() {
        // The loop ends when the queue is empty, so it relies on reindex taking each id off the
        // queue.
        while (true) {
            const auto ids = value_of(SearchIndexRepository::dirty(conn, kReindexBatch));
            if (ids.empty()) return;
            // CV_TRY leaves the lambda at the first error, and the transaction then undoes the
            // batch.
            const auto done = transaction(conn, [&]() -> Status {
                for (const auto& id : ids)
                    CV_TRY(SearchIndexRepository::reindex(conn, id, tag_words));
                return ok();
            });
            // Leaving on a failed batch matters: its ids are still queued, and the loop would
            // fetch them again without end.
            ASSERT_TRUE(done) << done.error().details.value_or("");
        }
    }
    // Returns ids in sorted order and so says nothing about ranking. Tests of the order call
    // search themselves.
    std::vector<std::string> found(std::string_view query,
                                   const std::optional<std::string>& shoot = std::nullopt) {
        std::vector<std::string> ids;
        for (auto& hit : value_of(SearchIndexRepository::search(conn, query, shoot, kSearchHitLimit))) {
            ids.push_back(hit.asset_id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared before conn on purpose: members are destroyed in reverse order, so the connection
    // is gone before the catalogue and its folder.
    corvane::test::Catalogue catalogue;
    Connection conn;
    // Maps a tag id to its words. It is read when a document is built, so a test may fill it at
    // any time before reindexing, but changing it queues no photo.
    std::map<std::string, std::vector<std::string>> taxonomy;
    // An unknown tag id gives no words, and the photo is still indexed.
    TagWords tag_words = [this](const std::string& tag_id) {
        const auto it = taxonomy.find(tag_id);
        return it == taxonomy.end() ? std::vector<std::string>{} : it->second;
    };
    int faces_ = 0;
};

// ---- Queries -------------------------------------------------------------------------------------------

TEST(MatchQuery, EveryWordBecomesAQuotedPrefixPhrase) {
    struct Case {
        std::string_view text;
        // No value means that the text holds nothing to search for, which differs from an
        // expression that matches nothing.
        std::optional<std::string_view> expression;
    };
    // A Cyrillic word loses its ending before the letters are folded: Зелені keeps no final і, and
    // п’ять loses its soft sign. The star then matches words that begin with what is left, so
    // other forms of the word are found. Latin words such as taxi keep their last letter. The wide
    // and the no-break space separate words too.
    const Case cases[] = {
        // Cut, then folded: the Cyrillic look-alikes of Latin capitals are written as those letters.
        {"Зелені  дерева", R"("зeлeh"* "дepeb"*)"},
        {"КИЇВ", R"("kиib"*)"},
        {"Київ", R"("kиib"*)"},
        {"ТАКСІ taxi", R"("takc"* "taxi"*)"},
        {"Nikon Z6", R"("nikon"* "z6"*)"},
        {"IMG_0042", R"("img_0042"*)"},
        {"\t leading\u3000and\ntrailing \u00A0", R"("leading"* "and"* "trailing"*)"},
        {"п’ять", R"("п'яt"*)"},
        {"٣ 2024", R"("٣"* "2024"*)"},
        // Words without a letter or digit are dropped; nothing left gives no expression.
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"!!! ... — \" * ( )", std::nullopt},
        {"cat ! dog", R"("cat"* "dog"*)"},
        // Quotes are doubled inside the phrase, so no input can end it early.
        {R"(say "hi")", R"("say"* """hi"""*)"},
        {R"(a"b)", R"("a""b"*)"},
        // FTS5 operators, column filters, brackets and prefix marks are only words.
        {R"(NEAR( "a" OR b* ) AND -c ^d:)", R"("near("* """a"""* "or"* "b*"* "and"* "-c"* "^d:"*)"},
        {"name:secret NOT tags:x", R"("name:secret"* "not"* "tags:x"*)"},
    };
    // A pasted page is searched for its first words only, and a word running past the first
    // kilobyte is cut there (a four-byte letter is not split); spaces and signs before them count
    // towards the bytes, not the words.
    std::string many, expected;
    // Forty words are offered and the first 32 are expected back. The exclamation mark before each
    // is a word of its own that gets dropped, and it must not use up a place.
    for (int i = 1; i <= 40; ++i) {
        many += "! w" + std::to_string(i) + " ";
        if (i <= 32)
            expected += (expected.empty() ? "" : " ") + std::string("\"w") + std::to_string(i) + "\"*";
    }
    EXPECT_EQ(match_query(many), expected);
    // 1021 spaces leave 3 of the 1024 bytes, too few for the four-byte sign. It is left out whole,
    // the x behind it is past the limit, and no word remains.
    EXPECT_EQ(match_query(std::string(1021, ' ') + "\U0001F600x"), std::nullopt);
    // Here the two letters end at byte 1021, and the sign after them would end at 1025. The word
    // is therefore cut to ab.
    EXPECT_EQ(match_query(std::string(1019, ' ') + "ab\U0001F600x"), R"("ab"*)");
    // A single word of 614400 letters is kept up to the limit, so pasted text cannot make the
    // expression grow without bound.
    EXPECT_EQ(match_query(std::string(600 << 10, 'a')), "\"" + std::string(1024, 'a') + "\"*");
    for (const auto& c : cases) {
        const auto got = match_query(c.text);
        if (c.expression) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.expression) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
        }
    }
}

TEST(SearchHitJson, MembersInOrderWithFieldWords) {
    // ordered_json keeps members in the order they were added. The plain json type would sort them
    // and put fields before score.
    nlohmann::ordered_json out;
    to_json(
        out,
        SearchHit{"a1", 1.5, {SearchField::Name, SearchField::Tag, SearchField::Person, SearchField::Text}});
    EXPECT_EQ(out.dump(), R"({"assetId":"a1","score":1.5,"fields":["name","tag","person","text"]})");
    // Writing into the same object again must replace the first hit completely. An empty list of
    // fields stays an array and does not become null.
    to_json(out, SearchHit{"a2", 0.0, {}});
    EXPECT_EQ(out.dump(), R"({"assetId":"a2","score":0.0,"fields":[]})");
}

// ---- Building documents --------------------------------------------------------------------------------

TEST_F(SearchIndexTest, DocumentGathersNamesCameraTagsPeopleAndText) {
    // The files are added in another order than the one expected, so the result shows that the
    // document sorts them by role.
    asset("a");
    file("a", "sidecar", "/p/IMG_1.xmp");
    file("a", "raw", "/p/IMG_1.CR3");
    file("a", "raster", "/p/IMG_1.JPG");
    file("a", "video", "/p/IMG_1.MOV");
    // Make and model both hold the word Canon, yet it appears once in the name column. The spaces
    // around the lens are there to show that they are kept.
    camera("a", "Canon", "Canon EOS R5", " RF 24-70mm ");
    tag("a", "beach");
    tag("a", "sunset");
    taxonomy = {{"beach", {"beach", "пляж"}}, {"sunset", {"sunset"}}};
    person("p1", "Olena");
    person("p2", "Andrii");
    person("blank", "   ");
    person("unnamed", Null{});
    // The same person is given two faces in this photo, and the people column must still hold the
    // name once.
    face("a", "p1");
    face("a", "p1");
    face("a", "p2");
    face("a", "blank");
    face("a", "unnamed");
    recognised_text("a", "EXIT\nВихід");

    const auto doc = value_of(SearchIndexRepository::library_doc(conn, "a", tag_words));
    ASSERT_TRUE(doc.has_value());
    // Files in role order (raster, raw, video), the sidecar left out; the lens untrimmed.
    EXPECT_EQ(doc->name, "IMG_1.JPG IMG_1.CR3 IMG_1.MOV Canon EOS R5  RF 24-70mm ");
    // The order of two tags is not fixed, so both are accepted. The words within one tag stay
    // together.
    EXPECT_TRUE(doc->tags == "beach пляж sunset" || doc->tags == "sunset beach пляж") << doc->tags;
    // Each named person once, by label; blank and missing labels are not names.
    EXPECT_EQ(doc->people, "Andrii Olena");
    EXPECT_EQ(doc->text, "EXIT\nВихід");
}

TEST_F(SearchIndexTest, DocumentOfABarePhotoHasEmptyColumns) {
    asset("bare");
    // A lens made of blanks adds nothing, although a lens with text keeps its spaces.
    camera("bare", nullptr, nullptr, "   ");
    auto doc = value_of(SearchIndexRepository::library_doc(conn, "bare", tag_words));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, SearchDoc{});

    // An unknown id gives no document at all. That keeps it apart from a photo with nothing to
    // index, whose document exists and is empty.
    EXPECT_FALSE(value_of(SearchIndexRepository::library_doc(conn, "missing", tag_words)).has_value());
}

TEST_F(SearchIndexTest, FileNamesAreLastComponentsInValidText) {
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD. A slash at the end is ignored, so
    // /p/folder/ gives folder, and a bare slash has no last component and adds no word and no
    // extra space.
    asset("a");
    file("a", "raster", "/p/Bad\xFFName.jpg");
    file("a", "raw", "/p/folder/");
    file("a", "video", "/");
    file("a", "jpeg", "/p/odd-role.dng");  // an unknown role reads as raster
    const auto doc = value_of(SearchIndexRepository::library_doc(conn, "a", tag_words));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->name, "odd-role.dng Bad\uFFFDName.jpg folder");
}

// ---- Writing rows --------------------------------------------------------------------------------------

TEST_F(SearchIndexTest, PutFoldsAndReplacesTheRowUnderAStableKey) {
    photo("a", "/p/a.jpg");
    // The key is asked for before a row is written and must stay the same from then on, since it
    // is also the rowid of the index row.
    const int64_t first = value_of(SearchIndexRepository::key(conn, "a"));
    EXPECT_EQ(value_of(SearchIndexRepository::key(conn, "a")), first);

    ASSERT_TRUE(SearchIndexRepository::put(conn, "a", {"Київ.jpg", "old", "Йосип", "п’ять"}));
    // The second write differs in the tags alone, which makes it easy to see whether the first row
    // was replaced or a second one was added.
    ASSERT_TRUE(SearchIndexRepository::put(conn, "a", {"Київ.jpg", "new", "Йосип", "п’ять"}));
    EXPECT_EQ(value_of(SearchIndexRepository::key(conn, "a")), first);

    auto stmt = conn.prepare("SELECT rowid, name, tags, people, text FROM asset_search");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(value_of(stmt->step()));
    Row row = stmt->row();
    // The stored text has its look-alike letters folded, but capitals and word endings stay:
    // Київ.jpg becomes Kиib.jpg and п’ять keeps its soft sign. Cutting endings belongs to the
    // query, which then matches the longer stored word by its beginning.
    EXPECT_EQ(row.i64(0), first);
    EXPECT_EQ(row.text(1), "Kиib.jpg");
    EXPECT_EQ(row.text(2), "new");
    EXPECT_EQ(row.text(3), "Иocип");
    EXPECT_EQ(row.text(4), "п'яtь");
    // No second row may exist under this or another key.
    EXPECT_FALSE(value_of(stmt->step()));

    // Replacing must also take the old words out of the index, or a search would still find the
    // photo by them.
    EXPECT_THAT(found("old"), IsEmpty());
    EXPECT_THAT(found("new"), ElementsAre("a"));
}

TEST_F(SearchIndexTest, KeyOfAnUnknownPhotoFails) {
    // An id without a photo gets an error instead of a key, so no index row can be attached to it.
    // The message is the general one for the database.
    const auto key = SearchIndexRepository::key(conn, "nobody");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, AppErrorCode::DatabaseError);
    EXPECT_EQ(key.error().message, "Database operation failed");
}

// ---- The queue -----------------------------------------------------------------------------------------

TEST_F(SearchIndexTest, ReindexRewritesChangedPhotosAndDequeuesThem) {
    photo("a", "/p/a.jpg");
    photo("b", "/p/b.jpg");
    // Each photo is written in two steps, the asset and its file, yet its id waits in the queue
    // once.
    EXPECT_THAT(queued(), ElementsAre("a", "b"));
    EXPECT_EQ(value_of(SearchIndexRepository::dirty_count(conn)), 2u);
    // Two ids are waiting, so a limit of 1 shows that dirty() returns part of the queue.
    EXPECT_EQ(value_of(SearchIndexRepository::dirty(conn, 1)).size(), 1u);

    reindex_all();
    EXPECT_THAT(queued(), IsEmpty());
    EXPECT_EQ(value_of(SearchIndexRepository::dirty_count(conn)), 0u);
    EXPECT_THAT(found("a.jpg"), ElementsAre("a"));

    // A renamed person: the triggers queue the photo, and the new name replaces the old one.
    person("p", "Taras");
    // Linking a face is enough to queue the photo again after the queue was emptied above.
    face("b", "p");
    reindex_all();
    EXPECT_THAT(found("taras"), ElementsAre("b"));
    sql(conn, "UPDATE persons SET label = 'Ostap' WHERE id = 'p'");
    EXPECT_THAT(queued(), ElementsAre("b"));
    reindex_all();
    EXPECT_THAT(found("taras"), IsEmpty());
    EXPECT_THAT(found("ostap"), ElementsAre("b"));

    // Recognised text and tags arrive later through the analysis.
    recognised_text("a", "Кав'ярня");
    // The words are set before the photo is reindexed, because the tag row holds nothing but the
    // id.
    taxonomy["t"] = {"mountains"};
    tag("a", "t");
    reindex_all();
    // The stored word has a straight apostrophe and the typed one a curly one; folding makes them
    // equal. Below, mountain finds mountains as a prefix.
    EXPECT_THAT(found("кав’ярня"), ElementsAre("a"));
    EXPECT_THAT(found("mountain"), ElementsAre("a"));
}

TEST_F(SearchIndexTest, ReindexOfADeletedPhotoRemovesItsKeyAndRow) {
    photo("a", "/p/gone.jpg");
    photo("b", "/p/stays.jpg");
    reindex_all();
    ASSERT_THAT(found("gone"), ElementsAre("a"));

    // A photo removed while the index holds it: its key goes with it by cascade, and the file
    // trigger queues its id.
    sql(conn, "DELETE FROM assets WHERE id = 'a'");
    // The id waits in the queue, but the search has stopped returning the photo already: with its
    // key gone, the leftover index row leads to no photo.
    EXPECT_THAT(queued(), ElementsAre("a"));
    EXPECT_THAT(found("gone"), IsEmpty());
    // Reindexing an id without a photo succeeds. It clears what is left and takes the id off the
    // queue, so a deleted photo cannot block the batch.
    ASSERT_TRUE(SearchIndexRepository::reindex(conn, "a", tag_words));
    EXPECT_THAT(queued(), IsEmpty());

    // A key left behind (a photo whose row went without a cascade) is removed by reindex too.
    ASSERT_TRUE(
        conn.exec("PRAGMA foreign_keys = OFF; DELETE FROM assets WHERE id = 'b'; PRAGMA foreign_keys = ON;"));
    // Switching foreign keys off kept the key, so the search still returns the deleted photo. This
    // shows that the next step has something to remove.
    ASSERT_THAT(found("stays"), ElementsAre("b"));
    ASSERT_TRUE(SearchIndexRepository::reindex(conn, "b", tag_words));
    EXPECT_THAT(found("stays"), IsEmpty());
    // Both tables are counted, since a search alone could not tell a removed index row from one
    // whose key is missing.
    auto keys = conn.prepare("SELECT COUNT(*) FROM asset_search_keys");
    ASSERT_TRUE(keys && value_of(keys->step()));
    EXPECT_EQ(keys->row().i64(0), 0);
    auto rows = conn.prepare("SELECT COUNT(*) FROM asset_search");
    ASSERT_TRUE(rows && value_of(rows->step()));
    EXPECT_EQ(rows->row().i64(0), 0);
}

TEST_F(SearchIndexTest, AnUnreadableRowFailsTheBatchAndLeavesItQueued) {
    // Each damage is one SQL statement that leaves the photo called bad with a value the reader
    // has to refuse. SQLite accepts text or a blob in an integer or text column, so such rows can
    // be written.
    struct Case {
        std::string name;
        std::string damage;
    };
    const Case cases[] = {
        {"rating out of range", "UPDATE assets SET rating = 300 WHERE id = 'bad'"},
        {"negative width", "UPDATE asset_files SET width = -1 WHERE asset_id = 'bad'"},
        {"negative iso", "INSERT INTO asset_metadata (asset_id, iso) VALUES ('bad', -100)"},
        {"text where an integer belongs", "UPDATE asset_files SET orientation = 'up' WHERE asset_id = 'bad'"},
        {"blob where text belongs", "UPDATE asset_files SET file_path = x'2f61' WHERE asset_id = 'bad'"},
        {"recognised text as a blob",
         "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, created_at, updated_at, "
         "photo_text) VALUES ('bad', 'p', 'm', '1', 1, 1, x'00ff')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue is cleared after the photos, because deleting them puts their ids back into
        // it.
        ASSERT_TRUE(conn.exec("DELETE FROM assets; DELETE FROM asset_search_dirty;"));
        photo("good", "/p/good.jpg");
        photo("bad", "/p/bad.jpg");
        ASSERT_TRUE(conn.exec(c.damage));

        // Called alone first, to see the error itself: the general message for the user, and the
        // cause in the details.
        const auto failed = SearchIndexRepository::refresh(conn, "bad", tag_words);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
        EXPECT_EQ(failed.error().message, "Database operation failed");
        EXPECT_TRUE(failed.error().details.has_value());

        const auto batch = transaction(conn, [&]() -> Status {
            // The good photo goes first, so there is finished work to undo when the bad one fails.
            CV_TRY(SearchIndexRepository::reindex(conn, "good", tag_words));
            return SearchIndexRepository::reindex(conn, "bad", tag_words);
        });
        EXPECT_FALSE(batch);
        // The failed batch must have been rolled back, or the checks below would read its
        // unfinished state.
        EXPECT_FALSE(conn.in_transaction());
        // Nothing of the batch took effect: both photos wait, and the good one is not indexed yet.
        EXPECT_THAT(queued(), ElementsAre("bad", "good"));
        // An index row for the good photo would mean that its write outlived the rollback.
        EXPECT_THAT(found("good"), IsEmpty());
    }
}

// ---- Searching -----------------------------------------------------------------------------------------

// A sign's word read in the other alphabet's look-alikes is found by the word typed in its own, and the
// other way round: both sides write those letters alike.
TEST_F(SearchIndexTest, AWordReadInTheOtherAlphabetsLookAlikesIsFound) {
    photo("taxi", "/p/1.jpg");
    // Written as escapes because these letters cannot be told from Latin ones on the screen.
    recognised_text("taxi", "\u0422\u0410\u0425\u0406");  // TAXI read as Cyrillic look-alikes
    photo("kava", "/p/2.jpg");
    recognised_text("kava", "KABA");  // КАВА read as Latin look-alikes
    photo("taksi", "/p/3.jpg");
    recognised_text("taksi", "ТАКСІ");
    photo("hotel", "/p/4.jpg");
    recognised_text("hotel", "\u041d\u041eTEL");  // HOTEL read with two Cyrillic letters
    reindex_all();

    struct Case {
        std::string_view query;
        std::vector<std::string> ids;
    };
    // Stored words and queries end up in the same letters. ТАКСІ is stored as TAKCI, and typed
    // таксі becomes the prefix takc, which that word begins with when letter case is ignored. The
    // Latin takci reaches the same photo without any cutting.
    const Case cases[] = {
        {"taxi", {"taxi"}},   {"TAXI", {"taxi"}},   {"кава", {"kava"}},   {"КАВА", {"kava"}},
        {"kaba", {"kava"}},   {"таксі", {"taksi"}}, {"takci", {"taksi"}}, {"hotel", {"hotel"}},
        {"Hotel", {"hotel"}}, {"тахі", {"taxi"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found(c.query), expected) << c.query;
    }
}

TEST_F(SearchIndexTest, QueriesMatchTheFoldedWordsOfEveryColumn) {
    photo("kyiv", "/p/Київ.jpg");
    asset("img");
    file("img", "raster", "/p/IMG_0042.JPG");
    file("img", "sidecar", "/p/SIDECARONLY.xmp");
    photo("green", "/p/g.jpg");
    // Another form of the word than the one searched for: зелений loses its ending in the query
    // and so finds both зеленого here and зелена below.
    taxonomy["g"] = {"зеленого", "лісу"};
    tag("green", "g");
    photo("green2", "/p/g2.jpg");
    recognised_text("green2", "зелена вулиця");
    photo("white", "/p/w.jpg");
    recognised_text("white", "білий кіт");
    photo("cafe", "/p/c.jpg");
    recognised_text("cafe", "Café O’Brien");
    photo("nikon", "/p/n.jpg");
    camera("nikon", "NIKON CORPORATION", "NIKON Z 6_2", "NIKKOR Z 24-70mm f/4 S");
    photo("video", "/p/clip.MOV");
    // photo() files the clip as raster, so the role is changed afterwards. A video's name is
    // indexed, unlike a sidecar's.
    sql(conn, "UPDATE asset_files SET file_role = 'video' WHERE asset_id = 'video'");
    photo("ops", "/p/ops.jpg");
    // Holds the words of the hostile query further down, so that query has to find this photo if
    // its operators are read as words.
    recognised_text("ops", "near a or b and c d");
    reindex_all();

    struct Case {
        std::string_view query;
        std::vector<std::string> ids;
    };
    // Words of a query are joined by and: зелений ліс leaves out green2, which has no ліс. For the
    // same reason a OR zzz finds nothing although one photo holds both a and or; as an operator,
    // OR would have returned it. A column filter such as name:img looks for the word name as well,
    // which no row holds.
    const Case cases[] = {
        {"київ", {"kyiv"}},
        {"Киів", {"kyiv"}},
        {"КИЇВ", {"kyiv"}},
        {"img_0042", {"img"}},
        {"img_00", {"img"}},
        {"IMG", {"img"}},
        {"sidecaronly", {}},
        {"зелений", {"green", "green2"}},
        {"зелений ліс", {"green"}},
        {"білий", {"white"}},
        {"cafe", {"cafe"}},
        {"CAFÉ o'brien", {"cafe"}},
        {"o`brien", {"cafe"}},
        {"oʼbrien", {"cafe"}},
        {"nikon nikkor", {"nikon"}},
        {"clip", {"video"}},
        {"   ", {}},
        {"?!", {}},
        // Hostile syntax is searched as words: no error, and it acts as no operator.
        {R"(NEAR( "a" OR b* ) AND -c ^d:)", {"ops"}},
        {R"(NEAR("a" "zzz"))", {}},
        {"a OR zzz", {}},
        {R"(" OR "1)", {}},
        {"name:img", {}},
        {"{name tags}:kyiv", {}},
        {"NOT", {}},
        {R"(""")", {}},
    };
    for (const auto& c : cases) {
        // found() returns sorted ids, so the expected list is sorted too and the table may name
        // them in any order.
        std::vector<std::string> expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found(c.query), expected) << c.query;
    }
}

// The page narrows the grid with its own normal form of the words before the index answers; every
// word in that form must find what the index stored for the text, or the two would disagree.
TEST_F(SearchIndexTest, ThePagesNormalWordsFindWhatTheIndexStored) {
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/search_words.json");
    ASSERT_TRUE(in) << "search_words.json";
    const auto table = nlohmann::json::parse(in);
    // An empty table would let the loop below pass without testing anything.
    ASSERT_FALSE(table["cases"].empty());
    int n = 0;
    for (const auto& c : table["cases"]) {
        const std::string id = "p" + std::to_string(++n);
        const std::string text = c["text"];
        // The photo gets no file, and put writes the text straight into the name column, so the
        // words can come from nowhere else.
        asset(id);
        ASSERT_TRUE(SearchIndexRepository::put(conn, id, SearchDoc{text, "", "", ""}));
        // The unchanged text has to find its own row too, not just the prepared words.
        EXPECT_THAT(found(text), ElementsAre(id)) << text;
        for (const std::string word : c["words"])
            EXPECT_THAT(found(word), ElementsAre(id)) << text << ": " << word;
        // The row is removed before the next case, since texts that share a word would otherwise
        // find each other and break the check for exactly one id.
        ASSERT_TRUE(conn.exec("DELETE FROM asset_search"));
    }
}

TEST_F(SearchIndexTest, HitsNameTheColumnsTheyMatchedIn) {
    photo("n", "/p/lake.jpg");
    // This photo holds lake in its file name and among its tag words, so its hit must name two
    // columns.
    taxonomy["t"] = {"lake", "water"};
    tag("n", "t");
    photo("t", "/p/t.jpg");
    recognised_text("t", "lake shore");
    photo("p", "/p/p.jpg");
    // The label is longer than the query, so the prefix match decides whether the person column is
    // named.
    person("lake", "Lakeisha");
    face("p", "lake");
    reindex_all();

    std::map<std::string, std::vector<SearchField>> fields;
    for (auto& hit : value_of(SearchIndexRepository::search(conn, "lake", std::nullopt, 10))) {
        // Checked inside the loop for each hit. The fields are kept by id, so the order of the
        // hits does not matter here.
        EXPECT_GT(hit.score, 0.0);
        fields[hit.asset_id] = hit.fields;
    }
    EXPECT_THAT(fields["n"], ElementsAre(SearchField::Name, SearchField::Tag));
    EXPECT_THAT(fields["t"], ElementsAre(SearchField::Text));
    EXPECT_THAT(fields["p"], ElementsAre(SearchField::Person));
}

TEST_F(SearchIndexTest, EveryWordOfTheQueryNamesTheColumnsItOccursIn) {
    // The three photos spread the words differently: m has lake in the name and forest as a tag, o
    // has both in its text, and w has forest in the name and lake in the text.
    photo("m", "/p/lake.jpg");
    taxonomy["f"] = {"forest"};
    tag("m", "f");
    photo("o", "/p/o.jpg");
    recognised_text("o", "lake forest");
    photo("w", "/p/forest-walk.jpg");
    recognised_text("w", "lake");
    reindex_all();
    struct Case {
        const char* query;
        int64_t limit;
        std::map<std::string, std::vector<SearchField>> fields;
    };
    // Fields are gathered over the words of the query and listed in column order, whichever word
    // came first: for lake forest, photo w reports name before text. The query ending in OR {name}
    // finds nothing, because or and name must then occur as words as well.
    const Case cases[] = {
        {"lake", 10, {{"m", {SearchField::Name}}, {"o", {SearchField::Text}}, {"w", {SearchField::Text}}}},
        {"lake forest",
         10,
         {{"m", {SearchField::Name, SearchField::Tag}},
          {"o", {SearchField::Text}},
          {"w", {SearchField::Name, SearchField::Text}}}},
        // Operators and quotes stay words inside the column filters as well.
        {"lake \"forest OR {name}", 10, {}},
        {"FOREST\" lake",
         10,
         {{"m", {SearchField::Name, SearchField::Tag}},
          {"o", {SearchField::Text}},
          {"w", {SearchField::Name, SearchField::Text}}}},
        {"walk", 10, {{"w", {SearchField::Name}}}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<SearchField>> fields;
        for (auto& hit : value_of(SearchIndexRepository::search(conn, c.query, std::nullopt, c.limit))) {
            fields[hit.asset_id] = hit.fields;
        }
        EXPECT_EQ(fields, c.fields) << c.query;
    }
    // The rows left out by the limit do not change what the kept ones report.
    const auto top = value_of(SearchIndexRepository::search(conn, "walk lake", std::nullopt, 1));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].asset_id, "w");
    // walk occurs in the file name and lake in the text, so one hit reports a column for each of
    // the two words.
    EXPECT_THAT(top[0].fields, ElementsAre(SearchField::Name, SearchField::Text));
}

TEST_F(SearchIndexTest, HitsComeBestFirstWithEqualColumnWeights) {
    // Three rows of four words each, so only the term counts decide.
    photo("once", "/p/x.jpg");
    // put writes the text directly, and reindex_all must not be called here: it would replace
    // these rows with documents made from the file names.
    ASSERT_TRUE(SearchIndexRepository::put(conn, "once", {"fox", "one", "two", "three"}));
    photo("twice", "/p/y.jpg");
    ASSERT_TRUE(SearchIndexRepository::put(conn, "twice", {"fox", "fox", "two", "three"}));
    photo("text", "/p/z.jpg");
    ASSERT_TRUE(SearchIndexRepository::put(conn, "text", {"one", "two", "three", "fox"}));
    // A longer row with one match ranks below the short ones.
    photo("long", "/p/w.jpg");
    // This row has 17 words against 4 in the others. bm25 lowers the weight of a match in a long
    // row, so its single fox counts for less.
    ASSERT_TRUE(SearchIndexRepository::put(conn, "long", {"fox", "a b c d e f g h", "", "i j k l m n o p"}));
    // Rows without the word, so that it is rare enough to count.
    for (int i = 0; i < 6; ++i) {
        // bm25 weighs a word by ln((N - n + 0.5) / (n + 0.5)). With these six rows N is 10 and n
        // is 4, which gives ln(6.5 / 4.5), above zero. With just the four rows that hold fox the
        // logarithm would be negative, and the word would hardly count.
        const std::string id = "other" + std::to_string(i);
        photo(id, "/p/" + id + ".jpg");
        ASSERT_TRUE(SearchIndexRepository::put(conn, id, {"cat", "one", "two", "three"}));
    }

    const auto hits = value_of(SearchIndexRepository::search(conn, "fox", std::nullopt, 10));
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].asset_id, "twice");
    EXPECT_EQ(hits[3].asset_id, "long");
    // A match in the name weighs what the same match in the recognised text weighs.
    std::map<std::string, double> score;
    for (const auto& hit : hits)
        score[hit.asset_id] = hit.score;
    // Both rows have four words and one fox, in different columns, so any column weight would pull
    // the two scores apart.
    EXPECT_DOUBLE_EQ(score["once"], score["text"]);
    for (size_t i = 1; i < hits.size(); ++i)
        EXPECT_GE(hits[i - 1].score, hits[i].score);
    // Hit scores are positive and grow with a better match, whereas bm25 in FTS5 gives negative
    // numbers.
    EXPECT_GT(hits[3].score, 0.0);

    // The limit keeps the best.
    const auto top = value_of(SearchIndexRepository::search(conn, "fox", std::nullopt, 1));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].asset_id, "twice");
}

TEST_F(SearchIndexTest, AShootNarrowsTheHitsToItsPhotos) {
    // All three match the word, and b is left out of the shoot, so a search that ignored the shoot
    // would show it.
    photo("a", "/p/dog-a.jpg");
    photo("b", "/p/dog-b.jpg");
    photo("c", "/p/dog-c.jpg");
    shoot("s");
    member("s", "a");
    member("s", "c");
    shoot("empty");
    reindex_all();
    EXPECT_THAT(found("dog"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(found("dog", "s"), ElementsAre("a", "c"));
    EXPECT_THAT(found("dog", "empty"), IsEmpty());
    // An unknown shoot is treated like an empty one and gives no hits, not an error.
    EXPECT_THAT(found("dog", "no-such-shoot"), IsEmpty());
}

TEST(SearchWithoutWords, NeverTouchesTheDatabase) {
    // A connection that was never opened fails any statement; a query with no words never runs one.
    Connection closed;
    // Blanks, signs and lone quotes all come down to no word, so the answer is an empty list and
    // not a failure.
    for (std::string_view query : {"", "   \t\n", "!? — ...", "\"\"", "* ( ) :"}) {
        const auto hits = SearchIndexRepository::search(closed, query, std::nullopt, kSearchHitLimit);
        ASSERT_TRUE(hits) << query;
        EXPECT_THAT(*hits, IsEmpty());
    }
    // The counterpart to the loop: with a real word the closed connection does fail, so the
    // successes above mean that no statement was run.
    EXPECT_FALSE(SearchIndexRepository::search(closed, "word", std::nullopt, kSearchHitLimit));
}

// ---- Folders -------------------------------------------------------------------------------------------

TEST_F(SearchIndexTest, FoldersMatchExactPathPrefixes) {
    // The paths differ in one respect each: depth, letter case, a longer sibling name, and the
    // signs that LIKE would treat as special.
    photo("top", "/photos/a.jpg");
    photo("deep", "/photos/2024/06/b.CR3");
    sql(conn, "UPDATE asset_files SET file_role = 'raw' WHERE asset_id = 'deep'");
    photo("upper", "/Photos/c.jpg");
    photo("sibling", "/photos2/d.jpg");
    photo("pct", "/ph%tos/e.jpg");
    photo("und", "/ph_tos/f.jpg");
    photo("slash", "/back\\slash/g.jpg");
    asset("clip");
    file("clip", "video", "/photos/clip.mov");
    asset("xmp");
    file("xmp", "sidecar", "/photos/h.xmp");
    photo("elsewhere", "/other/i.jpg");
    // The photo lies elsewhere and just its sidecar is in /photos, which makes the two functions
    // below disagree about it.
    file("elsewhere", "sidecar", "/photos/i.xmp");

    struct Case {
        std::string folder;
        // photos counts photos with an image file under the folder, while assets lists whatever
        // has any file there. That is why /photos has 2 photos, top and deep, but 5 assets: the
        // clip, the lone sidecar and elsewhere are added.
        uint64_t photos;
        std::vector<std::string> assets;
    };
    // In id order, because assets_in is compared without sorting. An asset with two matching
    // files, such as elsewhere, must appear once.
    const std::vector<std::string> everything = {"clip",  "deep", "elsewhere", "pct",   "sibling",
                                                 "slash", "top",  "und",       "upper", "xmp"};
    // Slashes at the end change nothing, and a match has to stop at a slash: /ph finds nothing
    // although other folders begin with it. The path of a file is no folder either, so it gives 0.
    // The root gives 8, the ten assets less clip and xmp.
    const Case cases[] = {
        {"/photos", 2, {"clip", "deep", "elsewhere", "top", "xmp"}},
        {"/photos/", 2, {"clip", "deep", "elsewhere", "top", "xmp"}},
        {"/photos///", 2, {"clip", "deep", "elsewhere", "top", "xmp"}},
        {"/photos/2024", 1, {"deep"}},
        // Case matters on this file system.
        {"/Photos", 1, {"upper"}},
        {"/PHOTOS", 0, {}},
        // Wildcards and escapes of LIKE are plain characters here.
        {"/ph%tos", 1, {"pct"}},
        {"/ph_tos", 1, {"und"}},
        {"/ph", 0, {}},
        {"/back\\slash", 1, {"slash"}},
        {"/", 8, everything},
        {"/photos/a.jpg", 0, {}},
        {"/nowhere", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(SearchIndexRepository::photo_count(conn, std::filesystem::path(c.folder))),
                  c.photos)
            << c.folder;
        EXPECT_EQ(value_of(SearchIndexRepository::assets_in(conn, std::filesystem::path(c.folder))), c.assets)
            << c.folder;
    }
    // Without a folder the answers are those of the whole library, the same as for the root.
    EXPECT_EQ(value_of(SearchIndexRepository::photo_count(conn, std::nullopt)), 8u);
    EXPECT_EQ(value_of(SearchIndexRepository::assets_in(conn, std::nullopt)), everything);
}

TEST_F(SearchIndexTest, AFolderNarrowsTheHitsBeforeTheLimit) {
    // More photos elsewhere hold the word than the limit keeps, and they rank above the folder's.
    ASSERT_TRUE(conn.exec("BEGIN"));
    // These names hold wedding twice in a short row, and there are ten more of them than the
    // limit. If the folder were applied after the limit, the photos of the small folder would be
    // gone before it could pick them.
    for (int i = 0; i < kSearchHitLimit + 10; ++i)
        photo("else-" + std::to_string(i), "/lib/big/wedding wedding " + std::to_string(i) + ".jpg");
    std::vector<std::string> wanted;
    for (int i = 0; i < 50; ++i) {
        wanted.push_back("in-" + std::to_string(i));
        // The word appears once in a longer name, which ranks these photos below the ones in the
        // big folder.
        photo(wanted.back(), "/lib/small/wedding party and dinner " + std::to_string(i) + ".jpg");
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
    reindex_all();
    auto in_folder = [&](const std::string& folder, int64_t limit) {
        std::vector<std::string> ids;
        for (auto& hit : value_of(SearchIndexRepository::search_in_folder(
                 conn, "wedding", std::filesystem::path(folder), limit)))
            ids.push_back(hit.asset_id);
        // The ids stay in the order of the hits. The tests compare them as sets or by their
        // prefix.
        return ids;
    };
    // All 50 must come back. A slash at the end of the folder makes no difference.
    EXPECT_THAT(in_folder("/lib/small", kSearchHitLimit), UnorderedElementsAreArray(wanted));
    EXPECT_THAT(in_folder("/lib/small/", kSearchHitLimit), UnorderedElementsAreArray(wanted));
    EXPECT_EQ(in_folder("/lib/big", kSearchHitLimit).size(), static_cast<size_t>(kSearchHitLimit));
    EXPECT_EQ(in_folder("/lib", kSearchHitLimit).size(), static_cast<size_t>(kSearchHitLimit));
    // The limit still keeps the best: inside the whole library those are the ones saying it twice.
    for (const auto& id : in_folder("/lib", 100))
        EXPECT_TRUE(id.starts_with("else-")) << id;
    // Part of a folder name is not a folder, so nothing is found.
    EXPECT_THAT(in_folder("/lib/sma", kSearchHitLimit), IsEmpty());
}

TEST_F(SearchIndexTest, AFolderSearchComparesPathsAsExactBytePrefixes) {
    photo("top", "/photos/dog-a.jpg");
    photo("deep", "/photos/2024/06/dog-b.jpg");
    photo("upper", "/Photos/dog-c.jpg");
    photo("sibling", "/photos2/dog-d.jpg");
    photo("pct", "/ph%tos/dog-e.jpg");
    photo("und", "/ph_tos/dog-f.jpg");
    photo("slash", "/back\\slash/dog-g.jpg");
    // A photo counts for every folder one of its files lies in, its sidecar's too.
    photo("elsewhere", "/other/dog-h.jpg");
    file("elsewhere", "sidecar", "/photos/dog-h.xmp");
    // Lies in the right folder without the word, so the folder alone must not make it a hit.
    photo("cat", "/photos/cat.jpg");
    reindex_all();
    struct Case {
        std::string folder;
        std::vector<std::string> hits;
    };
    // The folders repeat the rules of assets_in, this time for a search. Here the root gives the
    // eight photos with dog in a file name and leaves out cat.
    const Case cases[] = {
        {"/photos", {"deep", "elsewhere", "top"}},
        {"/photos///", {"deep", "elsewhere", "top"}},
        {"/photos/2024", {"deep"}},
        {"/Photos", {"upper"}},
        {"/PHOTOS", {}},
        {"/ph%tos", {"pct"}},
        {"/ph_tos", {"und"}},
        {"/ph", {}},
        {"/back\\slash", {"slash"}},
        {"/", {"deep", "elsewhere", "pct", "sibling", "slash", "top", "und", "upper"}},
        {"/photos/dog-a.jpg", {}},
        {"/nowhere", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (auto& hit : value_of(SearchIndexRepository::search_in_folder(
                 conn, "dog", std::filesystem::path(c.folder), kSearchHitLimit)))
            ids.push_back(hit.asset_id);
        // Hits come by rank, and the expected lists are in id order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.hits) << c.folder;
    }
}

TEST_F(SearchIndexTest, FoldersOfOneLetterCaseStayApart) {
    // The two folders differ in nothing but the case of their last letter. A comparison that
    // ignored case would give /L/a three photos instead of one.
    photo("upper", "/L/A/x.jpg");
    photo("lower", "/L/a/x2.jpg");
    photo("deeper", "/L/A/sub/y.jpg");
    EXPECT_THAT(value_of(SearchIndexRepository::assets_in(conn, std::filesystem::path("/L/A"))),
                ElementsAre("deeper", "upper"));
    EXPECT_THAT(value_of(SearchIndexRepository::assets_in(conn, std::filesystem::path("/L/a"))),
                ElementsAre("lower"));
    EXPECT_EQ(value_of(SearchIndexRepository::photo_count(conn, std::filesystem::path("/L/a"))), 1u);
    EXPECT_EQ(value_of(SearchIndexRepository::photo_count(conn, std::filesystem::path("/L"))), 3u);
}

}  // namespace

// The library's bm25 reads a common word's row lengths in one pass instead of one look-up per row;
// every score must still be FTS5's own, for a word rare enough to be looked up row by row and for
// words common enough to take the pass, alone and together, over rows of every length.
TEST_F(SearchIndexTest, LibraryBm25ScoresEveryRowAsFts5sOwnBm25) {
    ASSERT_TRUE(conn.exec("BEGIN"));
    // Row lengths vary on purpose: up to five tag words, a second common in odd rows, one more in
    // the people column of every third row, and text in every 500th. Rows go straight into the
    // index table, since the scores need no photos behind them.
    for (int i = 0; i < 2600; ++i) {
        std::string tags;
        for (int k = 0; k < i % 6; ++k)
            tags += " tag" + std::to_string(k);
        sql(conn, "INSERT INTO asset_search (name, tags, people, text) VALUES (?, ?, ?, ?)",
            "common w" + std::to_string(i % 7) + (i % 2 ? " common" : ""), tags,
            std::string(i % 3 == 0 ? "common" : ""), std::string(i % 500 == 0 ? "rare words here" : ""));
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
    // The expected row counts follow from the loop. rare is in rows 0, 500 and so on up to 2500,
    // which makes 6. w3 needs i % 7 to be 3, which gives 371. tag2 needs i % 6 to be 3 or more,
    // which gives 433 * 3 = 1299. The queries are plain FTS5 expressions and do not pass through
    // match_query.
    const struct {
        const char* query;
        size_t rows;
    } cases[] = {{"\"rare\"", 6},     {"\"common\"", 2600},           {"\"common\" \"w3\"", 371},
                 {"\"comm\"*", 2600}, {"\"common\" \"comm\"*", 2600}, {"\"common\" \"tag2\"", 1299}};
    for (const auto& c : cases) {
        // Both functions run in one statement, so each pair of scores belongs to the same row and
        // the same match.
        auto stmt =
            value_of(conn.prepare("SELECT bm25(asset_search), library_bm25(asset_search) FROM "
                                  "asset_search WHERE asset_search MATCH ?"));
        stmt.bind(1, std::string(c.query));
        size_t rows = 0;
        while (value_of(stmt.step())) {
            Row row = stmt.row();
            EXPECT_DOUBLE_EQ(row.f64(0), row.f64(1)) << c.query << " row " << rows;
            ++rows;
        }
        // Without this count, a statement that returned no rows or stopped early would pass with
        // few scores compared or none.
        EXPECT_EQ(rows, c.rows) << c.query;
    }
}
