/*
 * Sorts the photos of one session into categories and, through a mapping, turns a category into a
 * rating and colour to write. preview and run both go through plan, which loads the photos,
 * classifies them and works out marks and counts. preview returns the counts, while run also
 * writes the marks, the decision history and a record of the run. state reads back the latest run
 * with its stored results, parsing the settings from the JSON text that run saved.
 */
#include "corvane/core/auto_cull/shoot.hpp"

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/auto_cull_repository.hpp"
#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::auto_cull {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Drives both the zeroed counts in plan and the "counts" object of the summary JSON, so a category
// left out here would be missing from that JSON even when photos fall into it.
constexpr Category kCategories[] = {Category::Highlight,  Category::Selected,  Category::Blurry,
                                    Category::EyesClosed, Category::Duplicate, Category::NotSorted};

AppError settings_error(const std::string& text) {
    return AppError::make(AppErrorCode::InvalidInput, text);
}

// The rating must have parsed as an unsigned number: -1, 4.0 and 256 are refused, while 9 passes
// the range check and is cut to 5. An error from the colour parser goes back to the caller.
Result<Mark> mark_from_json(const json& value, const char* category) {
    if (!value.is_object() || !value.contains("rating") || !value.contains("color")) {
        return settings_error(std::string("the mark of ") + category + " needs \"rating\" and \"color\"");
    }
    const auto& rating = value.at("rating");
    if (!rating.is_number_unsigned() || rating.get<uint64_t>() > 255) {
        return settings_error(std::string("the rating of ") + category +
                              " must be a whole number from 0 to 255");
    }
    CV_ASSIGN(auto color, model::color_label_from_json(value.at("color")));
    // Stars go up to 5: a mapping asking for more writes the most a photo can have.
    return Mark{static_cast<uint8_t>(std::min<uint64_t>(rating.get<uint64_t>(), 5)), color};
}

// photos, results and marks are parallel: index i means the same photo in the three vectors. An
// empty mark means nothing is written for that photo, because its category has no mark or because
// it is protected.
struct Plan {
    std::vector<db::CullPhoto> photos;
    std::vector<CullResult> results;
    std::vector<std::optional<Mark>> marks;
    CullSummary summary;
};

// Tells whether a value counts as the user's own. A known last change decides alone: a rating last
// set to 0 by something other than the cull has last_by_cull false, so it is still own. Without
// one, a value that differs from the default counts as own.
bool own(const std::optional<bool>& last_by_cull, bool differs_from_default) {
    if (last_by_cull) return !*last_by_cull;
    return differs_from_default;
}

Result<Plan> plan(db::Connection& c, const std::string& session_id, const CullSettings& settings) {
    Plan p;
    CV_ASSIGN(p.photos, db::AutoCullRepository::load_photos(c, session_id));
    CV_ASSIGN(auto history, db::AutoCullRepository::last_changes(c, session_id));
    std::vector<CullInput> inputs;
    inputs.reserve(p.photos.size());
    for (const auto& photo : p.photos) {
        inputs.push_back(CullInput{photo.id, photo.created_at, photo.sequence_number, photo.faces,
                                   photo.embedding, photo.sharpness, photo.quality, photo.rejected,
                                   photo.analysis, photo.picture_print});
    }
    // classify has to return one result per input, in input order, since the loop below pairs
    // results[i] with photos[i].
    p.results = classify(inputs, settings.strictness);
    for (auto category : kCategories)
        p.summary.counts[category] = 0;
    for (size_t i = 0; i < p.results.size(); ++i) {
        const auto& photo = p.photos[i];
        ++p.summary.counts[p.results[i].category];
        auto mark = settings.mapping.mark_for(p.results[i].category);
        if (mark && settings.keep_own) {
            const auto it = history.find(photo.id);
            const db::LastChanges last = it == history.end() ? db::LastChanges{} : it->second;
            const bool own_rating = own(last.rating_by_auto_cull, photo.rating != 0);
            const bool own_color = own(last.color_by_auto_cull, photo.color != model::ColorLabel::None);
            // One own field protects the whole photo. With an own rating of 4 and a colour last
            // written by a cull, neither is touched: the mark is dropped and protected_count grows
            // by one, not two.
            if (own_rating || own_color) {
                ++p.summary.protected_count;
                mark.reset();
            }
        }
        if (mark && (photo.rating != mark->rating || photo.color != mark->color)) ++p.summary.changed;
        p.marks.push_back(mark);
    }
    return p;
}

}  // namespace

