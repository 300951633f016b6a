/*
 * Runs the SQL behind sessions: finding and creating them, keeping which assets belong to them,
 * and counting the work done in them. Reads use a statement prepared on the caller's connection,
 * and a column read that fails is held in the row until status() reports it. Membership lives in
 * session_assets; leave_for_operation moves it to operation_memberships under an operation id, and
 * rejoin_after_operation uses that id to put it back. Those two open no transaction of their own,
 * while create_folder_session and add_assets_to_session do.
 */
#include "corvane/core/db/repository/session_repository.hpp"

#include <algorithm>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// Finished operations whose work counts, shared by the "turned" and "moved in" counts.
constexpr std::string_view kFinishedStatus = "status IN ('completed', 'partially_completed')";

// The SQL must take the session id as its one parameter and give its number in the first column. A
// NULL there counts as 0, but a result without a row is an error, because COUNT or SUM without
// GROUP BY gives one row even when nothing matched.
Result<int64_t> single_count(Connection& conn, const std::string& sql, const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, session_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return AppError::database("Query returned no rows");
    auto row = stmt.row();
    const auto value = row.is_null(0) ? 0 : row.i64(0);
    CV_TRY(row.status());
    return value;
}

// Keeps two kinds of absence apart: no matching row gives an empty optional, but a row whose
// column is NULL is an error, since text() accepts nothing but text.
Result<std::optional<std::string>> optional_text_query(Connection& conn, std::string_view sql,
                                                       const std::string& param) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, param);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto value = row.text(0);
    CV_TRY(row.status());
    return std::optional<std::string>(std::move(value));
}

}  // namespace

Result<std::optional<model::Session>> SessionRepository::get_session(Connection& conn,
                                                                     const std::string& id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT id, name, destination_dir, status, orientation_applied, created_at, "
                           "updated_at FROM sessions WHERE id = ?"));
    stmt.bind(1, id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<model::Session>{};
    auto row = stmt.row();
    model::Session s;
    s.id = row.text(0);
    s.name = row.text(1);
    s.destination_dir = row.text(2);
    s.status = row.text(3);
    s.orientation_applied = row.i32(4) == 1;
    s.created_at = row.i64(5);
    s.updated_at = row.i64(6);
    CV_TRY(row.status());
    return std::optional<model::Session>(std::move(s));
}

Result<std::optional<std::string>> SessionRepository::find_folder_session(Connection& conn,
                                                                          const std::string& folder) {
    // Several folder sessions can share one destination, and the one created last wins.
    return optional_text_query(conn,
                               "SELECT id FROM sessions WHERE destination_dir = ? AND kind = 'folder' "
                               "ORDER BY created_at DESC LIMIT 1",
                               folder);
}

Status SessionRepository::create_folder_session(Connection& conn, const model::Session& session) {
    return transaction(conn, [&]() -> Status {
        // The literal 0 is orientation_applied, so a new row starts with it unset whatever the
        // passed session holds. The seventh parameter is therefore the kind.
        CV_ASSIGN(auto stmt,
                  conn.prepare("INSERT INTO sessions (id, name, destination_dir, status, created_at, "
                               "updated_at, orientation_applied, kind) VALUES (?, ?, ?, ?, ?, ?, 0, ?)"));
        stmt.bind(1, session.id)
            .bind(2, session.name)
            .bind(3, session.destination_dir)
            .bind(4, session.status)
            .bind(5, session.created_at)
            .bind(6, session.updated_at)
            .bind(7, model::kSessionKindFolder);
        return stmt.run();
    });
}

Status SessionRepository::add_assets_to_session(Connection& conn, const std::string& session_id,
                                                const std::vector<std::string>& asset_ids) {
    // One time is taken for the whole call, so assets added together tie in get_session_asset_ids,
    // which orders by added_at and leaves the order among ties open.
    const int64_t added_at = now_ms();
    return transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto stmt,
                  conn.prepare("INSERT OR IGNORE INTO session_assets (session_id, asset_id, added_at) "
                               "VALUES (?, ?, ?)"));
        for (const auto& asset_id : asset_ids) {
            // SQLite refuses new bindings on a statement that was stepped and not reset, so the
            // reset comes first. It also clears the parameters, which is why all three are bound
            // again for every asset.
            CV_TRY(stmt.reset());
            stmt.bind(1, session_id).bind(2, asset_id).bind(3, added_at);
            CV_TRY(stmt.run());
        }
        return ok();
    });
}

Result<std::vector<std::string>> SessionRepository::get_session_asset_ids(Connection& conn,
                                                                          const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT asset_id FROM session_assets WHERE session_id = ? ORDER BY added_at ASC"));
    stmt.bind(1, session_id);
    return collect_texts(stmt);
}

