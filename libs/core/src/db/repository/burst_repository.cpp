/*
 * Stores groups of burst photos, each as a header row in burst_groups and one row per photo in
 * burst_group_members, and reads a shoot's groups back. Saving replaces a group's member list as a
 * whole, and listing rebuilds the groups from one joined, ordered query.
 */
#include "corvane/core/db/repository/burst_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

// Header and members are written in one transaction, so photo_count and the member rows change
// together. Saving a known id updates only the top pick and the count; session_id and created_at
// stay as first stored.
Status BurstRepository::save_burst_group(Connection& conn, const model::BurstGroup& group) {
    return transaction(conn, [&]() -> Status {
        CV_ASSIGN(
            auto upsert,
            conn.prepare("INSERT INTO burst_groups (id, session_id, created_at, top_pick_asset_id, "
                         "photo_count) VALUES (?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT(id) DO UPDATE SET top_pick_asset_id = excluded.top_pick_asset_id, "
                         "photo_count = excluded.photo_count"));
        upsert.bind(1, group.id)
            .bind(2, group.session_id)
            .bind(3, group.created_at)
            .bind(4, group.top_pick_asset_id)
            .bind(5, static_cast<int64_t>(group.members.size()));
        CV_TRY(upsert.run());

        // Old members are removed first, so a group saved with three photos and then with two does
        // not keep the third. With no members left, only the header stays, with a count of 0.
        CV_ASSIGN(auto remove, conn.prepare("DELETE FROM burst_group_members WHERE burst_group_id = ?1"));
        remove.bind(1, group.id);
        CV_TRY(remove.run());
        if (group.members.empty()) return ok();

        CV_ASSIGN(auto insert,
                  conn.prepare("INSERT INTO burst_group_members (burst_group_id, asset_id, position, "
                               "score, is_top_pick) VALUES (?1, ?2, ?3, ?4, ?5)"));
        for (const auto& member : group.members) {
            CV_TRY(insert.reset());
            insert.bind(1, group.id)
                .bind(2, member.asset_id)
                .bind(3, member.position)
                .bind(4, static_cast<double>(member.score))
                .bind(5, member.is_top_pick ? 1 : 0);
            CV_TRY(insert.run());
        }
        return ok();
    });
}

// Members have to go first: they are found through their group's row, and once the groups were
// deleted the subquery would match nothing.
Status BurstRepository::delete_session_groups(Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto members, conn.prepare("DELETE FROM burst_group_members WHERE burst_group_id IN "
                                         "(SELECT id FROM burst_groups WHERE session_id = ?1)"));
    members.bind(1, session_id);
    CV_TRY(members.run());
    CV_ASSIGN(auto groups, conn.prepare("DELETE FROM burst_groups WHERE session_id = ?1"));
    groups.bind(1, session_id);
    return groups.run();
}

// The left join gives a group without members one row whose member columns are NULL, so it still
// appears in the list, with an empty member vector.
Result<std::vector<StoredBurstGroup>> BurstRepository::list_session_groups_brief(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT g.id, g.created_at, g.top_pick_asset_id, m.asset_id, m.position, "
                           "m.score, m.is_top_pick FROM burst_groups g "
                           "LEFT JOIN burst_group_members m ON m.burst_group_id = g.id "
                           "WHERE g.session_id = ?1 ORDER BY g.id, m.position"));
    stmt.bind(1, session_id);
    std::vector<StoredBurstGroup> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) break;
        auto row = stmt.row();
        auto id = row.text(0);
        const auto created_at = row.i64(1);
        auto top_pick = row.opt_text(2);
        auto member_id = row.opt_text(3);
        const bool has_position = !row.is_null(4);
        const uint64_t position = has_position ? row.u64(4) : 0;
        const float score = row.opt_f32(5).value_or(0.0f);
        const bool is_top_pick = row.opt_i64(6).value_or(0) != 0;
        CV_TRY(row.status());

        // Ordering by group id keeps a group's rows next to each other, so comparing with the last
        // group is enough to see where a new one starts.
        if (out.empty() || out.back().id != id) {
            out.push_back(StoredBurstGroup{std::move(id), created_at, std::move(top_pick), {}});
        }
        // Skips the NULL row of an empty group, and likewise a member stored without a position.
        if (member_id && has_position) {
            out.back().members.push_back(
                StoredBurstMember{std::move(*member_id), position, score, is_top_pick});
        }
    }
    return out;
}

}  // namespace corvane::core::db