// NotSorted has no mark, so such a photo is neither written nor counted as protected. Without a
// default label, compilers can warn when a category is added and not handled here.
std::optional<Mark> CullMapping::mark_for(Category category) const {
    switch (category) {
        case Category::Highlight:
            return highlight;
        case Category::Selected:
            return selected;
        case Category::Blurry:
            return blurry;
        case Category::EyesClosed:
            return eyes_closed;
        case Category::Duplicate:
            return duplicate;
        case Category::NotSorted:
            break;
    }
    return std::nullopt;
}

// "strictness" is required, while "mapping" and "keep_own" may be left out and then keep the
// defaults of CullSettings. The first problem found ends the reading with an error, so half-filled
// settings do not come back.
Result<CullSettings> settings_from_json(const json& value) {
    if (!value.is_object()) return settings_error("the cull settings must be an object");
    if (!value.contains("strictness")) return settings_error("missing field `strictness`");
    const auto& word = value.at("strictness");
    const auto strictness = word.is_string() ? strictness_from_word(word.get<std::string>()) : std::nullopt;
    if (!strictness) {
        return settings_error("unknown variant `" +
                              (word.is_string() ? word.get<std::string>() : word.dump()) +
                              "`, expected one of `strict`, `fewer`, `standard`, `more`");
    }
    CullSettings settings;
    settings.strictness = *strictness;
    if (value.contains("mapping")) {
        const auto& m = value.at("mapping");
        if (!m.is_object()) return settings_error("the mapping must be an object");
        // A mapping that is present must name these five categories in full; a missing one is an
        // error, not a fall back to its default. The pointers aim into the local settings, which
        // the loop fills in place.
        const std::pair<const char*, Mark*> slots[] = {{"highlight", &settings.mapping.highlight},
                                                       {"selected", &settings.mapping.selected},
                                                       {"blurry", &settings.mapping.blurry},
                                                       {"eyes_closed", &settings.mapping.eyes_closed},
                                                       {"duplicate", &settings.mapping.duplicate}};
        for (const auto& [key, slot] : slots) {
            if (!m.contains(key)) return settings_error(std::string("missing field `") + key + "`");
            CV_ASSIGN(*slot, mark_from_json(m.at(key), key));
        }
    }
    if (value.contains("keep_own")) {
        if (!value.at("keep_own").is_boolean()) return settings_error("`keep_own` must be true or false");
        settings.keep_own = value.at("keep_own").get<bool>();
    }
    return settings;
}

// The field names must match those settings_from_json looks for, because state reads stored
// settings back through it.
void to_json(ordered_json& out, const CullSettings& s) {
    auto mark = [](const Mark& m) {
        ordered_json j;
        j["rating"] = m.rating;
        j["color"] = model::to_word(m.color);
        return j;
    };
    out = ordered_json::object();
    out["strictness"] = to_word(s.strictness);
    ordered_json mapping;
    mapping["highlight"] = mark(s.mapping.highlight);
    mapping["selected"] = mark(s.mapping.selected);
    mapping["blurry"] = mark(s.mapping.blurry);
    mapping["eyes_closed"] = mark(s.mapping.eyes_closed);
    mapping["duplicate"] = mark(s.mapping.duplicate);
    out["mapping"] = std::move(mapping);
    out["keep_own"] = s.keep_own;
}

std::string settings_to_json_text(const CullSettings& settings) {
    return ordered_json(settings).dump();
}

Result<CullSummary> preview(db::Database& db, const std::string& session_id, const CullSettings& settings) {
    return db.with_read([&](db::Connection& c) -> Result<CullSummary> {
        CV_ASSIGN(auto p, plan(c, session_id, settings));
        return std::move(p.summary);
    });
}

