// A library with a second library root on a small file system of its own, and the check every
// folder-move test ends with: each photo file exists exactly once, intact, where the catalogue
// says it is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/library/roots.hpp"
#include "library_ops_fixture.hpp"

namespace corvane::test {

// Where no file system can be mounted, the second root is a folder on the same volume: the staged
// copy, its failures and its recovery do not depend on where the copy goes, only the choice
// between a rename and a copy does, and the tests of that choice skip.
struct AcrossVolumes {
    Library l;
    SecondVolume volume{"256m"};  // room for the free-space margin a folder move keeps
    TempDir stand_in;             // the second root when nothing could be mounted
    fs::path far;                 // the second root
    fs::path trip;                // the folder that moves
    // Every file under Trip, by its path relative to Trip, with its content hash.
    std::map<std::string, std::string> hashes;
    // The catalogued files among them: relative path -> asset id.
    std::map<std::string, std::string> catalogued;

    AcrossVolumes() {
        far = fs::canonical(volume.mounted ? volume.path() : stand_in.path());
        auto added = core::library::add_root(*l.cat.db, far.string());
        EXPECT_TRUE(added) << added.error().text();
        trip = l.lib / "Trip";
        l.add("p2", {{"Trip/Deep/IMG_2.CR3", patterned(300000, 7), core::model::FileRole::Raw},
                     {"Trip/Deep/IMG_2.JPG", patterned(90000, 11)}});
        l.add("p3", {{"Trip/b.jpg", patterned(120000, 13)}});
        write_file(trip / "notes.txt", "the photographer's notes");
        fs::create_directories(trip / "Empty/Inner");
        catalogued = {{"x.jpg", "p1"}, {"Deep/IMG_2.CR3", "p2"}, {"Deep/IMG_2.JPG", "p2"}, {"b.jpg", "p3"}};
        for (const auto& e : fs::recursive_directory_iterator(trip)) {
            if (e.is_regular_file()) {
                hashes[fs::relative(e.path(), trip).string()] = *core::hash::compute_file_xxhash64(e.path());
            }
        }
    }

    static std::string patterned(size_t size, unsigned seed) {
        std::string s(size, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return s;
    }

    // Each file of Trip is at exactly one of `at` and `other`, intact, and a catalogued one is
    // where the catalogue says.
    void expect_exactly_once_at(const fs::path& at, const fs::path& other) const {
        for (const auto& [rel, hash] : hashes) {
            SCOPED_TRACE(rel);
            EXPECT_EQ(core::hash::compute_file_xxhash64(at / rel), std::optional<std::string>(hash));
            EXPECT_FALSE(fs::exists(other / rel)) << (other / rel);
        }
        for (const auto& [rel, asset] : catalogued) {
            const auto paths = l.catalogue_paths(asset);
            EXPECT_EQ(std::count(paths.begin(), paths.end(), (at / rel).string()), 1) << rel;
            for (const auto& p : paths)
                EXPECT_TRUE(fs::exists(p)) << p;
        }
    }

    // Nothing hidden is left beside the destination: no staging folder, no temporary file.
    void expect_no_staging() const {
        for (const auto& name : names_in(far))
            EXPECT_NE(name.front(), '.') << name;
        for (const auto& name : names_in(l.lib))
            EXPECT_NE(name.front(), '.') << name;
    }
};

}  // namespace corvane::test
