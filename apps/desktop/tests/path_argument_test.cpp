// Path arguments that are empty, relative or cut short by a NUL would act on the folder the
// program runs in, or on a folder other than the one named. Every such argument is refused before
// anything on disk or in the catalogue changes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "command_support.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Desktop;

// Runs the test inside `folder` and goes back afterwards.
class WorkingFolder {
  public:
    // The old folder is read in the initialiser list, before the body changes it.
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() {
        std::error_code ec;
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the program.
        fs::current_path(previous_, ec);
    }
    // A copy would switch folders a second time when it is destroyed.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path previous_;
};

// The full path of everything below root, files and folders alike. A set, because the iteration
// order is unspecified. It holds names only, so it shows what was created, renamed, moved or
// removed, but not a changed content.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.insert(entry.path().string());
    return out;
}

TEST(PathArguments, PathsThatAreNotAbsoluteOrHoldANulChangeNothing) {
    Desktop d;
    test::TempDir scratch;
    const auto root = fs::canonical(scratch.path()).string();
    fs::create_directories(root + "/work/sub");
    fs::create_directories(root + "/shoot");
    fs::create_directories(root + "/etc");
    d.ok("library_add_root", {{"path", root}});
    // The folder holds "sub", so a relative argument that slipped through would act on a real
    // folder and show in the tree. Declared after scratch, so that the program has left the folder
    // before it is deleted.
    WorkingFolder inside(root + "/work");
    // Taken once the setup is complete, so that any difference later comes from the commands.
    const auto before = tree(root);
    // The roots themselves; their free space moves with everything else on the disk.
    auto roots = [&d] {
        std::set<std::string> out;
        for (const auto& r : d.ok("library_roots"))
            out.insert(r["root"]["path"].get<std::string>());
        return out;
    };
    const auto roots_before = roots();

    // The NUL is added as a one-character string, because a literal holding it would end there.
    // Read as a C string the path stops at root/shoot, while the whole string goes on through two
    // ".." steps, so two readers could mean different folders.
    const std::string cut = root + "/shoot" + std::string(1, '\0') + "/../../etc";
    const struct {
        const char* command;
        json args;
        const char* message;
    } cases[] = {
        {"library_add_root", {{"path", ""}}, "A path must be absolute"},
        {"library_add_root", {{"path", "sub"}}, "A path must be absolute"},
        {"library_rename_folder", {{"path", ""}, {"newName", "renamed"}}, "A path must be absolute"},
        {"library_rename_folder", {{"path", "sub"}, {"newName", "renamed"}}, "A path must be absolute"},
        {"library_rename_folder",
         {{"path", "./sub/../sub"}, {"newName", "renamed"}},
         "A path must be absolute"},
        {"library_rename_folder",
         {{"path", cut}, {"newName", "renamed"}},
         "A path must not contain a NUL character"},
        {"library_create_folder", {{"parent", ""}, {"name", "new"}}, "A path must be absolute"},
        {"library_create_folder",
         {{"parent", cut}, {"name", "new"}},
         "A path must not contain a NUL character"},
        {"library_move_folder", {{"path", "sub"}, {"target", root + "/shoot"}}, "A path must be absolute"},
        {"library_move_folder", {{"path", root + "/shoot"}, {"target", "sub"}}, "A path must be absolute"},
        {"library_list_folder", {{"path", ""}}, "A path must be absolute"},
        {"library_list_subfolders", {{"path", "."}}, "A path must be absolute"},
        {"library_copy", {{"assetIds", json::array()}, {"target", ""}}, "A path must be absolute"},
        {"library_reveal", {{"path", "sub"}}, "A path must be absolute"},
        {"check_path_exists", {{"path", "sub"}}, "A path must be absolute"},
        {"browse_folder", {{"path", "sub"}}, "A path must be absolute"},
        {"browse_folder", {{"path", cut}}, "A path must not contain a NUL character"},
    };
    for (const auto& c : cases) {
        const auto error = d.failure(c.command, c.args);
        // The arguments are printed with a failure, since several cases share one command.
        EXPECT_EQ(error["code"], "INVALID_INPUT") << c.command << " " << c.args.dump();
        EXPECT_EQ(error["message"], c.message) << c.command << " " << c.args.dump();
    }
    // Checked once after all cases: a command that answers with an error but has already changed
    // something is caught here.
    EXPECT_EQ(tree(root), before);
    EXPECT_EQ(roots(), roots_before);
    // The refused library_reveal must not have reached the system's opener.
    EXPECT_TRUE(d.opens->revealed.empty());
}

TEST(PathArguments, AHomeRelativePathIsTheHomeFolder) {
    Desktop d;
    test::TempDir home;
    // Resolved of links, so that the expected path also holds where the temporary folder is
    // reached through one.
    const auto root = fs::canonical(home.path()).string();
    fs::create_directories(root + "/Pictures");
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", root.c_str(), 1);
    // Leaves HOME as the one variable that can name the home folder.
    unsetenv("USERPROFILE");
    const auto added = d.ok("library_add_root", {{"path", "~/Pictures"}});
    // The answer holds the expanded path, with no "~" left in it.
    EXPECT_EQ(added["path"], root + "/Pictures");
    setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace corvane::desktop
