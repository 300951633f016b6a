/*
 * Checks the journal of file operations and their items against a real SQLite catalogue: what is
 * stored and read back, which state changes are accepted, and what stays untouched when one is
 * refused. The tests run their body through the fixture's on_writer, which lends them a
 * connection, and build rows with small helpers whose fixed values serve again as the expected
 * results. State changes name both the state the caller believes in and the one it wants, so two
 * kinds of refusal are kept apart: InternalError for a step that is not permitted, Busy for a row
 * that has since left the named state. Later steps within a test build on rows left by earlier
 * ones, so their order matters.
 */
#include <thread>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::model;
using corvane::core::db::FileOperationRepository;
using corvane::test::Catalogue;

namespace {

// Waits until the clock the journal stamps with has moved past `stamp`, so a second stamp can only be later.
void past_millisecond(int64_t stamp) {
    // Equality keeps the loop going: for a stamp of 1000 it returns only once now_ms() reads 1001
    // or more, which is what the strict EXPECT_GT checks on times need.
    while (now_ms() <= stamp)
        std::this_thread::yield();
}

// Start time, finish time and error message are not set here; a test that needs them fills them in
// itself. The totals 2, 3 and 300 differ so that a mix-up of columns would show.
FileOperation operation(const std::string& id, FileOperationStatus status, int64_t created_at) {
    FileOperation op;
    op.id = id;
    op.operation_type = FileOperationType::Move;
    op.status = status;
    op.source_dir = "/src";
    op.destination_dir = "/dst";
    op.total_assets = 2;
    op.total_files = 3;
    op.total_bytes = 300;
    op.created_at = created_at;
    return op;
}

// Fills the move by position, so the order must match ItemMove: from, to, destination path, size,
// hash, error. Size and hash are always passed as absent; a test that wants them written spells
// out the whole move.
FileOperationRepository::ItemMove mv(FileItemState from, FileItemState to,
                                     std::optional<std::string> destination = std::nullopt,
                                     std::optional<std::string> error = std::nullopt) {
    return {from, to, std::move(destination), std::nullopt, std::nullopt, std::move(error)};
}

// The result depends only on the two ids, so a second call gives an equal item to compare a stored
// one with. The state stays at its default, which the tests take to be Pending, and the low
// updated_at of 5 lets a test see that a move stamped a newer time.
FileOperationItem item(const std::string& id, const std::string& op_id) {
    FileOperationItem it;
    it.id = id;
    it.operation_id = op_id;
    it.asset_id = "asset-" + id;
    it.file_id = "file-" + id;
    it.file_role = FileRole::Raw;
    it.source_path = "/src/" + id;
    it.source_size = 100;
    it.source_hash = "00000000000000aa";
    it.created_at = 5;
    it.updated_at = 5;
    return it;
}

// googletest builds a new fixture object for each test, so every test starts with its own
// catalogue and can reuse ids such as "op".
class Journal : public ::testing::Test {
  protected:
    // The callback returns nothing because ASSERT_* may only be used in functions returning void;
    // the wrapper supplies the Status that with_conn expects.
    template <class F>
    void on_writer(F&& f) {
        auto r = cat.db->with_conn([&](db::Connection& c) -> Status {
            // A failed ASSERT inside f leaves f alone: the test is marked failed, but ok() is
            // still returned and any code after on_writer would run.
            f(c);
            return ok();
        });
        ASSERT_TRUE(r) << r.error().text();
    }
    Catalogue cat;
};

}  // namespace

TEST_F(Journal, OperationsAndItemsRoundTrip) {
    on_writer([](db::Connection& c) {
        auto op = operation("op", FileOperationStatus::Pending, 10);
        // Filling two optional fields and leaving finished_at alone lets the whole-record
        // comparison cover both present and absent values.
        op.started_at = 11;
        op.error_message = "earlier";
        ASSERT_TRUE(FileOperationRepository::create_operation(c, op));
        ASSERT_TRUE(FileOperationRepository::create_items(c, {item("i1", "op"), item("i2", "op")}));
        EXPECT_EQ(*FileOperationRepository::get_operation(c, "op"), op);
        auto items = FileOperationRepository::get_items(c, "op");
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 2u);
        EXPECT_EQ((*items)[0], item("i1", "op"));
        // An unknown id is not an error: the read succeeds with an empty optional, and the item
        // list below succeeds with no rows.
        EXPECT_FALSE(FileOperationRepository::get_operation(c, "nope")->has_value());
        EXPECT_TRUE(FileOperationRepository::get_items(c, "nope")->empty());
    });
}

