// A library for the library-operation tests: photos on disk and in the catalogue under a root.
#pragma once

#include "corvane/core/library/roots.hpp"
#include "file_ops_fixture.hpp"

namespace corvane::test {

// A library root with a folder "Trip" holding one photo, a sibling "Other" and a file "Notes".
struct Library : Photos {
    fs::path lib;

    Library() {
        lib = fs::canonical(root.path());
        add("p1", {{"Trip/x.jpg", "photo-x"}});
        fs::create_directories(lib / "Other");
        write_file(lib / "Notes", "notes");
        auto added = core::library::add_root(*cat.db, lib.string());
        EXPECT_TRUE(added) << added.error().text();
    }

    // Stored paths are canonical, as the folder listing stores them, even where the scratch
    // folder is reached through a link.
    void add(const std::string& asset_id, const std::vector<PhotoFile>& files) {
        Photos::add(asset_id, files, lib);
    }

    int64_t count(const std::string& sql) const {
        auto n = cat.db->with_conn([&](core::db::Connection& c) { return scalar(c, sql); });
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }
    std::string text(const std::string& sql) const {
        auto t = cat.db->with_conn([&](core::db::Connection& c) { return scalar_text(c, sql); });
        EXPECT_TRUE(t);
        return t ? *t : "";
    }
};

}  // namespace corvane::test
