// The catalogue's schema: the writer prelude and the numbered migrations, each applied once per
// catalogue file and recorded in schema_migrations together with its changes.
#pragma once

#include <span>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct Migration {
    int version;
    std::string_view name;
    std::string_view sql;
};

// Every migration, in ascending version.
std::span<const Migration> all_migrations();

// Applies the prelude pragmas, then every migration not yet recorded.
Status run_migrations(Connection& conn);
// The same, stopping after `last_version`; old catalogues in tests are built this way.
Status run_migrations_up_to(Connection& conn, int last_version);

}  // namespace corvane::core::db