TEST_F(Journal, UnknownStoredWordsReadAsDefaultsAndBadCountsFail) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Running, 1)));
        // Raw SQL is used because the typed calls take enums and so cannot store a word outside
        // them.
        ASSERT_TRUE(c.exec(
            "UPDATE file_operations SET operation_type = 'library_copy', status = 'weird' WHERE id = 'op'"));
        auto op = FileOperationRepository::get_operation(c, "op");
        ASSERT_TRUE(op);
        EXPECT_EQ((*op)->operation_type, FileOperationType::Unknown);
        // The row was created as Running, so Pending here comes from the fallback for an
        // unreadable word and not from the stored value.
        EXPECT_EQ((*op)->status, FileOperationStatus::Pending);
        EXPECT_EQ((*op)->total_files, 3u);

        // The count is read into an unsigned field, where -1 has no meaning. Unlike an unknown
        // word it gets no default: the whole read fails.
        ASSERT_TRUE(c.exec("UPDATE file_operations SET processed_files = -1 WHERE id = 'op'"));
        auto bad = FileOperationRepository::get_operation(c, "op");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code, AppErrorCode::DatabaseError);
    });
}

TEST_F(Journal, CreateItemsIsAllOrNothing) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Running, 1)));
        ASSERT_TRUE(FileOperationRepository::create_items(c, {item("taken", "op")}));
        // The duplicate id sits between two new ones, so a row kept from before or after it would
        // raise the count above the one item already there.
        auto failed =
            FileOperationRepository::create_items(c, {item("a", "op"), item("taken", "op"), item("b", "op")});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
        EXPECT_EQ(FileOperationRepository::get_items(c, "op")->size(), 1u);
        // SQLite refuses to begin a transaction inside another, so a failed batch must not leave
        // its own open on the connection.
        EXPECT_FALSE(c.in_transaction());
        EXPECT_TRUE(FileOperationRepository::create_items(c, {}));
    });
}

TEST_F(Journal, ItemMoveKeepsDestinationsAndReplacesTheError) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Running, 1)));
        ASSERT_TRUE(FileOperationRepository::create_items(c, {item("i", "op")}));
        // The first move writes destination path, size, hash and error together, giving the next
        // move something to keep or clear.
        ASSERT_TRUE(
            FileOperationRepository::move_item(c, "i",
                                               {FileItemState::Pending, FileItemState::Failed, "/dst/i", 100,
                                                "00000000000000aa", "disk went away"}));
        // Absent values mean different things by column: the destination path, size and hash keep
        // what is stored, while an absent error clears the old one, so a retried item that
        // completes no longer carries its failure.
        ASSERT_TRUE(
            FileOperationRepository::move_item(c, "i", mv(FileItemState::Failed, FileItemState::Completed)));
        const auto stored = (*FileOperationRepository::get_items(c, "op"))[0];
        EXPECT_EQ(stored.state, FileItemState::Completed);
        EXPECT_EQ(stored.destination_path, "/dst/i");
        EXPECT_EQ(stored.destination_size, 100);
        EXPECT_EQ(stored.destination_hash, "00000000000000aa");
        EXPECT_EQ(stored.error_message, std::nullopt);
        EXPECT_GT(stored.updated_at, 5);

        // An id with no row gives not found, distinct from the Busy given when the row exists in
        // another state.
        auto missing = FileOperationRepository::move_item(
            c, "ghost", mv(FileItemState::Pending, FileItemState::Completed));
        EXPECT_EQ(missing.error(), AppError::not_found("FileOperationItem", "ghost"));
    });
}

