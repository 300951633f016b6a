/*
 * Pins down how the core model turns stored words, metadata and JSON into values and labels, and
 * how the text helpers treat Unicode and bytes. Most tests run a table of inputs through one
 * function and compare whole results, so a change in fallback, order or spacing shows up as a
 * failed row. The tests share no state, and the preview test alone needs real files, because its
 * result depends on which paths exist.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/model/analysis.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/text.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::model;

// A word must match in full, including case and surrounding spaces; anything else yields the
// second argument. That fallback is chosen by each caller, so "RAW" read with Raster as the
// default gives Raster, not Raw. Loosening the match would change how existing rows are read.
TEST(StoredWords, ReadExactlyAndFallBackToTheReadersDefault) {
    EXPECT_EQ(from_word_or("picked", SelectionState::Unreviewed), SelectionState::Picked);
    EXPECT_EQ(from_word_or("Picked", SelectionState::Unreviewed), SelectionState::Unreviewed);
    EXPECT_EQ(from_word_or("kept", SelectionState::Unreviewed), SelectionState::Unreviewed);
    EXPECT_EQ(from_word_or("RED", ColorLabel::None), ColorLabel::None);
    EXPECT_EQ(from_word_or("purple", ColorLabel::None), ColorLabel::Purple);
    EXPECT_EQ(from_word_or("RAW", FileRole::Raster), FileRole::Raster);
    EXPECT_EQ(from_word_or("offline", AssetStatus::Available), AssetStatus::Offline);
    EXPECT_EQ(from_word_or("library_copy", FileOperationType::Unknown), FileOperationType::Unknown);
    EXPECT_EQ(from_word_or("library_merge_folder", FileOperationType::Unknown),
              FileOperationType::LibraryMergeFolder);
    EXPECT_EQ(from_word_or("rolled_back", FileItemState::Pending), FileItemState::RolledBack);
    EXPECT_EQ(from_word_or(" running", FileOperationStatus::Pending), FileOperationStatus::Pending);
    EXPECT_EQ(to_word(FileOperationStatus::PartiallyCompleted), "partially_completed");
    EXPECT_EQ(to_word(JobStatus::CompletedWithErrors), "completed_with_errors");
    EXPECT_EQ(to_word(AiAnalysisStatus::NotAnalyzed), "not_analyzed");
}

// Make and model are trimmed, then joined with a space unless the model already opens with the
// make's name. "ACME IMAGING CORP" with "ACME Z 6" shows that the first word of the make is enough
// to drop it, while "Bexa" with "QX-7M3" keeps both. A blank part counts as absent, and two absent
// parts give no label instead of an empty one.
TEST(AssetMetadata, CameraLabel) {
    struct Case {
        std::optional<std::string> make, model, label;
    };
    const Case cases[] = {
        {"Acme", "Acme X1 Pro", "Acme X1 Pro"},
        {"ACME IMAGING CORP", "ACME Z 6", "ACME Z 6"},
        {"Bexa", "QX-7M3", "Bexa QX-7M3"},
        {"  Acme \t", std::nullopt, "Acme"},
        {"", "  QX-100 ", "QX-100"},
        {"Acme", "acme z 6", "acme z 6"},
        {"Зеніт", "ЗЕНІТ-Е", "ЗЕНІТ-Е"},  // the comparison ignores case beyond ASCII too
        {"\u00A0Leica\u2003", "M6", "Leica M6"},
        {"   ", "\t", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AssetMetadata m;
        m.camera_make = c.make;
        m.camera_model = c.model;
        EXPECT_EQ(m.camera_label(), c.label) << c.make.value_or("-") << " / " << c.model.value_or("-");
    }
}

// The parts keep a fixed order of shutter, aperture, ISO and focal length, whatever order they
// were set in, with a middle dot between those present.
TEST(AssetMetadata, ExposureLabel) {
    AssetMetadata all;
    all.shutter_speed = "1/250";
    all.aperture = "f/2.8";
    all.iso = 400;
    all.focal_length = "50 mm";
    EXPECT_EQ(all.exposure_label(), "1/250 \u00B7 f/2.8 \u00B7 ISO 400 \u00B7 50 mm");

    AssetMetadata iso_only;
    iso_only.iso = 100;
    // A part made of spaces is skipped together with its separator, so the label starts directly
    // at the ISO value.
    iso_only.shutter_speed = "  ";
    EXPECT_EQ(iso_only.exposure_label(), "ISO 100");

    AssetMetadata blank;
    blank.aperture = " ";
    EXPECT_EQ(blank.exposure_label(), std::nullopt);
    EXPECT_EQ(AssetMetadata{}.exposure_label(), std::nullopt);

    AssetMetadata untrimmed;  // parts are used as stored
    untrimmed.aperture = " f/4";
    EXPECT_EQ(untrimmed.exposure_label(), " f/4");
}

// A raster file that exists wins over the raw, so orientations 8 and 6 give version 6. With the
// raster gone from disk the raw's 8 is used, and with no usable file the version is 1. Orientation
// 0 also becomes 1, and sidecars and videos are ignored even when their path exists.
TEST(AssetWithFiles, PreviewVersionFollowsTheFileThePreviewsComeFrom) {
    corvane::test::TempDir dir;
    const auto raw = dir.write("a.cr2");
    const auto jpg = dir.write("a.jpg");
    // This path is never written, so a file entry that uses it stands for a photo the catalogue
    // knows but the disk has lost.
    const auto missing = (dir.path() / "gone.jpg").string();
    auto file = [](FileRole role, std::string path, uint32_t orientation) {
        AssetFile f;
        f.file_role = role;
        f.file_path = std::move(path);
        f.orientation = orientation;
        return f;
    };
    struct Case {
        std::vector<AssetFile> files;
        uint32_t version;
    };
    const Case cases[] = {
        {{file(FileRole::Raw, raw, 8), file(FileRole::Raster, jpg, 6)}, 6},
        {{file(FileRole::Raster, missing, 3), file(FileRole::Raw, raw, 8)}, 8},
        {{file(FileRole::Raster, missing, 3)}, 1},
        {{file(FileRole::Raster, jpg, 0)}, 1},
        {{file(FileRole::Sidecar, jpg, 6), file(FileRole::Video, jpg, 6)}, 1},
        {{}, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        AssetWithFiles a;
        a.files = cases[i].files;
        EXPECT_EQ(a.preview_version(), cases[i].version) << "case " << i;
    }
}

// A colour may arrive as a plain word or as an object whose single key is the word and whose value
// is null.
TEST(ColorLabelJson, AcceptsTheWordsAndTheUnitObject) {
    EXPECT_EQ(*color_label_from_json(nlohmann::json("purple")), ColorLabel::Purple);
    EXPECT_EQ(*color_label_from_json(nlohmann::json::parse(R"({"green": null})")), ColorLabel::Green);
    auto teal = color_label_from_json(nlohmann::json("teal"));
    ASSERT_FALSE(teal);
    // The message must carry both the rejected word and the accepted ones, so the sender can
    // correct the input from the error alone.
    EXPECT_NE(teal.error().message.find("teal"), std::string::npos);
    EXPECT_NE(teal.error().message.find("purple"), std::string::npos);
    auto number = color_label_from_json(nlohmann::json(3));
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().message.find("number"), std::string::npos);
    // A known key is not enough: a value other than null makes the object invalid.
    EXPECT_FALSE(color_label_from_json(nlohmann::json::parse(R"({"green": 1})")));
}

// Comparing the text, not a parsed object, fixes the member order and requires unset members to be
// written as null instead of being left out.
TEST(AnalysisProgress, JsonMembersInOrderWithNulls) {
    AiAnalysisProgress p;
    p.job_id = "j";
    p.total = 3;
    p.processed = 1;
    p.current_filename = "a.jpg";
    p.status = AiAnalysisStatus::Analyzing;
    EXPECT_EQ(to_json_text(p), R"({"job_id":"j","total":3,"processed":1,"current_asset_id":null,)"
                               R"("current_filename":"a.jpg","status":"analyzing","error_message":null})");
}

TEST(Text, TrimLowerAndInvalidBytes) {
    EXPECT_EQ(text::trim("\u3000 Київ\u00A0\n"), "Київ");
    EXPECT_EQ(text::trim("  "), "");
    EXPECT_EQ(text::to_lower("ÉCOLE Їжак"), "école їжак");
    // The literal is split because a hex escape takes every hex digit that follows, and "b" would
    // be read as part of it. Each bad byte here, including the cut-short lead byte at the end,
    // becomes one U+FFFD.
    EXPECT_EQ(text::sanitize_utf8("a\xff"
                                  "b\xc3"),
              "a\uFFFDb\uFFFD");
}

// Journal records keep bytes as hex: every byte goes there and back, and anything else is refused.
TEST(Text, HexGivesBackEveryByteAndRefusesOtherText) {
    std::string all;
    // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
    // loop would not end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // The explicit length is needed because the string starts with a zero byte, which would
    // otherwise end it at once.
    EXPECT_EQ(text::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(text::from_hex(text::to_hex(all)), all);
    EXPECT_EQ(text::from_hex(""), "");
    // In turn: an odd length, a character that is no hex digit, upper case, and a space. Upper
    // case is refused because to_hex writes lower case.
    for (const char* refused : {"0", "0g", "7F", "0 "})
        EXPECT_EQ(text::from_hex(refused), std::nullopt) << refused;
}

// The quick check must agree with the replacement on every text, or a listing would skip names it
// can store or keep names it cannot.
TEST(Text, ValidUtf8IsWhatSanitizingLeavesUnchanged) {
    const std::string cases[] = {
        "",
        "IMG_0001.JPG",
        "Знімки осені",
        "\xF0\x9F\x93\xB7 camera",
        "a\xff",
        "\xc3",  // cut short
        "\x80"
        "abc",               // a lone continuation byte
        "\xC0\xAF",          // an overlong slash
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "caf\xc3\xa9s",
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::is_valid_utf8(c), text::sanitize_utf8(c) == c) << testing::PrintToString(c);
    // The loop would also pass if both functions were wrong in the same way, so one text of each
    // kind is checked against a fixed answer.
    EXPECT_TRUE(text::is_valid_utf8("Знімки"));
    EXPECT_FALSE(text::is_valid_utf8("a\xff"));
}
