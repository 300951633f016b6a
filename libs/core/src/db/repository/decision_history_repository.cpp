/*
 * Keeps the log of decisions made on photos and writes the decided values into the assets table.
 * Everything about a field, its history word, its column and its form, comes from kColumns, which
 * the statements and conversions here are built on. Logging and applying are separate: record only
 * adds history rows, and write_after, write_value and write_turn only change assets. Undo builds
 * on the `undone` flag: live_edits lists what a batch changed, and mark_undone then takes the
 * batch out of the live queries.
 */
#include "corvane/core/db/repository/decision_history_repository.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// How a column holds its value: stars and turns as whole numbers, the pick state and the colour
// label as their words. The history keeps every value as text either way.
enum class Stored { Stars, Degrees, Word };

// One row of the field table. The word is what history rows are matched by, so changing it would
// cut existing rows off from their field; the column may have another name, as "decision" and
// selection_state show.
struct FieldColumn {
    DecisionField field;
    std::string_view word;    // as decision_history.field stores it
    std::string_view column;  // the assets column holding the photo's current value
    Stored stored;
};

// The one place a decision field meets its column; indexed by the field.
constexpr std::array<FieldColumn, 4> kColumns{{
    {DecisionField::Rating, "rating", "rating", Stored::Stars},
    {DecisionField::Decision, "decision", "selection_state", Stored::Word},
    {DecisionField::ColorLabel, "color_label", "color_label", Stored::Word},
    {DecisionField::Rotation, "rotation", "rotation_intent", Stored::Degrees},
}};

// Checks at compile time that each entry sits at the index of its enum value. Swapping the first
// two rows would otherwise send ratings to selection_state without any error.
constexpr bool columns_in_field_order() {
    for (size_t i = 0; i < kColumns.size(); ++i) {
        if (static_cast<size_t>(kColumns[i].field) != i) return false;
    }
    return true;
}
static_assert(columns_in_field_order(), "kColumns is indexed by DecisionField");

// The field is used directly as an index, so a new enum value needs its row in kColumns before it
// is passed here.
const FieldColumn& column_of(DecisionField field) {
    return kColumns[static_cast<size_t>(field)];
}

// The column names come from the table above, never from a caller; the values are bound.
std::string update_of(const FieldColumn& column) {
    return "UPDATE assets SET " + std::string(column.column) + " = ? WHERE id = ?";
}

template <class T>
T parse_unsigned(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits T, or the result is 0. For uint8_t, "5" gives 5,
    // while "300", "5x", "-1" and an empty text all give 0.
    if (ec != std::errc() || end != text.data() + text.size()) return T{};
    return value;
}

// A value that does not read as a number is written as 0, as it always has been.
void bind_value(Statement& stmt, const FieldColumn& column, const std::string& value) {
    switch (column.stored) {
        case Stored::Stars:
            stmt.bind(1, static_cast<int64_t>(parse_unsigned<uint8_t>(value)));
            return;
        case Stored::Degrees:
            stmt.bind(1, static_cast<int64_t>(parse_unsigned<uint32_t>(value)));
            return;
        case Stored::Word:
            stmt.bind(1, value);
            return;
    }
}

}  // namespace

std::string_view to_word(DecisionField field) {
    return column_of(field).word;
}

std::string_view assets_column(DecisionField field) {
    return column_of(field).column;
}

// Words that match no field give an empty optional, and callers differ in what they make of it:
// changed_fields and newest_live_batches leave the row out, live_edits falls back to Rotation.
std::optional<DecisionField> decision_field_from_word(std::string_view word) {
    for (const auto& column : kColumns) {
        if (column.word == word) return column.field;
    }
    return std::nullopt;
}

// Applies the `after` values to the photos without logging them; record does that. Edits are
// written in list order, so the later of two edits to the same photo and field is the one that
// stays.
Status DecisionHistoryRepository::write_after(Connection& conn, const std::vector<DecisionEdit>& edits) {
    // One statement per field, compiled when the field first appears: a batch is usually one field
    // over many photos.
    std::array<Statement, kColumns.size()> updates;
    for (const auto& edit : edits) {
        const auto& column = column_of(edit.field);
        auto& stmt = updates[static_cast<size_t>(edit.field)];
        // A null handle means this field has not come up yet in the batch. A statement that has
        // already run must be reset before it can be bound again.
        if (stmt.handle() == nullptr) {
            CV_ASSIGN(stmt, conn.prepare(update_of(column)));
        } else {
            CV_TRY(stmt.reset());
        }
        bind_value(stmt, column, edit.after);
        stmt.bind(2, edit.asset_id);
        CV_TRY(stmt.run());
    }
    return ok();
}