// Each move the table refuses writes nothing, whatever state the item is in.
TEST_F(Journal, ItemMovesTheTableRefusesWriteNothing) {
    using S = FileItemState;
    // Undoing is refused here from Pending, Running, Failed, Cancelled and RolledBack, which
    // leaves Completed as the state an undo starts from. An item being undone cannot fail, be
    // cancelled or go back to waiting either.
    const std::vector<std::pair<S, S>> refused = {
        {S::Pending, S::Undoing},    {S::Pending, S::RolledBack},   {S::Running, S::Undoing},
        {S::Running, S::RolledBack}, {S::Running, S::Pending},      {S::Completed, S::Pending},
        {S::Completed, S::Running},  {S::Completed, S::Cancelled},  {S::Undoing, S::Failed},
        {S::Undoing, S::Pending},    {S::Undoing, S::Running},      {S::Undoing, S::Cancelled},
        {S::Failed, S::Undoing},     {S::Failed, S::RolledBack},    {S::Failed, S::Pending},
        {S::Cancelled, S::Undoing},  {S::Cancelled, S::RolledBack}, {S::RolledBack, S::Completed},
        {S::RolledBack, S::Undoing}, {S::RolledBack, S::Pending},   {S::RolledBack, S::Failed},
    };
    on_writer([&](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Running, 1)));
        int n = 0;
        for (const auto& [from, to] : refused) {
            SCOPED_TRACE(std::string(model::to_word(from)) + " -> " + std::string(model::to_word(to)));
            EXPECT_FALSE(FileOperationRepository::item_move_allowed(from, to));
            // A refused item stays in the operation, so each pair needs a new id: i1, i2 and so
            // on. Its state is set before creation, which puts it straight into the starting state
            // without walking there through permitted moves.
            auto one = item("i" + std::to_string(++n), "op");
            one.state = from;
            ASSERT_TRUE(FileOperationRepository::create_items(c, {one}));
            auto moved = FileOperationRepository::move_item(c, one.id, mv(from, to, "/elsewhere", "x"));
            ASSERT_FALSE(moved);
            // The item really is in the named state, so this error can only be about the step
            // itself; a stale state would give Busy.
            EXPECT_EQ(moved.error().code, AppErrorCode::InternalError);
            const auto items = *FileOperationRepository::get_items(c, "op");
            // Relies on get_items returning the newest item last. All items share created_at 5,
            // and sorting by id as text would put i10 before i2, so a change of that order would
            // make this look at the wrong item.
            EXPECT_EQ(items.back().state, from);
            EXPECT_EQ(items.back().destination_path, one.destination_path);
        }
    });
}

// A move from a state the writer no longer sees is refused: of two undos racing for one item only
// the first moves it, and the second learns it was taken.
TEST_F(Journal, AnItemMovesOnlyFromTheStateItIsIn) {
    using S = FileItemState;
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Completed, 1)));
        auto done = item("i", "op");
        done.state = S::Completed;
        ASSERT_TRUE(FileOperationRepository::create_items(c, {done}));
        ASSERT_TRUE(FileOperationRepository::move_item(c, "i", mv(S::Completed, S::Undoing)));
        // The step itself is permitted, as the line above shows, but the item is now Undoing, so
        // the named state Completed no longer matches and the answer is Busy.
        auto second = FileOperationRepository::move_item(c, "i", mv(S::Completed, S::Undoing));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, AppErrorCode::Busy);
        ASSERT_TRUE(FileOperationRepository::move_item(c, "i", mv(S::Undoing, S::RolledBack)));
        // A late attempt to put the item back to Completed fails the same way, since it has
        // already reached RolledBack.
        EXPECT_EQ(FileOperationRepository::move_item(c, "i", mv(S::Undoing, S::Completed)).error().code,
                  AppErrorCode::Busy);
        EXPECT_EQ((*FileOperationRepository::get_items(c, "op"))[0].state, S::RolledBack);
        // Its other columns are written only while it is still in the state the writer names.
        EXPECT_TRUE(FileOperationRepository::move_item(c, "i", mv(S::RolledBack, S::RolledBack, "/back")));
        // The item is RolledBack, so a write naming Completed is dropped and "/back" stays,
        // although the state would not have changed.
        EXPECT_EQ(
            FileOperationRepository::move_item(c, "i", mv(S::Completed, S::Completed, "/late")).error().code,
            AppErrorCode::Busy);
        EXPECT_EQ((*FileOperationRepository::get_items(c, "op"))[0].destination_path, "/back");

        // Operations keep the same rule: the first call takes the row from Completed to Cancelled,
        // and the repeat still names Completed and gets Busy.
        ASSERT_TRUE(FileOperationRepository::move_operation(
            c, "op", FileOperationStatus::Completed, FileOperationStatus::Cancelled, "Operation undone"));
        EXPECT_EQ(FileOperationRepository::move_operation(c, "op", FileOperationStatus::Completed,
                                                          FileOperationStatus::Cancelled, "Operation undone")
                      .error()
                      .code,
                  AppErrorCode::Busy);
    });
}

