/*
 * Tests how a photo and its companion files get new names, from the text of one name to the move
 * on disk. Pure text checks come first: render_stem fills a template, sanitize_filename_stem makes
 * the result fit for a card, and fit_stem cuts it to length. The plan tests then turn photos into
 * RenameCandidate values, and build_rename_plan sorts them, numbers them and settles clashes
 * against the folder. The last step, rename_one, moves real files in a TempDir. Reading the
 * settings from JSON and working out the shoot date are checked beside these.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/file_ops/rename.hpp"
#include "corvane/core/text.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using corvane::core::model::FileRole;
using corvane::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The second member holds the pattern text, which a custom template needs. It stays empty for the
// fixed kinds.
const RenameTemplate kSessionNumber{RenameTemplateType::SessionNumber, {}};

RenameTemplate custom(std::string pattern) {
    return {RenameTemplateType::Custom, std::move(pattern)};
}

// A photo whose files are given by path; roles follow the extension.
RenameCandidate photo(std::string id, int64_t created_at, std::vector<std::string> paths) {
    // Creation time and id are taken from the caller because the plan sorts by them. Paths need
    // not exist on disk, since the candidate is built from the records alone.
    model::AssetWithFiles asset;
    asset.asset.id = std::move(id);
    asset.asset.created_at = created_at;
    for (const auto& path : paths) {
        model::AssetFile file;
        file.file_path = path;
        // Lower-casing lets IMG_1.CR3 count as raw just like img_1.cr3. An extension outside the
        // lists falls through to raster, so .jpg, .jpeg and .png need no entry of their own.
        const std::string ext = text::to_lower(fs::path(path).extension().string());
        file.file_role = ext == ".cr3" || ext == ".cr2" || ext == ".nef" ? FileRole::Raw
                         : ext == ".xmp"                                 ? FileRole::Sidecar
                         : ext == ".mov"                                 ? FileRole::Video
                                                                         : FileRole::Raster;
        asset.files.push_back(file);
    }
    // An asset made up of videos alone gives no candidate, so callers must pass at least one path
    // that does not end in .mov.
    auto candidate = RenameCandidate::from_asset(asset);
    EXPECT_TRUE(candidate.has_value());
    return *candidate;
}

// Keeps the order of the plan, so comparing the result checks the sorting and the names together.
std::vector<std::string> stems(const std::vector<RenamePlanItem>& plan) {
    std::vector<std::string> out;
    for (const auto& item : plan)
        out.push_back(item.new_stem);
    return out;
}

}  // namespace

TEST(RenameStem, RendersEachTemplate) {
    // The fields follow the arguments of render_stem, with the original stem fixed to IMG_1234.
    // The count is the size of the whole batch, which sets the padding, while the number belongs
    // to the one photo being named.
    struct Case {
        const char* name;
        RenameTemplate naming;
        uint32_t number;
        uint64_t count;
        std::optional<std::string> session;
        std::optional<std::string> date;
        std::string expected;
    };
    // Padding is four digits until the count needs more: a count of 9999 gives 0001, a count of
    // 10000 gives 00001, and the number 123456 is never shortened. Tokens are replaced one after
    // another, so a session called {number} is put in first and then itself becomes 0003. A custom
    // result passes through the sanitiser, which is why a/b:c? ends as a_b_c_.
    const Case cases[] = {
        {"session number", kSessionNumber, 1, 3, "Wedding", "2024-06-01", "Wedding_0001"},
        {"five digits from 10000", kSessionNumber, 1, 10000, "Wedding", "2024-06-01", "Wedding_00001"},
        {"four digits below", kSessionNumber, 1, 9999, "Wedding", "2024-06-01", "Wedding_0001"},
        {"wider numbers in full", kSessionNumber, 123456, 3, "W", "2024-06-01", "W_123456"},
        {"blank session uses the date", kSessionNumber, 1, 3, "   ", "2024-06-01", "2024-06-01_0001"},
        {"no session uses the date", kSessionNumber, 7, 3, std::nullopt, "2024-06-01", "2024-06-01_0007"},
        {"date number", {RenameTemplateType::DateNumber, {}}, 12, 3, "W", "2024-06-01", "2024-06-01_0012"},
        {"original", {RenameTemplateType::Original, {}}, 1, 3, "W", "2024-06-01", "IMG_1234"},
        {"custom tokens", custom("{date}-{original}"), 1, 3, "W", "2024-06-01", "2024-06-01-IMG_1234"},
        {"unknown token kept", custom("{foo}"), 1, 3, "W", "2024-06-01", "{foo}"},
        {"blank custom falls back", custom("   "), 2, 3, "W", "2024-06-01", "W_0002"},
        {"session text meets later tokens", custom("{session}"), 3, 3, "{number}", "d", "0003"},
        {"custom is made safe", custom("a/b:c?"), 1, 3, "W", "d", "a_b_c_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_stem(c.naming, c.number, c.count, "IMG_1234", c.session, c.date), c.expected)
            << c.name;
    }
}

TEST(RenameStem, SanitiserKeepsNamesThatSurviveAnExfatCard) {
    struct Case {
        std::string in;
        std::string expected;
    };
    // Forbidden and control characters turn into one underscore each, so the six signs between x
    // and y give six underscores. Dots and spaces are trimmed from both ends before the device
    // names are compared, which is how ..aux.. becomes _aux. Only a whole name counts as a device,
    // so CONSOLE passes. Nothing left gives photo. The Ü literal is split because the hex escape
    // would otherwise swallow the letters b and e that follow it.
    const Case cases[] = {
        {"a/b:c?", "a_b_c_"},
        {"x\"*<>\\|y", "x______y"},
        {std::string("tab\there\x01"), "tab_here_"},
        {"...", "photo"},
        {"", "photo"},
        {" . ", "photo"},
        {". name. ", "name"},
        {"con", "_con"},
        {"CON", "_CON"},
        {"Lpt9", "_Lpt9"},
        {"com0", "com0"},
        {"CON1", "CON1"},
        {"CONSOLE", "CONSOLE"},
        {"..aux..", "_aux"},
        {"\xC3\x9C"
         "ber_\xC3\xAF",
         "\xC3\x9C"
         "ber_\xC3\xAF"},                                            // Ü and ï stay
        {"\xE2\x80\x83x\xE2\x80\x83", "\xE2\x80\x83x\xE2\x80\x83"},  // other white space is not trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_filename_stem(c.in), c.expected) << c.in;
}

TEST(RenameStem, LongStemsAreCutAtACharacterBoundary) {
    std::string long_stem;
    for (int i = 0; i < 200; ++i)
        long_stem += "\xC3\xA9";  // é, two bytes each
    // reserved is the number of bytes to keep free for what follows the stem, such as the
    // extension. An expected size of 0 marks the case where no room is left and the fallback name
    // is used.
    struct Case {
        size_t reserved;
        size_t expected_bytes;
    };
    // 255 - 4 = 251 is odd, so the last é would be split and is dropped.
    const Case cases[] = {{4, 250}, {5, 250}, {0, 254}, {400, 0}};
    for (const auto& c : cases) {
        const std::string cut = fit_stem(long_stem, c.reserved);
        if (c.expected_bytes == 0) {
            EXPECT_EQ(cut, "photo");
            continue;
        }
        EXPECT_EQ(cut.size(), c.expected_bytes) << c.reserved;
        // Text that is already valid UTF-8 passes through sanitize_utf8 unchanged, so equality
        // proves that the cut did not split a letter.
        EXPECT_EQ(text::sanitize_utf8(cut), cut) << c.reserved;
    }
    // A stem within the limit comes back as it was. In the check after this one, 251 bytes are
    // left, which hold the 250 letters and the dot, and trimming the dot leaves 250.
    EXPECT_EQ(fit_stem("short", 4), "short");
    // A cut that ends in a dot or a blank would be trimmed by Windows; it is made safe again.
    EXPECT_EQ(fit_stem(std::string(250, 'a') + ". bbbbbbbbbbb", 4), std::string(250, 'a'));
}

TEST(RenamePlan, NumbersByCreationTimeAndKeepsOneStemPerPhoto) {
    TempDir dir;
    // file() gives a path without creating anything, so the plan here is worked out for photos
    // that are not in the folder.
    const auto a = dir.file("IMG_1.CR3");
    const auto plan = build_rename_plan(
        {photo("late", 300, {dir.file("IMG_9.JPG")}),
         photo("pair", 100, {a, dir.file("IMG_1.JPG"), dir.file("IMG_1.xmp"), dir.file("IMG_1.MOV")}),
         photo("tie-b", 200, {dir.file("B.jpg")}), photo("tie-a", 200, {dir.file("A.jpg")})},
        RenameConfig{kSessionNumber, "Shoot", "2024-06-01", 1}, dir.path());
    // Stops the test here on a wrong size, because the lines below index into the plan.
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(stems(plan),
              (std::vector<std::string>{"Shoot_0001", "Shoot_0002", "Shoot_0003", "Shoot_0004"}));
    // The photos were passed as 300, 100, 200, 200. Sorted by time they give pair first and late
    // last, and the two taken at 200 are ordered by id, so tie-a comes before tie-b although it
    // was passed after it.
    EXPECT_EQ(plan[0].asset_id, "pair");
    EXPECT_EQ(plan[1].asset_id, "tie-a");
    EXPECT_EQ(plan[3].asset_id, "late");
    std::vector<std::string> names;
    for (const auto& f : plan[0].files)
        names.push_back(f.current_name + ">" + f.new_name);
    // The video keeps its name and is left out of the plan.
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_1.CR3>Shoot_0001.CR3", "IMG_1.JPG>Shoot_0001.JPG",
                                               "IMG_1.xmp>Shoot_0001.xmp"}));
    // The new path is the folder given to the plan plus the new name, and the extension keeps its
    // capital letters.
    EXPECT_EQ(plan[0].files[0].new_path, dir.path() / "Shoot_0001.CR3");

    // A start number of 41 is the number of the first photo itself, not the last one used before
    // it.
    const auto continued = build_rename_plan({photo("p", 1, {dir.file("X.jpg")})},
                                             RenameConfig{kSessionNumber, "S", "d", 41}, dir.path());
    EXPECT_EQ(stems(continued), (std::vector<std::string>{"S_0041"}));
}

TEST(RenamePlan, ClashesIgnoreLetterCase) {
    struct Case {
        const char* name;
        std::vector<std::string> on_disk;  // files in the folder besides the photos'
        std::vector<std::vector<std::string>> photos;
        RenameTemplate naming;
        std::vector<std::string> expected;
    };
    // A clash is judged by stem without regard to letter case or extension, so x.txt blocks X for
    // a.jpg. The suffix counts up from _2 until a free stem is found: with x.txt and X_2.png
    // present the answer is X_3. The photo's own files do not count against it, which lets X.JPG
    // stay X.
    const Case cases[] = {
        {"same stem three times", {}, {{"a.jpg"}, {"b.jpg"}, {"c.jpg"}}, custom("X"), {"X", "X_2", "X_3"}},
        {"stems differing in case", {}, {{"x.jpg"}, {"X.jpg"}}, custom("{original}"), {"x", "X_2"}},
        {"foreign file of another type", {"x.txt"}, {{"a.jpg"}}, custom("X"), {"X_2"}},
        {"own file does not clash", {}, {{"X.JPG"}}, custom("X"), {"X"}},
        // Taken for the photo's own, as a case-insensitive volume would show it: nothing to rename.
        {"file differing only in case",
         {"img_1.jpg"},
         {{"IMG_1.JPG"}},
         {RenameTemplateType::Original, {}},
         {"IMG_1"}},
        {"numbered name taken too", {"x.txt", "X_2.png"}, {{"a.jpg"}}, custom("X"), {"X_3"}},
        // A name a later photo holds now is never taken, though that photo is renamed away.
        {"name held by a later photo", {}, {{"a.jpg"}, {"0001.jpg"}}, custom("{number}"), {"0001_2", "0002"}},
        {"name the photo itself holds", {}, {{"a.jpg"}, {"Y.jpg"}}, custom("Y"), {"Y_2", "Y"}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps files of one case from clashing with names of the next.
        TempDir dir;
        for (const auto& name : c.on_disk)
            dir.write(name);
        std::vector<RenameCandidate> candidates;
        // Rising creation times make the plan follow the order of the table, so expected can be
        // read photo by photo.
        int64_t t = 1;
        for (const auto& files : c.photos) {
            std::vector<std::string> paths;
            for (const auto& name : files)
                paths.push_back(dir.write(name));
            candidates.push_back(photo("p" + std::to_string(t), t, paths));
            ++t;
        }
        EXPECT_EQ(stems(build_rename_plan(candidates, RenameConfig{c.naming, "S", "d", 1}, dir.path())),
                  c.expected)
            << c.name;
    }
}

TEST(RenamePlan, WholeNamesStayWithin255Bytes) {
    TempDir dir;
    // The pattern alone is longer than a file name may be, so both photos need cutting and both
    // would end with the same text.
    std::string long_pattern;
    for (int i = 0; i < 130; ++i)
        long_pattern += "\xC3\xA9";  // 260 bytes
    const auto plan = build_rename_plan(
        {photo("a", 1, {dir.write("a.jpeg"), dir.write("a.xmp")}), photo("b", 2, {dir.write("b.jpeg")})},
        RenameConfig{custom(long_pattern), "S", "d", 1}, dir.path());
    ASSERT_EQ(plan.size(), 2u);
    for (const auto& item : plan) {
        for (const auto& f : item.files) {
            EXPECT_LE(f.new_name.size(), 255u) << f.new_name;
            EXPECT_EQ(text::sanitize_utf8(f.new_name), f.new_name);
        }
    }
    // The suffix has to be fitted inside the limit: with .jpeg taking 5 bytes, the stem and its _2
    // share the other 250. Adding the suffix first and cutting afterwards would cut it off and
    // give the two photos one name.
    EXPECT_EQ(plan[1].new_stem.substr(plan[1].new_stem.size() - 2), "_2");
    EXPECT_NE(text::to_lower(plan[0].new_stem), text::to_lower(plan[1].new_stem));
}

TEST(RenameFile, RenamesWithoutEverReplacing) {
    TempDir dir;
    // The order matters: the first three calls must leave this file in place, and the case-only
    // change at the end is the one that moves it.
    const auto source = dir.write("IMG_1.jpg", "photo");
    const auto taken = dir.write("taken.jpg", "other");

    const auto missing = rename_one(dir.file("gone.jpg"), dir.file("new.jpg"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Source file does not exist: " + dir.file("gone.jpg"));

    // Renaming a file to its own path counts as done, although the destination does exist.
    EXPECT_TRUE(rename_one(source, source).ok());

    const auto refused = rename_one(source, taken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Destination already exists: " + taken);
    EXPECT_TRUE(fs::exists(source));

    // On a case-sensitive volume a case-only change is an ordinary rename.
    ASSERT_TRUE(rename_one(source, dir.file("img_1.jpg")).ok());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(dir.file("img_1.jpg")));
}

// A case-insensitive volume shows the file itself under the new letter case. A second hard link
// is the same file by device and inode too, but its name stays taken: the case rename must then
// fail and leave the first name where it was.
TEST(RenameFile, CaseRenameThatCannotFinishPutsTheFileBack) {
    TempDir dir;
    const auto upper = dir.write("IMG_2.jpg", "photo");
    // The link needs a volume that tells letter case apart; elsewhere the second name would
    // already be taken by the first file.
    ASSERT_EQ(::link(upper.c_str(), dir.file("img_2.jpg").c_str()), 0);
    const auto result = rename_one(upper, dir.file("img_2.jpg"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("Failed to finish case rename: ", 0), 0u)
        << result.error().message;
    EXPECT_TRUE(fs::exists(upper));
    // Two entries are the two hard links. A third would be an in-between name left over from the
    // failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(RenameConfigJson, ReadsObjectsAndArrays) {
    using nlohmann::json;
    struct Case {
        json in;
        std::optional<RenameConfig> expected;  // none: refused
    };
    // An object may leave out anything but the template, may hold null, and may carry unknown keys
    // such as x. The array form lists template, session name, session date and start number in
    // that order. A custom template needs a text value. The start number has to fit 32 unsigned
    // bits, so 4294967296, one past the largest, is refused just like -1.
    const Case cases[] = {
        {json::parse(R"({"template":{"type":"SessionNumber"},"session_name":"W","start_number":5,"x":1})"),
         RenameConfig{kSessionNumber, "W", std::nullopt, 5}},
        {json::parse(R"({"template":{"type":"Custom","value":"{date}"},"session_date":null})"),
         RenameConfig{custom("{date}"), std::nullopt, std::nullopt, std::nullopt}},
        {json::parse(R"([["Original",null],"W","2024-06-01",null])"),
         RenameConfig{{RenameTemplateType::Original, {}}, "W", "2024-06-01", std::nullopt}},
        {json::parse(R"({"template":["DateNumber"]})"),
         RenameConfig{{RenameTemplateType::DateNumber, {}}, std::nullopt, std::nullopt, std::nullopt}},
        {json::parse(R"({"session_name":"W"})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Fancy"}})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Custom"}})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Custom","value":3}})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Original"},"start_number":-1})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Original"},"start_number":4294967296})"), std::nullopt},
        {json::parse(R"({"template":{"type":"Original"},"session_name":7})"), std::nullopt},
        {json::parse(R"("SessionNumber")"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = rename_config_from_json(c.in);
        if (!c.expected) {
            EXPECT_FALSE(got.ok()) << c.in.dump();
            continue;
        }
        // The value is read on the next line, so a refusal has to end the test here.
        ASSERT_TRUE(got.ok()) << c.in.dump() << ": " << got.error().message;
        EXPECT_EQ(*got, *c.expected) << c.in.dump();
    }
}

TEST(RenamePlan, CandidatesAndShootDate) {
    model::AssetWithFiles video_only;
    video_only.asset.id = "v";
    model::AssetFile clip;
    clip.file_role = FileRole::Video;
    clip.file_path = "/a/clip.mov";
    video_only.files.push_back(clip);
    EXPECT_FALSE(RenameCandidate::from_asset(video_only).has_value());

    // The extension is kept without its dot and in its own letter case, since new names are built
    // from it.
    const auto raw_first = photo("r", 5, {"/a/IMG_3.CR3", "/a/IMG_3.JPG"});
    EXPECT_EQ(raw_first.original_stem, "IMG_3");
    ASSERT_EQ(raw_first.files.size(), 2u);
    EXPECT_EQ(raw_first.files[0].extension, "CR3");

    // Noon UTC falls on the same date in every inhabited time zone but the far Pacific.
    const int64_t noon_2024_06_01 = 1717243200000;
    // A creation time of 0 means unknown and is passed over. Of the two others, in milliseconds,
    // the earlier wins although it is listed last, because 86400000 adds one day.
    EXPECT_EQ(shoot_date({photo("a", 0, {"/a/x.jpg"}), photo("b", noon_2024_06_01 + 86400000, {"/a/y.jpg"}),
                          photo("c", noon_2024_06_01, {"/a/z.jpg"})}),
              "2024-06-01");
    EXPECT_EQ(shoot_date({photo("a", 0, {"/a/x.jpg"})}), std::nullopt);
}
