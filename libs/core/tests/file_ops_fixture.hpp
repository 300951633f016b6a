// Photos on disk and in the catalogue for the file-operation tests, and what the tests read back.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/hash.hpp"
#include "support.hpp"
#include "support_sql.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every regular file under the root by relative path, with its content hash.
inline std::map<std::string, std::string> hashes_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        out[fs::relative(entry.path(), root).string()] =
            core::hash::compute_file_xxhash64(entry.path()).value_or("?");
    }
    return out;
}

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

struct PhotoFile {
    std::string relative;  // under the fixture's root
    std::string content;
    core::model::FileRole role = core::model::FileRole::Raster;
};

// A catalogue with photos whose files lie under root(); every file's catalogue size and hash are
// those of its content, as the folder listing would have recorded them.
struct Photos {
    Catalogue cat;
    TempDir root;

    Photos() = default;
    // The photos' files under `base`; the catalogue where it always is.
    explicit Photos(const fs::path& base) : root(base) {}

    std::shared_ptr<core::db::Database> db() const { return cat.db; }
    fs::path path(const std::string& relative) const { return root.path() / relative; }

    void add(const std::string& asset_id, const std::vector<PhotoFile>& files, const fs::path& base = {}) {
        core::model::Asset asset;
        asset.id = asset_id;
        asset.created_at = 1000;
        asset.imported_at = 1000;
        std::vector<core::model::AssetFile> rows;
        int n = 0;
        for (const auto& f : files) {
            const fs::path p = (base.empty() ? root.path() : base) / f.relative;
            write_file(p, f.content);
            core::model::AssetFile row;
            row.id = asset_id + "-f" + std::to_string(n++);
            row.asset_id = asset_id;
            row.file_role = f.role;
            row.file_path = p.string();
            row.file_size = static_cast<int64_t>(f.content.size());
            row.file_hash = core::hash::compute_file_xxhash64(p);
            row.modified_at = 1000;
            rows.push_back(row);
        }
        auto created = cat.db->with_conn(
            [&](core::db::Connection& c) { return core::db::AssetRepository::create_asset(c, asset, rows); });
        ASSERT_TRUE(created) << created.error().text();
    }

    // The catalogue paths of a photo's files, in file-id order.
    std::vector<std::string> catalogue_paths(const std::string& asset_id) const {
        std::vector<std::string> out;
        auto got = cat.db->with_conn([&](core::db::Connection& c) -> core::Result<std::vector<std::string>> {
            CV_ASSIGN(auto stmt,
                      c.prepare("SELECT file_path FROM asset_files WHERE asset_id = ? ORDER BY id"));
            stmt.bind(1, asset_id);
            std::vector<std::string> paths;
            for (;;) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) return paths;
                paths.push_back(stmt.row().text(0));
            }
        });
        EXPECT_TRUE(got);
        if (got) out = *got;
        return out;
    }

    core::model::FileOperation operation(const std::string& id) const {
        auto got = cat.db->with_conn(
            [&](core::db::Connection& c) { return core::db::FileOperationRepository::get_operation(c, id); });
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : core::model::FileOperation{};
    }

    std::vector<core::model::FileOperationItem> items(const std::string& op_id) const {
        auto got = cat.db->with_conn(
            [&](core::db::Connection& c) { return core::db::FileOperationRepository::get_items(c, op_id); });
        EXPECT_TRUE(got);
        return got ? *got : std::vector<core::model::FileOperationItem>{};
    }

    void exec(const std::string& sql) const {
        auto done = cat.db->with_conn([&](core::db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done) << done.error().text();
    }
};

// A small tmpfs standing for a second volume; unmounted when it goes. `mounted` is false where
// mounting is not allowed, and the test then skips with the reason.
struct SecondVolume {
    TempDir dir;
    bool mounted = false;
    std::string reason;
    std::string size;

    // tmpfs takes memory only for what is written, so a large size costs nothing.
    explicit SecondVolume(std::string size_option = "16m") : size(std::move(size_option)) {
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted = true;
        } else {
            reason = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
        }
    }
    ~SecondVolume() {
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    bool make_read_only() {
        return ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                       ("size=" + size).c_str()) == 0;
    }
    bool make_writable() {
        return ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }
    const fs::path& path() const { return dir.path(); }
};

// A stop flag nobody has set yet.
inline std::shared_ptr<std::atomic<bool>> flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// Names in a folder, sorted; hidden ones included.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvane::test