// Works in chunks of kIdChunk ids so that the number of parameters in one statement stays bounded.
// The result does not follow the order of asset_ids, and an id listed in two different chunks can
// come back twice, so callers that need unique ids must remove repeats themselves. An empty list
// runs no query.
Result<std::vector<std::string>> SessionRepository::members_among(Connection& conn,
                                                                  const std::string& session_id,
                                                                  const std::vector<std::string>& asset_ids) {
    std::vector<std::string> members;
    for (size_t start = 0; start < asset_ids.size(); start += kIdChunk) {
        const size_t end = std::min(asset_ids.size(), start + kIdChunk);
        CV_ASSIGN(auto stmt,
                  conn.prepare("SELECT asset_id FROM session_assets WHERE session_id = ? AND asset_id IN (" +
                               placeholders(end - start) + ")"));
        stmt.bind(1, session_id);
        // Slot 1 holds the session, so the ids start at slot 2: the third id of a chunk, i = start
        // + 2, goes to slot 4.
        for (size_t i = start; i < end; ++i)
            stmt.bind(static_cast<int>(i - start + 2), asset_ids[i]);
        CV_ASSIGN(auto found, collect_texts(stmt));
        for (auto& id : found)
            members.push_back(std::move(id));
    }
    return members;
}

Result<std::optional<std::string>> SessionRepository::kind(Connection& conn, const std::string& session_id) {
    return optional_text_query(conn, "SELECT kind FROM sessions WHERE id = ?", session_id);
}

Result<model::SessionStats> SessionRepository::stats(Connection& conn, const std::string& session_id) {
    const std::string finished(kFinishedStatus);
    model::SessionStats out;
    CV_ASSIGN(out.members,
              single_count(conn, "SELECT COUNT(*) FROM session_assets WHERE session_id = ?", session_id));
    CV_ASSIGN(out.turned, single_count(conn,
                                       "SELECT COALESCE(SUM(processed_assets), 0) FROM file_operations "
                                       "WHERE session_id = ? AND operation_type = 'orientation' AND " +
                                           finished,
                                       session_id));
    // A move counts here only if it went to the session's own folder. The text ends in "o.status
    // IN (...)" because the "o." lands on the column name that opens kFinishedStatus, so that
    // constant must stay a single condition beginning with a bare column name.
    CV_ASSIGN(out.moved_in,
              single_count(conn,
                           "SELECT COALESCE(SUM(o.processed_assets), 0) FROM file_operations o "
                           "JOIN sessions s ON s.id = o.session_id WHERE o.session_id = ? "
                           "AND o.operation_type = 'move' AND o.destination_dir = s.destination_dir "
                           "AND o." +
                               finished,
                           session_id));
    CV_ASSIGN(out.rejected,
              single_count(conn,
                           "SELECT COUNT(*) FROM session_assets sa JOIN assets a ON a.id = sa.asset_id "
                           "WHERE sa.session_id = ? AND a.selection_state = 'rejected'",
                           session_id));
    return out;
}

Status SessionRepository::leave_for_operation(Connection& conn, const std::string& operation_id,
                                              const std::vector<std::string>& asset_ids) {
    // For each asset this copy must run before the delete, because it reads the rows that the
    // delete removes. An asset in two sessions leaves two remembered rows and is taken out of
    // both. A failure on a later id does not restore the earlier ones unless the caller holds a
    // transaction.
    CV_ASSIGN(auto remember,
              conn.prepare("INSERT OR IGNORE INTO operation_memberships (operation_id, asset_id, "
                           "session_id) SELECT ?1, asset_id, session_id FROM session_assets "
                           "WHERE asset_id = ?2"));
    CV_ASSIGN(auto leave, conn.prepare("DELETE FROM session_assets WHERE asset_id = ?"));
    for (const auto& id : asset_ids) {
        remember.bind(1, operation_id).bind(2, id);
        CV_TRY(remember.run());
        CV_TRY(remember.reset());
        leave.bind(1, id);
        CV_TRY(leave.run());
        CV_TRY(leave.reset());
    }
    return ok();
}

Status SessionRepository::rejoin_after_operation(Connection& conn, const std::string& operation_id,
                                                 const std::vector<std::string>& asset_ids,
                                                 int64_t added_at) {
    // The join with sessions leaves out a remembered session that has since been deleted. The
    // numbered parameters let ?3 come first in the text and still be bound third. The new rows
    // carry the caller's added_at, not the time at which the asset first joined.
    CV_ASSIGN(auto rejoin,
              conn.prepare("INSERT OR IGNORE INTO session_assets (session_id, asset_id, added_at) "
                           "SELECT m.session_id, m.asset_id, ?3 FROM operation_memberships m "
                           "JOIN sessions s ON s.id = m.session_id "
                           "WHERE m.operation_id = ?1 AND m.asset_id = ?2"));
    CV_ASSIGN(auto forget,
              conn.prepare("DELETE FROM operation_memberships WHERE operation_id = ? AND asset_id = ?"));
    for (const auto& id : asset_ids) {
        rejoin.bind(1, operation_id).bind(2, id).bind(3, added_at);
        CV_TRY(rejoin.run());
        CV_TRY(rejoin.reset());
        // The memory is dropped whether or not a membership came back, so a second call for the
        // same operation and asset finds nothing to insert.
        forget.bind(1, operation_id).bind(2, id);
        CV_TRY(forget.run());
        CV_TRY(forget.reset());
    }
    return ok();
}

}  // namespace corvane::core::db