TEST_F(Journal, OperationMovesTheTableRefusesWriteNothing) {
    using S = FileOperationStatus;
    // A same-state move is not accepted everywhere: Cancelled to Cancelled is refused here, while
    // Running to Running and PartiallyCompleted to PartiallyCompleted are accepted and renew a
    // time. Pending cannot jump to Completed; it has to pass through Running.
    const std::vector<std::pair<S, S>> refused = {
        {S::Pending, S::Completed},   {S::Pending, S::Cancelling},
        {S::Running, S::Pending},     {S::Cancelling, S::Running},
        {S::Cancelling, S::Pending},  {S::Completed, S::Running},
        {S::Completed, S::Failed},    {S::PartiallyCompleted, S::Completed},
        {S::Failed, S::Running},      {S::Recoverable, S::Completed},
        {S::Cancelled, S::Running},   {S::Cancelled, S::Completed},
        {S::Cancelled, S::Cancelled},
    };
    on_writer([&](db::Connection& c) {
        int n = 0;
        for (const auto& [from, to] : refused) {
            SCOPED_TRACE(std::string(model::to_word(from)) + " -> " + std::string(model::to_word(to)));
            EXPECT_FALSE(FileOperationRepository::operation_move_allowed(from, to));
            // Each pair gets its own operation and reads it back by id, so the check does not
            // depend on any row order.
            const std::string id = "op" + std::to_string(++n);
            ASSERT_TRUE(FileOperationRepository::create_operation(c, operation(id, from, 1)));
            auto moved = FileOperationRepository::move_operation(c, id, from, to, "x");
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().code, AppErrorCode::InternalError);
            EXPECT_EQ((**FileOperationRepository::get_operation(c, id)).status, from);
        }
    });
}

TEST_F(Journal, StatusChangesSetTheirTimes) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Pending, 1)));
        // Reads the row anew on every call, so each check sees what is stored at that moment. The
        // outer star opens the result, the inner one the optional.
        auto get = [&] { return **FileOperationRepository::get_operation(c, "op"); };

        using S = FileOperationStatus;
        // A message passed with a move to Running is not stored, as the empty error_message below
        // shows.
        ASSERT_TRUE(FileOperationRepository::move_operation(c, "op", S::Pending, S::Running, "ignored"));
        const auto first_start = *get().started_at;
        EXPECT_EQ(get().error_message, std::nullopt);
        // Times are in milliseconds, so without the wait both starts could get the same stamp and
        // the strict comparison would fail now and then.
        past_millisecond(first_start);
        // Running to Running counts as a new start and replaces started_at.
        ASSERT_TRUE(FileOperationRepository::move_operation(c, "op", S::Running, S::Running, std::nullopt));
        EXPECT_GT(*get().started_at, first_start);

        ASSERT_TRUE(
            FileOperationRepository::move_operation(c, "op", S::Running, S::Cancelling, std::nullopt));
        ASSERT_TRUE(FileOperationRepository::move_operation(c, "op", S::Cancelling, S::PartiallyCompleted,
                                                            std::nullopt));
        const auto first_finish = *get().finished_at;
        past_millisecond(first_finish);
        // Repeating a finished status renews finished_at and, unlike the move to Running, stores
        // the message.
        ASSERT_TRUE(FileOperationRepository::move_operation(c, "op", S::PartiallyCompleted,
                                                            S::PartiallyCompleted, "broke"));
        EXPECT_GT(*get().finished_at, first_finish);
        EXPECT_EQ(get().error_message, "broke");

        ASSERT_TRUE(FileOperationRepository::create_operation(c, operation("op2", S::Running, 1)));
        // Taken before the move so that both times can be compared with it: going to Recoverable
        // changes the status but neither started_at nor finished_at.
        const auto before = **FileOperationRepository::get_operation(c, "op2");
        ASSERT_TRUE(
            FileOperationRepository::move_operation(c, "op2", S::Running, S::Recoverable, std::nullopt));
        auto get2 = [&] { return **FileOperationRepository::get_operation(c, "op2"); };
        EXPECT_EQ(get2().status, S::Recoverable);
        EXPECT_EQ(get2().error_message, std::nullopt);
        EXPECT_EQ(get2().started_at, before.started_at);
        EXPECT_EQ(get2().finished_at, before.finished_at);
        // Of the three figures, the 2 lands in processed_files and the 200 in processed_bytes; the
        // total of 3 files stays. The operation is already PartiallyCompleted here, and progress
        // is still accepted.
        ASSERT_TRUE(FileOperationRepository::update_operation_progress(c, "op", 1, 2, 200));
        EXPECT_EQ(get().processed_files, 2u);
        EXPECT_EQ(get().processed_bytes, 200u);
        EXPECT_EQ(get().total_files, 3u);

        EXPECT_EQ(
            FileOperationRepository::move_operation(c, "x", S::Running, S::Failed, std::nullopt).error(),
            AppError::not_found("FileOperation", "x"));
        EXPECT_EQ(FileOperationRepository::update_operation_progress(c, "x", 0, 0, 0).error().code,
                  AppErrorCode::NotFound);
        // Unlike the two calls above, these succeed even when no such operation exists, so a
        // caller cannot use them to learn whether the row is there.
        EXPECT_TRUE(FileOperationRepository::set_session(c, "x", "s"));
        EXPECT_TRUE(FileOperationRepository::set_run(c, "x", std::nullopt, "library"));
    });
}