// Takes the value itself and not an edit, so the same call can write an edit's `before` as well as
// its `after`.
Status DecisionHistoryRepository::write_value(Connection& conn, const std::string& asset_id,
                                              DecisionField field, const std::string& value) {
    const auto& column = column_of(field);
    CV_ASSIGN(auto stmt, conn.prepare(update_of(column)));
    bind_value(stmt, column, value);
    stmt.bind(2, asset_id);
    return stmt.run();
}

// Binds the number as it is. Going through bind_value would need it as text and would store a
// negative turn such as -90 as 0.
Status DecisionHistoryRepository::write_turn(Connection& conn, const std::string& asset_id, int64_t degrees) {
    CV_ASSIGN(auto stmt, conn.prepare(update_of(column_of(DecisionField::Rotation))));
    stmt.bind(1, degrees).bind(2, asset_id);
    return stmt.run();
}

Status DecisionHistoryRepository::record(Connection& conn, const std::string& batch_id,
                                         const std::string& session_id,
                                         const std::vector<DecisionEdit>& edits) {
    // Read once, so all rows of the batch carry the same time. Queries that need the newest change
    // therefore order by id, which still tells the rows of one batch apart.
    const int64_t created_at = now_ms();
    CV_ASSIGN(auto stmt, conn.prepare("INSERT INTO decision_history (batch_id, session_id, asset_id, field, "
                                      "before_value, after_value, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    for (const auto& edit : edits) {
        CV_TRY(stmt.reset());
        stmt.bind(1, batch_id)
            .bind(2, session_id)
            .bind(3, edit.asset_id)
            .bind(4, to_word(edit.field))
            .bind(5, edit.before)
            .bind(6, edit.after)
            .bind(7, created_at);
        CV_TRY(stmt.run());
    }
    return ok();
}

// The batch of the shoot's newest change that is not undone. After mark_undone on it, the next
// call gives the batch before, and an empty optional once none is left.
Result<std::optional<std::string>> DecisionHistoryRepository::newest_live_batch(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto find, conn.prepare("SELECT batch_id FROM decision_history WHERE session_id = ? "
                                      "AND undone = 0 ORDER BY id DESC LIMIT 1"));
    find.bind(1, session_id);
    CV_ASSIGN(const bool found, find.step());
    if (!found) return std::optional<std::string>{};
    auto row = find.row();
    auto batch_id = row.text(0);
    CV_TRY(row.status());
    return std::optional<std::string>(std::move(batch_id));
}

// Newest first matters when a batch changes one field twice. For a rating going 0 to 3 and then 3
// to 5, writing back each `before` in this order gives 3 and then 0, the value from before the
// batch. Call it before mark_undone, after which the batch has no live rows.
Result<std::vector<DecisionEdit>> DecisionHistoryRepository::live_edits(Connection& conn,
                                                                        const std::string& batch_id) {
    CV_ASSIGN(auto rows,
              conn.prepare("SELECT asset_id, field, before_value, after_value FROM decision_history "
                           "WHERE batch_id = ? AND undone = 0 ORDER BY id DESC"));
    rows.bind(1, batch_id);
    return collect_rows(rows, [](Statement& s) -> Result<DecisionEdit> {
        auto row = s.row();
        DecisionEdit edit;
        edit.asset_id = row.text(0);
        // Only this repository writes the field, from the enum; a word it never wrote is taken back
        // as a turn, which is how undo has always read it.
        edit.field = decision_field_from_word(row.text(1)).value_or(DecisionField::Rotation);
        edit.before = row.text(2);
        edit.after = row.text(3);
        CV_TRY(row.status());
        return edit;
    });
}

