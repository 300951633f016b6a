// No file's content may end the process. Every kind of file a library folder lists, emptied, cut
// to its first byte, to its header or in half (an interrupted card copy), goes through every
// reader of the imaging library: each answers a value, an error where there is nothing to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "corvane/core/pairing.hpp"
#include "corvane/core/text.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/thumbnail.hpp"
#include "corvane/image/video.hpp"
#include "render_chain.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

using core::model::FileRole;
using test::Damage;

bool is_jpeg(const Bytes& bytes) {
    return bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

// What a reader answered: nothing, or a picture that is there to be shown.
template <class Answer>
void expect_nothing_or_a_jpeg(const Answer& answer, Damage damage, const char* reader) {
    SCOPED_TRACE(reader);
    const bool nothing_there = damage == Damage::Empty || damage == Damage::OneByte;
    if (nothing_there) {
        EXPECT_FALSE(answer);
    }
    if (answer) {
        EXPECT_TRUE(is_jpeg(*answer));
    }
}

void read_photo(const std::string& path, Damage damage) {
    const bool nothing_there = damage == Damage::Empty || damage == Damage::OneByte;
    const auto size = read_image_size(path);
    if (nothing_there) {
        EXPECT_FALSE(size);
    }
    for (uint32_t bound : {160u, 480u, 1920u}) {
        const auto thumb = generate_thumbnail_bytes(path, bound, {});
        expect_nothing_or_a_jpeg(thumb, damage, "thumbnail");
        if (damage == Damage::Empty && !thumb) {
            EXPECT_EQ(thumb.error().message, "Failed to decode image: The file is empty");
        }
    }
    expect_nothing_or_a_jpeg(generate_full_bytes(path, {}), damage, "full size");
    expect_nothing_or_a_jpeg(generate_full_bytes(path, {true, 6}), damage, "full size turned");
    expect_nothing_or_a_jpeg(system_thumbnail_jpeg(path, 480), damage, "system thumbnail");
    expect_nothing_or_a_jpeg(generate_face_crop(path, 160, {}, 0.25f, 0.25f, 0.5f, 0.5f), damage,
                             "face crop");
    for (uint32_t bound : {kAnalysisBound, kFaceScanBound}) {
        const auto analysed = load_analysis_image(path, bound, {});
        if (nothing_there) {
            EXPECT_FALSE(analysed);
        }
        // The picture handed to the analysis is in memory: reading it reads no file.
        if (analysed) {
            EXPECT_TRUE(analysed->rgb8());
        }
    }
    if (is_raw_format(path))
        expect_nothing_or_a_jpeg(extract_embedded_raw_preview(path), damage, "embedded preview");
    // Each source of the chain on its own, its lazy decode forced.
    for (detail::Source source : detail::kChain) {
        SCOPED_TRACE(detail::source_name(source));
        const auto decoded = detail::load_from(source, path, 480);
        if (nothing_there) {
            EXPECT_FALSE(decoded);
        }
        if (decoded) (void)decoded->image.rgb8();
    }
}

void read_video(const std::string& path, Damage damage) {
    const bool nothing_there = damage == Damage::Empty || damage == Damage::OneByte;
    const auto info = video_info(path);
    if (nothing_there) {
        EXPECT_FALSE(info);
    }
    expect_nothing_or_a_jpeg(video_poster_jpeg(path, 480), damage, "poster");
}

TEST(DamagedFiles, EveryKindTheListingTakesIsReadToAValueWhateverItsDamage) {
    test::TempDir dir;
    size_t videos_made = 0;
    for (const auto& [extension, role] : core::pairing::handled_extensions()) {
        if (role == FileRole::Sidecar) continue;
        const std::string ext(extension);
        const auto whole = test::whole_file(ext);
        if (!whole) continue;  // a video without the ffmpeg tool
        if (role == FileRole::Video) ++videos_made;
        // The whole file is read, so that what the damage takes away is really there.
        const std::string whole_path = dir.write("whole_" + ext + "." + ext, *whole);
        if (role == FileRole::Video) {
            EXPECT_TRUE(video_info(whole_path)) << ext;
        } else {
            const auto thumb = generate_thumbnail_bytes(whole_path, 480, {});
            EXPECT_TRUE(thumb) << ext << ": " << thumb.error().text();
        }
        for (Damage damage : test::kDamages) {
            const auto bytes = test::damaged_file(ext, damage);
            ASSERT_TRUE(bytes);
            // Cameras and cards write upper-case names.
            const std::string name =
                std::string(test::damage_name(damage)) + "_" + ext + "." + core::text::to_upper(ext);
            SCOPED_TRACE(name);
            const std::string path = dir.write(name, *bytes);
            if (role == FileRole::Video)
                read_video(path, damage);
            else
                read_photo(path, damage);
        }
    }
    if (videos_made == 0)
        std::cout << "[ note     ] the ffmpeg tool made no clip: the videos went untested\n";
}

// A copy being redone empties a file that a render has already opened: no source of the chain
// hands it to libvips.
TEST(DamagedFiles, AFileEmptiedAfterItWasOpenedIsReadToAnError) {
    test::TempDir dir;
    const std::string path = dir.write("IMG_0001.JPG", test::encode(test::marked_pixels(96, 64), "jpg"));
    auto opened = detail::UserFile::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto file = std::make_shared<const detail::UserFile>(std::move(opened).value());
    std::filesystem::resize_file(path, 0);
    for (detail::Source source : detail::kChain) {
        const auto decoded = detail::load_from(source, file, path, 480);
        EXPECT_FALSE(decoded) << detail::source_name(source);
    }
    EXPECT_FALSE(detail::system_thumbnail(file, path, 480));
    EXPECT_FALSE(detail::header_size(*file, path));
}

}  // namespace
}  // namespace corvane::image