TEST_F(Journal, IncompleteOperationsAreRunningOrCancellingOldestFirst) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(FileOperationRepository::create_operation(
            c, operation("pending", FileOperationStatus::Pending, 1)));
        // An operation that has not started does not count as incomplete.
        EXPECT_TRUE(FileOperationRepository::get_incomplete_operations(c)->empty());
        // The later operation is inserted first, so insertion order would give the wrong answer;
        // created_at 20 must come before 30. The completed one has the lowest time, 10, and would
        // lead the list if the status were not filtered.
        ASSERT_TRUE(FileOperationRepository::create_operation(
            c, operation("late", FileOperationStatus::Running, 30)));
        ASSERT_TRUE(FileOperationRepository::create_operation(
            c, operation("early", FileOperationStatus::Cancelling, 20)));
        ASSERT_TRUE(FileOperationRepository::create_operation(
            c, operation("done", FileOperationStatus::Completed, 10)));
        auto open = FileOperationRepository::get_incomplete_operations(c);
        ASSERT_TRUE(open);
        ASSERT_EQ(open->size(), 2u);
        EXPECT_EQ((*open)[0].id, "early");
        EXPECT_EQ((*open)[1].id, "late");
    });
}

TEST_F(Journal, SessionRunAndSectionAreWrittenBesideTheRecord) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(
            FileOperationRepository::create_operation(c, operation("op", FileOperationStatus::Running, 1)));
        ASSERT_TRUE(FileOperationRepository::set_session(c, "op", "shoot"));
        ASSERT_TRUE(FileOperationRepository::set_run(c, "op", std::nullopt, "library"));
        // In SQL, joining text with NULL gives NULL, so the absent run is turned into the word
        // null to stay visible. A missing session or section would make the whole value NULL and
        // fail the check.
        EXPECT_EQ(*corvane::test::scalar_text(
                      c,
                      "SELECT session_id || '|' || COALESCE(run_id, 'null') || '|' || section "
                      "FROM file_operations"),
                  "shoot|null|library");
    });
}

TEST_F(Journal, FilePathFollowsTheOldPathWhoeverOwnsIt) {
    on_writer([](db::Connection& c) {
        auto a = corvane::test::sample_asset("a", 1, "/old/a.jpg");
        auto b = corvane::test::sample_asset("b", 1, "/old/b.jpg");
        ASSERT_TRUE(db::AssetRepository::create_asset(c, a.asset, a.files));
        ASSERT_TRUE(db::AssetRepository::create_asset(c, b.asset, b.files));
        // Empties the table so that the mark read below can only come from the path change, not
        // from creating the assets.
        ASSERT_TRUE(c.exec("DELETE FROM asset_search_dirty"));

        // The row is found by its old path, not by the asset id passed in, and the search mark
        // goes to the real owner, "a".
        ASSERT_TRUE(
            FileOperationRepository::update_asset_file_path(c, "not-the-owner", "/old/a.jpg", "/new/a.jpg"));
        const auto moved = **db::AssetRepository::get_asset(c, "a");
        EXPECT_EQ(moved.files[0].file_path, "/new/a.jpg");
        // group_concat joins all marked ids, so a further mark would show, for example as "a,b".
        EXPECT_EQ(*corvane::test::scalar_text(c, "SELECT group_concat(asset_id) FROM asset_search_dirty"),
                  "a");

        // The right owner does not help once the old path is gone: the file is now at /new/a.jpg,
        // so nothing matches.
        EXPECT_EQ(FileOperationRepository::update_asset_file_path(c, "a", "/old/a.jpg", "/x").error(),
                  AppError::not_found("AssetFile", "/old/a.jpg"));
        // The target path already belongs to asset b, and two files may not share one, so the
        // database rejects the update.
        auto clash = FileOperationRepository::update_asset_file_path(c, "a", "/new/a.jpg", "/old/b.jpg");
        EXPECT_EQ(clash.error().code, AppErrorCode::DatabaseError);
    });
}
