/*
 * Lists, merges and renames the people found in photos and detaches faces from them, through the
 * person and face repositories. Merging and detaching each take several statements, so each runs
 * in one transaction; the rest pass straight to a single repository call.
 */
#include "corvane/core/people.hpp"

#include "corvane/core/db/repository/face_repository.hpp"
#include "corvane/core/db/repository/person_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::faces {

Result<std::vector<PersonSummary>> list_persons(db::Connection& conn, const std::string& session_id,
                                                uint32_t min_photos) {
    return db::PersonRepository::list(conn, session_id, min_photos);
}

Result<std::vector<std::string>> assets_with_persons(db::Connection& conn,
                                                     const std::vector<std::string>& ids) {
    return db::FaceRepository::assets_with_persons(conn, ids);
}

Result<std::vector<FaceBox>> faces_of_asset(db::Connection& conn, const std::string& asset_id) {
    return db::FaceRepository::faces_of_asset(conn, asset_id);
}

Status merge_persons(db::Connection& conn, const std::string& keep_id, const std::string& other_id) {
    // Merging a person with itself succeeds without touching the database, so the id is not
    // checked here.
    if (keep_id == other_id) return {};
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto sessions, db::PersonRepository::sessions_of(conn, keep_id, other_id));
        // Anything but two equal sessions is refused before `absorb` changes a row.
        if (sessions.size() != 2 || sessions[0] != sessions[1]) {
            return AppError::make(AppErrorCode::InvalidInput, "Both people must be in the same scope");
        }
        return db::PersonRepository::absorb(conn, keep_id, other_id);
    });
}

Status rename_person(db::Connection& conn, const std::string& person_id,
                     const std::optional<std::string>& label) {
    // Stays empty for an absent label and for one of nothing but whitespace, so both reach the
    // repository as no label.
    std::optional<std::string> stored;
    if (label) {
        const auto trimmed = text::trim(*label);
        if (!trimmed.empty()) stored = std::string(trimmed);
    }
    return db::PersonRepository::set_label(conn, person_id, stored);
}

Status remove_face_from_person(db::Connection& conn, const std::string& face_id) {
    return db::transaction(conn, [&]() -> Status {
        // The person is looked up first, because the id is still needed after the face is taken
        // away, to remove a person left without faces. A face that belongs to nobody is a success
        // with nothing to do.
        CV_ASSIGN(const auto person, db::FaceRepository::person_of(conn, face_id));
        if (!person) return {};
        CV_TRY(db::FaceRepository::take_from_person(conn, face_id, *person));
        return db::PersonRepository::remove_if_empty(conn, *person);
    });
}

}  // namespace corvane::core::faces
