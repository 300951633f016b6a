// The face store's people: a shoot's persons with their names and the face each is shown by.
// Stateless; every operation runs on the connection the caller holds, inside its transaction where
// it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// A person of a shoot; confirmed when the photographer named it, placed one of its faces or took
// a face from it, so that grouping and merging keep it as it is.
struct StoredPerson {
    std::string id;
    bool confirmed = false;
};

struct PersonRepository {
    // Oldest first, ties by id.
    static Result<std::vector<StoredPerson>> of_session(Connection& conn, const std::string& session_id);
    // The shoot's people in at least `min_photos` present photos, most photos first, each with the face
    // it is shown by; a person without one is left out.
    static Result<std::vector<faces::PersonSummary>> list(Connection& conn, const std::string& session_id,
                                                          uint32_t min_photos);
    // The shoots of the given people, one row for each that is there.
    static Result<std::vector<std::string>> sessions_of(Connection& conn, const std::string& first_id,
                                                        const std::string& second_id);
    static Status insert(Connection& conn, const std::string& id, const std::string& session_id,
                         int64_t created_at);
    // A named person about to take over another's faces keeps the face it is shown by.
    static Status keep_named_cover(Connection& conn, const std::string& person_id);
    // `keep_id` takes every face of `other_id`, each marked as placed by the photographer, and goes on
    // being shown by its own face; `other_id` is removed.
    static Status absorb(Connection& conn, const std::string& keep_id, const std::string& other_id);
    static Status set_label(Connection& conn, const std::string& person_id,
                            const std::optional<std::string>& label);
    static Status remove(Connection& conn, const std::string& person_id);
    static Status remove_if_empty(Connection& conn, const std::string& person_id);
    // The shoot's unnamed people that no face is left to.
    static Status remove_unnamed_empty(Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
