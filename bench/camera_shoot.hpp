// A folder shoot of 24-megapixel camera JPEGs made from python3-skimage's astronaut, catalogued as the
// listing would register them, for the benches that analyse or serve it.
#pragma once

#include <vips/vips.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"

namespace corvane::bench {

inline constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// A 6000 x 4000 picture from a 3:2 band of the astronaut, mirrored for odd variants. libvips must have
// been started.
inline bool write_variant(const std::string& path, int variant) {
    VipsImage* source = vips_image_new_from_file(kAstronaut, nullptr);
    if (!source) return false;
    const int band_height = source->Xsize * 2 / 3;
    const int top = (source->Ysize - band_height) * (variant % 3) / 2;
    VipsImage* band = nullptr;
    VipsImage* turned = nullptr;
    VipsImage* large = nullptr;
    bool done = vips_extract_area(source, &band, 0, top, source->Xsize, band_height, nullptr) == 0;
    if (done && variant % 2 == 1) {
        done = vips_flip(band, &turned, VIPS_DIRECTION_HORIZONTAL, nullptr) == 0;
    } else if (done) {
        turned = band;
        g_object_ref(turned);
    }
    if (done)
        done = vips_resize(turned, &large, 6000.0 / turned->Xsize, "vscale", 4000.0 / turned->Ysize,
                           nullptr) == 0;
    if (done) done = vips_jpegsave(large, path.c_str(), "Q", 90, nullptr) == 0;
    for (VipsImage* image : {source, band, turned, large})
        if (image) g_object_unref(image);
    if (!done) vips_error_clear();
    return done;
}

struct CameraShoot {
    std::vector<std::string> ids;    // "p0", "p1", …
    std::vector<std::string> paths;  // dir/IMG_0.JPG, …
};

// `photos` photos in `dir`, each a copy of one of `distinct` variants in turn (`hard_links`: links to
// them, camera-sized photos without their gigabytes on disk), catalogued as the folder shoot "shoot".
inline core::Result<CameraShoot> catalogue_camera_shoot(core::db::Database& db, const std::string& dir,
                                                        int photos, int distinct, bool hard_links) {
    std::vector<std::string> sources;
    for (int v = 0; v < distinct; ++v) {
        sources.push_back(dir + "/source_" + std::to_string(v) + ".jpg");
        if (!write_variant(sources.back(), v))
            return core::AppError::make(core::AppErrorCode::IoError,
                                        "could not make the photos from " + std::string(kAstronaut));
    }
    CameraShoot shoot;
    auto filled = db.with_conn([&](core::db::Connection& c) -> core::Status {
        core::model::Session s;
        s.id = "shoot";
        s.name = "Shoot";
        s.destination_dir = dir;
        CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
        for (int i = 0; i < photos; ++i) {
            const std::string id = "p" + std::to_string(i);
            const std::string path = dir + "/IMG_" + std::to_string(i) + ".JPG";
            const auto& source = sources[static_cast<size_t>(i % distinct)];
            if (hard_links) {
                std::filesystem::create_hard_link(source, path);
            } else {
                std::filesystem::copy_file(source, path);
            }
            core::model::AssetWithFiles photo;
            photo.asset.id = id;
            photo.asset.created_at = photo.asset.imported_at = i + 1;
            core::model::AssetFile file;
            file.id = id + "-file";
            file.asset_id = id;
            file.file_role = core::model::FileRole::Raster;
            file.file_path = path;
            file.file_size = static_cast<int64_t>(std::filesystem::file_size(path));
            file.modified_at = i + 1;
            photo.files.push_back(file);
            CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            CV_TRY(core::db::SessionRepository::add_assets_to_session(c, "shoot", {id}));
            shoot.ids.push_back(id);
            shoot.paths.push_back(path);
        }
        return core::ok();
    });
    if (!filled) return filled.error();
    return shoot;
}

// What the benches of a served shoot start from: a scratch folder, its catalogue holding the camera
// shoot, and the app's vision provider; `failure` says what did not start.
struct ShootStart {
    std::string dir;
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<ai::VisionProvider> vision;
    CameraShoot shoot;
    std::string failure;
};

inline ShootStart start_camera_shoot(const std::string& name, int photos, int distinct, bool hard_links) {
    ShootStart start;
    std::string pattern = "/tmp/corvane-bench-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        start.failure = "no scratch folder";
        return start;
    }
    start.dir = pattern;
    if (VIPS_INIT("corvane-bench") != 0) {
        start.failure = "libvips did not start";
        return start;
    }
    auto opened = core::db::Database::open(start.dir + "/corvane_library.db");
    if (!opened) {
        start.failure = opened.error().text();
        return start;
    }
    start.db = std::move(opened).value();
    auto filled = catalogue_camera_shoot(*start.db, start.dir, photos, distinct, hard_links);
    if (!filled) {
        start.failure = filled.error().text();
        return start;
    }
    start.shoot = std::move(filled).value();
    auto made = ai::default_vision_provider();
    if (!made) {
        start.failure = made.error().text();
        return start;
    }
    start.vision = std::move(made).value();
    return start;
}

}  // namespace corvane::bench
