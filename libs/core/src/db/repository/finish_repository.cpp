/*
 * Answers questions about a session's recorded file operations: which assets were renamed, which
 * operations belong to a run, and which run came last. The run id found by last_run can be passed
 * to run_operations with the same session to get that run's operations in order.
 */
#include "corvane/core/db/repository/finish_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

// Both levels are checked because a partially completed operation may hold items that did not
// complete; only completed items count. DISTINCT keeps an asset renamed several times from
// appearing twice.
Result<std::vector<std::string>> FinishRepository::renamed_assets(Connection& conn,
                                                                  const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT DISTINCT i.asset_id FROM file_operation_items i "
                           "JOIN file_operations o ON o.id = i.operation_id "
                           "WHERE i.state = 'completed' AND o.section = 'rename' "
                           "AND o.status IN ('completed', 'partially_completed') AND o.session_id = ?"));
    stmt.bind(1, session_id);
    return collect_texts(stmt);
}

// Gives id and section pairs, oldest first, with a null section read as an empty string. Equal
// creation times are settled by rowid, so rows 7 and 8 stay in that order.
Result<std::vector<std::pair<std::string, std::string>>> FinishRepository::run_operations(
    Connection& conn, const std::string& session_id, const std::string& run_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT id, COALESCE(section, '') FROM file_operations "
                                      "WHERE run_id = ? AND session_id = ? AND status <> 'cancelled' "
                                      "ORDER BY created_at, rowid"));
    stmt.bind(1, run_id).bind(2, session_id);
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        auto id = row.text(0);
        auto section = row.text(1);
        CV_TRY(row.status());
        out.emplace_back(std::move(id), std::move(section));
    }
}

// Takes the newest operation that has a run id and at least one item completed or being undone, so
// runs with no such item are passed over. The sort mirrors run_operations: of rows 7 and 8 with
// equal times, 8 wins.
Result<std::optional<std::string>> FinishRepository::last_run(Connection& conn,
                                                              const std::string& session_id) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare(
            "SELECT o.run_id FROM file_operations o WHERE o.session_id = ? AND o.run_id IS NOT NULL "
            "AND o.section IN ('rotate', 'reject', 'restore', 'rename', 'marks') AND o.status <> 'cancelled' "
            "AND EXISTS (SELECT 1 FROM file_operation_items i WHERE i.operation_id = o.id "
            "AND i.state IN ('completed', 'undoing')) "
            "ORDER BY o.created_at DESC, o.rowid DESC LIMIT 1"));
    stmt.bind(1, session_id);
    CV_ASSIGN(const bool found, stmt.step());
    // Having no matching run is a normal answer, kept distinct from a database error.
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto run = row.text(0);
    CV_TRY(row.status());
    return std::optional<std::string>(std::move(run));
}

}  // namespace corvane::core::db
