/*
 * Exercises the desktop program's start on scratch folders: finding and creating the data folder,
 * reading the log filter, then the whole set-up with its catalogue, move journal and search
 * thread. The set-up tests point XDG_DATA_HOME at a scratch folder, make a command handler and
 * pass it to setup, which works in a folder named by the bundle identifier. Environment, log
 * filter and log observer belong to the whole process, so a variable must be set before the call
 * that reads it, and an observer capturing locals must be cleared before they go.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/search_index_repository.hpp"
#include "corvane/core/library_ops.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/data_dir.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/search_model_thread.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits alone: the mask drops the file type, so a folder of mode 040700 reads
// as 0700. A path that cannot be examined gives 0, which also fails a comparison with 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(DataDirectory, CreatedPrivateWithItsMissingParents) {
    test::TempDir scratch;
    const auto dir = scratch.path() / "a" / "b" / kBundleIdentifier;
    // Neither "a" nor "a/b" exists yet, so the one call makes three levels, and the outermost must
    // be as private as the last.
    ASSERT_TRUE(create_private_dir(dir.string()));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(scratch.path() / "a"), 0700u);
    EXPECT_TRUE(create_private_dir(dir.string()));  // an existing folder is no error
    scratch.write("file", "x");
    // The parent here is a regular file, so no folder can be made below it and the call has to
    // report that.
    EXPECT_FALSE(create_private_dir((scratch.path() / "file" / "sub").string()));
}

TEST(DataDirectory, TemporaryFallbackIsAFreshPrivateFolderEachTime) {
    auto first = fresh_temp_dir();
    auto second = fresh_temp_dir();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(mode_of(*first), 0700u);
    // These folders lie outside any TempDir, so nothing else would remove them.
    fs::remove(*first);
    fs::remove(*second);
}

TEST(DataDirectory, FollowsXdgDataHomeElseHome) {
    // Both values are copied into strings at once, because a pointer from getenv may no longer
    // hold after setenv changes the variable.
    const std::string old_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(user_data_dir(), "/data/com.corvane.desktop");
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    setenv("HOME", "/home/me", 1);
    EXPECT_EQ(user_data_dir(), "/home/me/.local/share/com.corvane.desktop");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(user_data_dir(), std::nullopt);
    // Both variables are unset by now, so a saved value that is empty needs no call.
    if (!old_xdg.empty()) setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
}

// CORVANE_LOG replaces the default filter whenever it is set, even to nothing (errors alone).
TEST(Logging, ASetFilterVariableReplacesTheDefaultEvenWhenEmpty) {
    namespace log = core::log;
    // The flags are what log::enabled should answer: Info for another module, Debug for the
    // desktop's own target, Error for the page. "info" lets Info through but not the desktop's
    // Debug, which the default filter does allow; that difference tells a replaced filter from one
    // merely added to the default.
    struct Case {
        const char* value;  // nullptr: unset
        bool info, debug_of_desktop, error;
    } cases[] = {
        {nullptr, true, true, true}, {"", false, false, true},   {"warn", false, false, true},
        {"info", true, false, true}, {"\xff", true, true, true},  // not UTF-8: as if unset
    };
    const char* old = std::getenv("CORVANE_LOG");
    const std::string saved = old ? old : "";
    for (const auto& c : cases) {
        if (c.value)
            setenv("CORVANE_LOG", c.value, 1);
        else
            unsetenv("CORVANE_LOG");
        // Has to follow the change of the variable in the same pass, since it is this call that
        // turns the variable into the filter.
        init_logging();
        // Building a std::string from a null pointer is undefined, so the unset case gets its own
        // label.
        const std::string what = c.value ? std::string("\"") + c.value + "\"" : "unset";
        EXPECT_EQ(log::enabled(log::Level::Info, "corvane_image"), c.info) << what;
        EXPECT_EQ(log::enabled(log::Level::Debug, "corvane_desktop_lib"), c.debug_of_desktop) << what;
        EXPECT_EQ(log::enabled(log::Level::Error, "frontend"), c.error) << what;
    }
    if (old)
        setenv("CORVANE_LOG", saved.c_str(), 1);
    else
        unsetenv("CORVANE_LOG");
    // The loop leaves the filter of its last case in force for the process; later tests get the
    // default back.
    log::set_filter(log::kDefaultFilter);
}

TEST(Logging, TheFirstLineNamesTheProgramAndItsVersion) {
    std::vector<core::log::Record> records;
    core::log::set_observer([&](const core::log::Record& r) { records.push_back(r); });
    const char* old = std::getenv("CORVANE_LOG");
    const std::string saved = old ? old : "";
    // With the variable unset the default filter applies and lets Info through. A value such as
    // "warn" inherited from the shell would drop the very line this test looks for.
    unsetenv("CORVANE_LOG");
    // argv wants writable characters, which string literals are not; the two strings own the
    // buffers and outlive the call.
    std::string program = "corvane", bad = "--no-such-flag";
    char* argv[] = {program.data(), bad.data(), nullptr};
    // An unknown flag makes run return 2 instead of starting the application, but the starting
    // line has been logged by then.
    EXPECT_EQ(run(2, argv), 2);
    // The observer holds a reference to the local records, so it must go before the test returns.
    core::log::set_observer({});
    if (old) setenv("CORVANE_LOG", saved.c_str(), 1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, core::log::Level::Info);
    EXPECT_EQ(records[0].target, "corvane_desktop_lib");
    EXPECT_EQ(records[0].message, std::string("Starting Corvane ") + kVersion);
}

// A variable of a user's environment must not hold, slow or redirect the real program, and a name it does not
// carry it cannot ask for. The seamed program, which reads them, shows that the search finds one where it is.
TEST(Startup, TheRealProgramCarriesTheNameOfNoTestVariable) {
    const auto carries = [](const char* program) {
        const std::string name = "CORVANE_TEST_";
        std::ifstream in(program, std::ios::binary);
        // Without this check a wrong path would read as an empty file and pass for a program that
        // lacks the name.
        EXPECT_TRUE(in) << program;
        // Read a block at a time, each searched with the end of the one before, where a name may begin.
        std::vector<char> block(1 << 20);
        std::string seen;
        // The last block is usually short: read then fails although bytes arrived, and gcount
        // keeps them in the search. The following read brings nothing and ends the loop.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            seen.append(block.data(), static_cast<size_t>(in.gcount()));
            if (seen.find(name) != std::string::npos) return true;
            // Keeps the last 12 bytes, one fewer than the 13 of the name. A name split 12 and 1
            // across two blocks is still found, and memory stays near one block however large the
            // program is.
            if (seen.size() >= name.size()) seen.erase(0, seen.size() - name.size() + 1);
        }
        return false;
    };
    EXPECT_TRUE(carries(CORVANE_SEAMED_PROGRAM));
    EXPECT_FALSE(carries(CORVANE_PROGRAM));
}

TEST(Setup, RegistersTheStateAndStartsAgainOnWhatItMade) {
    test::TempDir scratch;
    setenv("XDG_DATA_HOME", scratch.str().c_str(), 1);
    const auto data_dir = scratch.path() / kBundleIdentifier;
    // The first pass starts with no data folder; the second finds the folder, catalogue and
    // thumbnails of the first and must accept them, with the library still empty.
    for (int start = 0; start < 2; ++start) {
        auto handler = make_command_handler(Services{});
        auto state = setup(*handler);
        ASSERT_TRUE(state) << state.error().text();
        EXPECT_EQ(handler->state(), *state);
        EXPECT_EQ((*state)->thumbnails_dir, (data_dir / "thumbnails").string());
        EXPECT_EQ(handler->invoke_and_wait("library_roots", "{}"), Reply::ok_json("[]"));
    }
    EXPECT_EQ(mode_of(data_dir), 0700u);
    EXPECT_EQ(mode_of(data_dir / "thumbnails"), 0700u);
    EXPECT_TRUE(fs::exists(data_dir / "corvane_library.db"));
    // The start by itself makes no folder for models.
    EXPECT_FALSE(fs::exists(data_dir / "models"));
}

// The start-up set-up hands interrupted folder moves to the library: a move cut short while
// copying loses its unfinished copy and is closed, the folder where it was.
TEST(Setup, SettlesAFolderMoveThatACrashCutShort) {
    test::TempDir scratch;
    setenv("XDG_DATA_HOME", scratch.str().c_str(), 1);
    scratch.write("Photos/Trip/A.JPG", "jpeg-a");
    const auto trip = fs::canonical(scratch.path() / "Photos/Trip");
    // canonical needs a path that exists, and "Card" does not yet, so the scratch folder is
    // resolved and the rest appended.
    const auto destination = fs::canonical(scratch.path()) / "Card/Trip";
    std::string id;
    {
        // The first start makes the catalogue in which the move is journalled. Handler and state
        // end with this block, and the journal entry is left for the next start to find.
        auto handler = make_command_handler(Services{});
        auto state = setup(*handler);
        ASSERT_TRUE(state) << state.error().text();
        auto op = core::library_ops::new_operation(core::model::FileOperationType::LibraryMoveFolder,
                                                   trip.string(), destination.string(), 0, 1);
        id = op.id;
        ASSERT_TRUE(core::library_ops::write_journal(*(*state)->db, op));
    }
    // The staging folder's name follows from the destination and the operation's id, which is why
    // the id is carried out of the block. The file put there is shorter than the original
    // "jpeg-a", like a copy cut off midway.
    const auto staging = core::library_ops::staging_for(destination, id);
    scratch.write("Card/" + staging.filename().string() + "/A.JPG", "jpeg");

    auto handler = make_command_handler(Services{});
    auto state = setup(*handler);
    ASSERT_TRUE(state) << state.error().text();
    auto op = (*state)->db->with_conn(
        [&](core::db::Connection& c) { return core::db::FileOperationRepository::get_operation(c, id); });
    // The outer test is for the query, the inner one for a row with that id.
    ASSERT_TRUE(op && *op);
    EXPECT_EQ((*op)->status, core::model::FileOperationStatus::Failed);
    EXPECT_EQ((*op)->error_message, "Interrupted while copying: the folder stayed where it was");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(trip / "A.JPG"));
}

// The threads of this process that carry the given name.
size_t threads_named(const std::string& name) {
    size_t count = 0;
    // Linux lists a folder for each thread here, whose comm file holds the thread's name. A thread
    // that ends during the walk leaves a file that cannot be read and is not counted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// A photo catalogued while no program ran is only queued for the word index; the start indexes it
// on its own thread, and the state, once dropped, has waited for that thread to end.
TEST(Setup, IndexesQueuedPhotosOnItsOwnThreadAndWaitsForItWhenDropped) {
    test::TempDir scratch;
    setenv("XDG_DATA_HOME", scratch.str().c_str(), 1);
    const auto data_dir = scratch.path() / kBundleIdentifier;
    // The catalogue is opened before any start has run, so its folder must be made by hand.
    ASSERT_TRUE(create_private_dir(data_dir.string()));
    const auto catalogue = (data_dir / "corvane_library.db").string();
    {
        auto db = core::db::Database::open(catalogue);
        ASSERT_TRUE(db) << db.error().text();
        core::model::Asset asset;
        asset.id = "queued";
        core::model::AssetFile file;
        file.id = "queued-file";
        file.asset_id = asset.id;
        file.file_role = core::model::FileRole::Raster;
        file.file_path = (scratch.path() / "Harbour_Sunrise.jpg").string();
        ASSERT_TRUE((*db)->with_conn([&](core::db::Connection& c) {
            return core::db::AssetRepository::create_asset(c, asset, {file});
        }));
    }
    // The observer may be called from the search thread as well as this one, so the list needs a
    // lock while the program runs.
    std::mutex mutex;
    std::vector<core::log::Record> records;
    core::log::set_filter("info");
    core::log::set_observer([&](const core::log::Record& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
    });
    {
        // Handler and state both end with this block, which is what makes the wait for the thread
        // happen before the next statement.
        auto handler = make_command_handler(Services{});
        auto state = setup(*handler);
        ASSERT_TRUE(state) << state.error().text();
        ASSERT_NE((*state)->search_model_thread, nullptr);
    }
    // No waiting here: dropping the state must already have waited for the thread.
    core::log::set_observer({});
    core::log::set_filter("warn");
    EXPECT_EQ(threads_named("search-model"), 0u);
    size_t indexed = 0;
    // No lock is needed now: the observer is cleared and the thread has ended.
    for (const auto& r : records) {
        if (r.target == "corvane_desktop_lib" && r.message == "Indexed photos for search by words") ++indexed;
    }
    EXPECT_EQ(indexed, 1u);
    auto db = core::db::Database::open(catalogue);
    ASSERT_TRUE(db);
    // The asset was given no text but its path, so "harbour" can match only through the file name
    // Harbour_Sunrise.jpg, in spite of the capital and the underscore.
    auto hits = (*db)->with_read([](core::db::Connection& c) {
        return core::db::SearchIndexRepository::search(c, "harbour", std::nullopt, 10);
    });
    ASSERT_TRUE(hits) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].asset_id, "queued");
}

TEST(SearchModelThread, RunsItsWorkUnderItsNameAndJoinsItWhenGone) {
    std::string name;
    bool ended = false;
    {
        // The work writes to locals by reference; they are declared outside the block so that they
        // outlive the thread.
        auto thread = SearchModelThread::start([&] {
            char buf[32] = {};
            // Asked from inside the work, so the name read is that of the new thread. Linux allows
            // 15 characters in a name, and "search-model" has 12.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            ended = true;
        });
        ASSERT_TRUE(thread) << thread.error().text();
    }
    // Read without any lock: only a joined thread makes these writes visible here.
    EXPECT_TRUE(ended);
    EXPECT_EQ(name, "search-model");
}

TEST(Setup, ACatalogueThatIsNotADatabaseStopsTheStart) {
    test::TempDir scratch;
    setenv("XDG_DATA_HOME", scratch.str().c_str(), 1);
    // The file sits exactly where setup looks for its catalogue, so the start meets it instead of
    // creating a new one.
    scratch.write(std::string(kBundleIdentifier) + "/corvane_library.db", std::string(4096, 'x'));
    auto handler = make_command_handler(Services{});
    auto state = setup(*handler);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, core::AppErrorCode::DatabaseError);
    // A failed start must leave the handler without a state, not with one half built.
    EXPECT_EQ(handler->state(), nullptr);
}

}  // namespace
}  // namespace corvane::desktop