// Lists the current values of every photo in the shoot that has a file other than a video. EXISTS
// is used instead of a join so that a photo with several files still gives one row.
Result<std::vector<StoredDecision>> DecisionHistoryRepository::shoot_values(Connection& conn,
                                                                            const std::string& session_id) {
    const auto col = [](DecisionField field) { return "a." + std::string(assets_column(field)); };
    // Built from the field table once; only the shoot id is bound.
    static const std::string kSql = "SELECT a.id, " + col(DecisionField::Decision) + ", " +
                                    col(DecisionField::Rotation) + ", a.rotation_applied, " +
                                    col(DecisionField::Rating) + ", " + col(DecisionField::ColorLabel) +
                                    " FROM assets a JOIN session_assets s ON s.asset_id = a.id "
                                    "WHERE s.session_id = ? AND EXISTS (SELECT 1 FROM asset_files f "
                                    "WHERE f.asset_id = a.id AND f.file_role != 'video') "
                                    "ORDER BY a.created_at, a.id";
    CV_ASSIGN(auto stmt, conn.prepare(kSql));
    stmt.bind(1, session_id);
    return collect_rows(stmt, [](Statement& s) -> Result<StoredDecision> {
        auto row = s.row();
        StoredDecision d;
        // The column numbers follow the order in which kSql is put together, so a column added
        // there shifts the reads here.
        d.asset_id = row.text(0);
        d.decision = row.text(1);
        d.rotation_intent = row.u32(2);
        d.rotation_applied = row.u32(3);
        d.rating = row.i64(4);
        d.color_label = row.text(5);
        CV_TRY(row.status());
        return d;
    });
}

// Counts undone changes too, so a field stays listed after its change was taken back.
Result<std::vector<DecisionField>> DecisionHistoryRepository::changed_fields(Connection& conn,
                                                                             const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT DISTINCT field FROM decision_history WHERE asset_id = ?"));
    stmt.bind(1, asset_id);
    CV_ASSIGN(const auto words, collect_texts(stmt));
    std::vector<DecisionField> out;
    for (const auto& word : words)
        if (const auto field = decision_field_from_word(word)) out.push_back(*field);
    return out;
}

Result<std::vector<std::string>> DecisionHistoryRepository::marks_unread_among(
    Connection& conn, const std::vector<std::string>& asset_ids) {
    std::vector<std::string> out;
    CV_ASSIGN(auto any, conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM asset_marks_unread)"));
    CV_ASSIGN(const bool stepped, any->step());
    // With no marks stored at all, the answer is empty without a query per chunk, however long the
    // id list is.
    if (!stepped || any->row().i64(0) == 0) return out;
    // Limits the parameters of one statement, of which SQLite allows only so many. 1200 ids are
    // asked for in chunks of 500, 500 and 200.
    constexpr size_t kChunk = 500;
    for (size_t start = 0; start < asset_ids.size(); start += kChunk) {
        const size_t end = std::min(asset_ids.size(), start + kChunk);
        CV_ASSIGN(auto stmt, conn.prepare("SELECT asset_id FROM asset_marks_unread WHERE asset_id IN (" +
                                          placeholders(end - start) + ")"));
        for (size_t i = start; i < end; ++i)
            stmt.bind(static_cast<int>(i - start + 1), asset_ids[i]);
        CV_ASSIGN(auto found, collect_texts(stmt));
        for (auto& id : found)
            out.push_back(std::move(id));
    }
    return out;
}

// An id without a mark deletes nothing and is not an error, so callers need not check first.
Status DecisionHistoryRepository::marks_read(Connection& conn, const std::vector<std::string>& asset_ids) {
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM asset_marks_unread WHERE asset_id = ?"));
    for (const auto& id : asset_ids) {
        CV_TRY(stmt.reset());
        stmt.bind(1, id);
        CV_TRY(stmt.run());
    }
    return ok();
}

// For each field of one photo, the batch behind its newest live change. The inner query repeats
// the photo, field and undone conditions, so an undone change cannot hide an older live one. A
// field whose changes are all undone gives no pair.
Result<std::vector<std::pair<DecisionField, std::string>>> DecisionHistoryRepository::newest_live_batches(
    Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT field, batch_id FROM decision_history h WHERE asset_id = ?1 "
                                      "AND undone = 0 AND id = (SELECT MAX(id) FROM decision_history "
                                      "WHERE asset_id = ?1 AND field = h.field AND undone = 0)"));
    stmt.bind(1, asset_id);
    std::vector<std::pair<DecisionField, std::string>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        const auto field = decision_field_from_word(row.text(0));
        auto batch = row.text(1);
        CV_TRY(row.status());
        if (field) out.emplace_back(*field, std::move(batch));
    }
}

// Only sets the flag on the batch's history rows; putting the earlier values back into assets is a
// separate write.
Status DecisionHistoryRepository::mark_undone(Connection& conn, const std::string& batch_id) {
    CV_ASSIGN(auto mark, conn.prepare("UPDATE decision_history SET undone = 1 WHERE batch_id = ?"));
    mark.bind(1, batch_id);
    return mark.run();
}

}  // namespace corvane::core::db
