// Stacks and duplicates without a search pack, on real photos through the commands: the analysis
// prints each photo, and the review's stacks and the automatic cull compare the prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "command_support.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/image/analysis.hpp"
#include "fake_vision.hpp"
#include "run_program.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kOpencv = "/usr/share/doc/opencv-doc/examples/data/";

// A shoot "s" of the given photos (file name, path of the picture, capture time in ms), each written as
// a camera's JPEG 1600 pixels across, analysed with the test's vision: every photo sharp, no eye closed,
// so that only the stacks decide what is a duplicate.
struct Shoot {
    test::Desktop d;
    std::shared_ptr<test::FakeVision> vision = std::make_shared<test::FakeVision>();

    struct Photo {
        std::string name;
        std::string source;
        int64_t taken_ms;
    };

    explicit Shoot(const std::vector<Photo>& photos) {
        vision->sharpness = 400.0f;
        vision->eyes = ai::kEyesNoneClosed;
        d.state->ai = std::make_shared<ai::AiAnalysisService>(d.state->db, vision, 2);
        const auto made = d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session s;
            s.id = "s";
            s.name = "Venue";
            s.destination_dir = d.catalogue.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
            std::vector<std::string> ids;
            for (const auto& p : photos) {
                CV_ASSIGN(auto img, image::load_analysis_image(p.source, 1600, {}));
                CV_ASSIGN(auto jpeg, image::encode_jpeg(img, 90));
                const auto photo =
                    test::sample_asset(p.name, p.taken_ms, d.catalogue.dir.write(p.name + ".JPG", jpeg));
                CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
                ids.push_back(p.name);
            }
            return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
        });
        EXPECT_TRUE(made.ok()) << made.error().text();
        EXPECT_TRUE(d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
        const auto run =
            d.ok("auto_cull_run", {{"sessionId", "s"}, {"settings", {{"strictness", "standard"}}}});
        EXPECT_FALSE(run.is_null()) << run.dump();
    }

    std::map<std::string, std::string> categories() {
        std::map<std::string, std::string> out;
        const auto state = d.ok("auto_cull_state", {{"sessionId", "s"}});
        for (const auto& [id, hint] : state["photos"].items())
            out[id] = hint["category"];
        return out;
    }
    // Each photo's stack as the review shows it: its group and size, or none.
    std::map<std::string, json> stacks() {
        std::map<std::string, json> out;
        for (const auto& item : d.ok("review_items", {{"sessionId", "s"}}))
            out[item["asset_id"]] = item["hints"]["stack"];
        return out;
    }
};

// Ten different photos numbered IMG_2001 to IMG_2010 and shot a second apart, as a photographer walking
// a venue shoots them: a portrait, a cup of coffee, a cat, a rocket, a cameraman, a horse, the moon, a
// page, a brick wall, a star field.
TEST(SceneStacks, TenDifferentPhotosShotASecondApartStayApart) {
    const std::vector<std::string> pictures = {
        "astronaut.png", "coffee.png", "chelsea.png", "rocket.jpg", "camera.png",
        "horse.png",     "moon.png",   "page.png",    "brick.png",  "hubble_deep_field.jpg"};
    std::vector<Shoot::Photo> photos;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (!std::filesystem::exists(kSkimage + pictures[i]))
            GTEST_SKIP() << "python3-skimage is not installed";
        photos.push_back(
            {"IMG_" + std::to_string(2001 + i), kSkimage + pictures[i], 1'000 * static_cast<int64_t>(i)});
    }
    Shoot shoot(photos);
    const auto categories = shoot.categories();
    ASSERT_EQ(categories.size(), pictures.size());
    for (const auto& [id, category] : categories)
        EXPECT_NE(category, "duplicate") << id;
    for (const auto& [id, stack] : shoot.stacks())
        EXPECT_TRUE(stack.is_null()) << id << " is stacked: " << stack.dump();
}

// Six frames of one street scene (a second of opencv-doc's pedestrian video), shot as a burst, and a
// different photo right after them.
TEST(SceneStacks, ABurstOfOneSceneIsOneStackWithItsDuplicates) {
    const std::string video = kOpencv + "vtest.avi";
    if (!std::filesystem::exists(video) || !std::filesystem::exists(kSkimage + "coffee.png"))
        GTEST_SKIP() << "opencv-doc's video or python3-skimage is not installed";
    test::TempDir frames;
    std::vector<Shoot::Photo> photos;
    for (int i = 0; i < 6; ++i) {
        const std::string at = std::to_string(20.0 + 0.2 * i);
        const std::string out = frames.file("frame" + std::to_string(i) + ".png");
        if (!test::run_program(
                {"ffmpeg", "-v", "error", "-y", "-ss", at, "-i", video, "-frames:v", "1", out}))
            GTEST_SKIP() << "ffmpeg could not take a frame of the video";
        photos.push_back({"IMG_" + std::to_string(3001 + i), out, 300 * static_cast<int64_t>(i)});
    }
    photos.push_back({"IMG_3007", kSkimage + "coffee.png", 2'000});
    Shoot shoot(photos);

    const auto stacks = shoot.stacks();
    const auto group = stacks.at("IMG_3001");
    ASSERT_TRUE(group.is_object());
    EXPECT_EQ(group["size"], 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(stacks.at("IMG_" + std::to_string(3001 + i))["group_id"], group["group_id"]);
    EXPECT_TRUE(stacks.at("IMG_3007").is_null()) << "the coffee is another scene";

    // Standard keeps two of a stack; the other four show the best's scene.
    const auto categories = shoot.categories();
    int duplicates = 0;
    for (int i = 0; i < 6; ++i)
        duplicates += categories.at("IMG_" + std::to_string(3001 + i)) == "duplicate";
    EXPECT_EQ(duplicates, 4);
    EXPECT_NE(categories.at("IMG_3007"), "duplicate");
}

}  // namespace
}  // namespace corvane::desktop
