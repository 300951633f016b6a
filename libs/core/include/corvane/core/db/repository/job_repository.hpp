// Background jobs (the analysis of a shoot) with their progress and outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/core/model/analysis.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct JobRepository {
    static Status create_job(Connection& conn, const model::Job& job);
    // running stamps started_at; completed, failed and cancelled stamp finished_at and store the
    // error (none clears it); the other states change the status only. NOT_FOUND for an unknown id.
    static Status update_status(Connection& conn, const std::string& job_id, model::JobStatus status,
                                const std::optional<std::string>& error);
    static Status update_progress(Connection& conn, const std::string& job_id, uint32_t processed_items);
    static Status set_finished_at(Connection& conn, const std::string& job_id, int64_t finished_at);
    // Every queued or running job of the type fails with `error`, as one left behind by a process that
    // ended; the number of such jobs.
    static Result<uint64_t> fail_unfinished(Connection& conn, model::JobType job_type,
                                            const std::string& error, int64_t finished_at);
};

}  // namespace corvane::core::db
