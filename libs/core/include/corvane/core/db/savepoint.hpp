// A savepoint inside an open transaction, for work whose failure must not take back what the
// transaction wrote before it.
#pragma once

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

// Runs `work` (-> Status) inside a savepoint of the open transaction: what it wrote stays when it
// succeeds and is taken back when it fails, and the transaction goes on either way. The outer failure
// is the savepoint's own; the inner status is what `work` returned.
template <class F>
Result<Status> savepoint(Connection& conn, F&& work) {
    CV_TRY(conn.exec("SAVEPOINT work"));
    Status done = work();
    if (!done) {
        CV_TRY(conn.exec("ROLLBACK TO work; RELEASE work"));
        return done;
    }
    CV_TRY(conn.exec("RELEASE work"));
    return done;
}

}  // namespace corvane::core::db