// Plans afresh instead of taking a preview's result, so the outcome follows the photos as they are
// now. Just the fields that differ become changes: going from rating 0 to 3 with the colour
// already right gives one change, "0" to "3".
Result<std::pair<CullSummary, decisions::DecisionChange>> run(db::Database& db, const std::string& session_id,
                                                              const CullSettings& settings) {
    const auto settings_json = settings_to_json_text(settings);
    return db.with_conn([&](db::Connection& c) -> Result<std::pair<CullSummary, decisions::DecisionChange>> {
        CV_ASSIGN(auto p, plan(c, session_id, settings));
        std::vector<decisions::Change> changes;
        decisions::DecisionChange change;
        for (size_t i = 0; i < p.results.size(); ++i) {
            if (!p.marks[i]) continue;
            const auto& photo = p.photos[i];
            const auto& mark = *p.marks[i];
            const size_t before = changes.size();
            if (photo.rating != mark.rating) {
                changes.push_back({photo.id, db::DecisionField::Rating, std::to_string(photo.rating),
                                   std::to_string(mark.rating)});
            }
            if (photo.color != mark.color) {
                changes.push_back({photo.id, db::DecisionField::ColorLabel,
                                   std::string(model::to_word(photo.color)),
                                   std::string(model::to_word(mark.color))});
            }
            if (changes.size() > before) change.changed.push_back(photo.id);
        }
        const auto run_id = new_uuid_v4();
        // With nothing to change, batch_id stays unset and no history is recorded, but the run and
        // its results are still stored for state to show.
        if (!changes.empty()) change.batch_id = std::string(kBatchPrefix) + run_id;
        // Marks, history, run and results share one transaction, so a failing step does not leave
        // marks written without the record of the run that made them.
        CV_TRY(db::transaction(c, [&]() -> Status {
            CV_TRY(db::DecisionHistoryRepository::write_after(c, changes));
            if (change.batch_id)
                CV_TRY(db::DecisionHistoryRepository::record(c, *change.batch_id, session_id, changes));
            db::CullRun cull_run;
            cull_run.id = run_id;
            cull_run.session_id = session_id;
            cull_run.created_at = now_ms();
            cull_run.algorithm_version = kAlgorithmVersion;
            cull_run.settings_json = settings_json;
            cull_run.batch_id = change.batch_id;
            CV_TRY(db::AutoCullRepository::insert_run(c, cull_run));
            std::vector<db::StoredCull> rows;
            for (size_t i = 0; i < p.results.size(); ++i) {
                db::StoredCull row;
                row.asset_id = p.photos[i].id;
                row.run_id = run_id;
                row.category = p.results[i].category;
                row.reasons = p.results[i].reasons;
                row.score = p.results[i].score;
                // Records the intended mark even if the photo already had it. The values stay
                // unset for a protected or unsorted photo, and state derives its protected flag
                // from that.
                if (p.marks[i]) {
                    row.written_rating = p.marks[i]->rating;
                    row.written_color = p.marks[i]->color;
                }
                rows.push_back(std::move(row));
            }
            CV_TRY(db::AutoCullRepository::save_results(c, session_id, rows));
            CV_ASSIGN(auto pruned, db::AutoCullRepository::prune_runs(c, session_id, kRunsKept));
            (void)pruned;
            return ok();
        }));
        return std::pair{std::move(p.summary), std::move(change)};
    });
}

Result<CullState> state(db::Database& db, const std::string& session_id) {
    return db.with_read([&](db::Connection& c) -> Result<CullState> {
        CullState out;
        CV_ASSIGN(auto latest, db::AutoCullRepository::latest_run(c, session_id));
        if (!latest) return out;
        CV_ASSIGN(auto results, db::AutoCullRepository::results(c, session_id));
        for (auto& [id, row] : results) {
            // A missing written_rating alone does not mean protected, since a NotSorted photo gets
            // no mark either. run sets rating and colour together, so testing the rating is
            // enough.
            out.photos[id] = CullHint{row.category, std::move(row.reasons), row.score,
                                      !row.written_rating && row.category != Category::NotSorted};
        }
        // The false makes the parser return a discarded value instead of throwing. Text that does
        // not parse, or that settings_from_json refuses, leaves the settings unset, and the hints
        // and time are still returned.
        const auto parsed = json::parse(latest->settings_json, nullptr, false);
        if (!parsed.is_discarded()) {
            if (auto s = settings_from_json(parsed)) out.settings = *s;
        }
        out.ran_at = latest->created_at;
        return out;
    });
}

void to_json(ordered_json& out, const CullSummary& summary) {
    ordered_json counts = ordered_json::object();
    for (auto category : kCategories) {
        const auto it = summary.counts.find(category);
        counts[std::string(model::to_word(category))] = it == summary.counts.end() ? 0 : it->second;
    }
    out = ordered_json::object();
    out["counts"] = std::move(counts);
    out["protected"] = summary.protected_count;
    out["changed"] = summary.changed;
}

void to_json(ordered_json& out, const CullHint& hint) {
    out = ordered_json::object();
    out["category"] = model::to_word(hint.category);
    auto reasons = reasons_to_json(hint.reasons);
    out["reasons"] = reasons ? ordered_json::parse(*reasons) : ordered_json::array();
    out["score"] = hint.score;
    out["protected"] = hint.protected_photo;
}

void to_json(ordered_json& out, const CullState& s) {
    out = ordered_json::object();
    // Before the first run, settings and ran_at are written as null and photos as {}, so the keys
    // are present either way.
    out["settings"] = s.settings ? ordered_json(*s.settings) : ordered_json(nullptr);
    out["ran_at"] = s.ran_at ? ordered_json(*s.ran_at) : ordered_json(nullptr);
    ordered_json photos = ordered_json::object();
    for (const auto& [id, hint] : s.photos)
        photos[id] = hint;
    out["photos"] = std::move(photos);
}

}  // namespace corvane::core::auto_cull
