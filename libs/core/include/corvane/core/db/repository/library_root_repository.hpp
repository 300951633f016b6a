// The library's registered folders as rows of library_roots. Stateless; every operation runs on
// the connection the caller holds.
#pragma once

#include <string>
#include <vector>

#include "corvane/core/model/library_root.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct LibraryRootRepository {
    // Oldest first, by name among roots added at the same time.
    static Result<std::vector<library::LibraryRoot>> list(Connection& conn);
    // Stores the root and drops the roots strictly inside its path, which it now covers.
    static Status insert_absorbing(Connection& conn, const library::LibraryRoot& root);
    // Whether a root with that id was there to remove.
    static Result<bool> remove(Connection& conn, const std::string& id);
};

}  // namespace corvane::core::db
