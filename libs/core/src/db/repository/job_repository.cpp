/*
 * Writes rows of the jobs table and carries a job from creation through progress to its end.
 * Callers pass the connection, and no transaction is opened here, so grouping several calls is up
 * to them. Status and progress updates turn an id that matches no row into a not-found error,
 * while setting the finish time alone and failing jobs in bulk do not. Which timestamp a status
 * change writes depends on whether the new status starts the job, ends it or does neither.
 */
#include "corvane/core/db/repository/job_repository.hpp"

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

using model::JobStatus;
using model::to_word;

namespace {

// Has to run straight after the UPDATE, since the count belongs to the connection's latest write.
// SQLite counts matched rows even when the new value equals the old one, so 0 means the id is
// absent.
Status changed_or_not_found(Connection& conn, const std::string& job_id) {
    if (conn.changes() == 0) return AppError::not_found("Job", job_id);
    return ok();
}

}  // namespace

Status JobRepository::create_job(Connection& conn, const model::Job& job) {
    CV_ASSIGN(auto stmt, conn.prepare("INSERT INTO jobs (id, job_type, status, total_items, processed_items, "
                                      "error_message, created_at, started_at, finished_at) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    stmt.bind(1, job.id)
        .bind(2, to_word(job.job_type))
        .bind(3, to_word(job.status))
        .bind(4, job.total_items)
        .bind(5, job.processed_items)
        .bind(6, job.error_message)
        .bind(7, job.created_at)
        .bind(8, job.started_at)
        .bind(9, job.finished_at);
    return stmt.run();
}

Status JobRepository::update_status(Connection& conn, const std::string& job_id, JobStatus status,
                                    const std::optional<std::string>& error) {
    const bool starts = status == JobStatus::Running;
    const bool ends =
        status == JobStatus::Completed || status == JobStatus::Failed || status == JobStatus::Cancelled;
    // The intermediate states carry no outcome, so a given error is not stored with them.
    const char* sql = starts ? "UPDATE jobs SET status = ?2, started_at = ?3 WHERE id = ?1"
                      : ends
                          ? "UPDATE jobs SET status = ?2, finished_at = ?3, error_message = ?4 WHERE id = ?1"
                          : "UPDATE jobs SET status = ?2 WHERE id = ?1";
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, job_id).bind(2, to_word(status));
    // The third parameter exists only in the start and end statements, and SQLite rejects a bind
    // to an index the statement does not have.
    if (starts || ends) stmt.bind(3, now_ms());
    if (ends) stmt.bind(4, error);
    CV_TRY(stmt.run());
    return changed_or_not_found(conn, job_id);
}

Status JobRepository::update_progress(Connection& conn, const std::string& job_id, uint32_t processed_items) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE jobs SET processed_items = ?2 WHERE id = ?1"));
    stmt.bind(1, job_id).bind(2, processed_items);
    CV_TRY(stmt.run());
    return changed_or_not_found(conn, job_id);
}

// Changes the time alone and leaves the status as it is. An id that matches no row still returns
// ok.
Status JobRepository::set_finished_at(Connection& conn, const std::string& job_id, int64_t finished_at) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE jobs SET finished_at = ? WHERE id = ?"));
    stmt.bind(1, finished_at).bind(2, job_id);
    return stmt.run();
}

// Jobs of the given type that already ended keep their message and time, because only queued and
// running rows match. Returns how many were failed, and 0 is a normal result.
Result<uint64_t> JobRepository::fail_unfinished(Connection& conn, model::JobType job_type,
                                                const std::string& error, int64_t finished_at) {
    CV_ASSIGN(auto stmt,
              conn.prepare("UPDATE jobs SET status = 'failed', error_message = ?1, finished_at = ?2 "
                           "WHERE job_type = ?3 AND status IN ('queued', 'running')"));
    stmt.bind(1, error).bind(2, finished_at).bind(3, to_word(job_type));
    CV_TRY(stmt.run());
    return static_cast<uint64_t>(conn.changes());
}

}  // namespace corvane::core::db
