#include "corvane/core/faces.hpp"

#include <cmath>
#include <cstring>

#include "corvane/core/db/repository/face_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::faces {

float same_person_threshold(std::string_view model_tag) {
    // The platform framework's prints on macOS separate people at 0.78. Our own 128-value network on
    // Linux puts even strangers above 0.8, so its clusters join only above its own calibrated cosine
    // (the same figure as the face-print provider's threshold).
    if (model_tag == "apple_vision_v3") return 0.78F;
    if (model_tag == "dlib_face_resnet_v1") return 0.935F;
    return kBaseGroupThreshold;
}

float context_face_floor(std::string_view model_tag) {
    // Our own network puts strangers 0.75..0.96 alike (median 0.86), so 0.4 held no one apart and
    // people in the same clothes or before the same plain wall became one. Measured on 46 real faces
    // from Debian packages (38 people), each shot again with camera-like edits, grouped as a scan
    // groups them: the people that grouping leaves apart, pair by pair, average 0.77..0.924 over their
    // faces when they are two people, and 0.917..0.925 when grouping split one person. The floor
    // sits between the strangers' highest mean and the grouping's own 0.935, so that the merge only
    // joins what is almost alike enough to group; the people's pairwise precision went from 0.35 to
    // 0.97, recall from 0.998 to 0.990.
    if (model_tag == "dlib_face_resnet_v1") return 0.93F;
    return kMinContextFaceSimilarity;
}

namespace {

float area(const StoredBox& b) {
    return b.width * b.height;
}

}  // namespace

std::optional<size_t> match_stored_face(const StoredBox& n, const std::vector<StoredBox>& stored,
                                        const std::vector<bool>& taken) {
    std::optional<size_t> best;
    float best_iou = 0;
    float best_dist = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (i < taken.size() && taken[i]) continue;
        const StoredBox& s = stored[i];
        const float ow = std::max(0.0F, std::min(n.x + n.width, s.x + s.width) - std::max(n.x, s.x));
        const float oh = std::max(0.0F, std::min(n.y + n.height, s.y + s.height) - std::max(n.y, s.y));
        const float inter = ow * oh;
        const float uni = area(n) + area(s) - inter;
        const float iou = uni > 0 ? inter / uni : 0.0F;
        const float dx = (n.x + n.width / 2) - (s.x + s.width / 2);
        const float dy = (n.y + n.height / 2) - (s.y + s.height / 2);
        const float dist = std::sqrt(dx * dx + dy * dy);
        const float ratio = area(n) / std::max(area(s), 0.000001F);
        const bool qualifies = iou >= 0.4F || (dist <= 0.12F && ratio >= 0.5F && ratio <= 2.0F);
        if (!qualifies) continue;
        // Later stored faces win exact ties, so >= on the distance.
        if (!best || iou > best_iou || (iou == best_iou && dist <= best_dist)) {
            best = i;
            best_iou = iou;
            best_dist = dist;
        }
    }
    return best;
}

namespace {

struct ExistingFace {
    std::string id;
    StoredBox box;
    std::optional<std::string> kept_person;
    int64_t manual = 0;
};

Status write_scan_row(db::Connection& conn, const std::string& asset_id, const char* status, int64_t count,
                      const std::optional<std::string>& message) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare("INSERT INTO face_scans (asset_id, analyzer_version, status, face_count, "
                     "error_message, scanned_at) VALUES (?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(asset_id) DO UPDATE SET analyzer_version = excluded.analyzer_version, "
                     "status = excluded.status, face_count = excluded.face_count, "
                     "error_message = excluded.error_message, scanned_at = excluded.scanned_at"));
    stmt.bind(1, asset_id).bind(2, kFaceAnalyzerVersion).bind(3, status).bind(4, count).bind(5, message);
    stmt.bind(6, now_ms());
    return stmt.run();
}

void bind_blob_or_null(db::Statement& stmt, int index, const std::optional<std::vector<float>>& values) {
    if (!values) {
        stmt.bind_null(index);
        return;
    }
    const auto bytes = encode_embedding(*values);
    stmt.bind_blob(index, bytes.data(), bytes.size());
}

}  // namespace

Status save_face_scan(db::Connection& conn, const std::string& asset_id,
                      const std::vector<NewFacePrint>& faces) {
    return db::transaction(conn, [&]() -> Status {
        std::vector<ExistingFace> existing;
        {
            CV_ASSIGN(auto stmt,
                      conn.prepare("SELECT f.id, f.x, f.y, f.width, f.height, f.manual, f.person_id, "
                                   "p.label FROM face_prints f LEFT JOIN persons p ON p.id = f.person_id "
                                   "WHERE f.asset_id = ?"));
            stmt.bind(1, asset_id);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                ExistingFace face;
                face.id = row.text(0);
                face.box = {row.f32(1), row.f32(2), row.f32(3), row.f32(4)};
                face.manual = row.i64(5);
                auto person = row.opt_text(6);
                const bool labelled = !row.is_null(7);
                if (face.manual == 1 || labelled) face.kept_person = std::move(person);
                CV_TRY(row.status());
                existing.push_back(std::move(face));
            }
        }
        std::vector<StoredBox> boxes;
        for (const auto& f : existing)
            boxes.push_back(f.box);
        std::vector<bool> taken(existing.size(), false);

        CV_ASSIGN(
            auto insert,
            conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, "
                         "confidence, quality, embedding, context, person_id, manual, model_tag) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                         "x = excluded.x, y = excluded.y, width = excluded.width, height = excluded.height, "
                         "size_px = excluded.size_px, image_aspect = excluded.image_aspect, "
                         "confidence = excluded.confidence, quality = excluded.quality, "
                         "embedding = excluded.embedding, context = excluded.context, "
                         "model_tag = excluded.model_tag"));
        CV_ASSIGN(auto set_person,
                  conn.prepare("UPDATE face_prints SET person_id = ? WHERE id = ? AND person_id IS NOT ?"));
        for (const auto& face : faces) {
            std::string id;
            std::optional<std::string> person;
            int64_t manual = 0;
            if (auto m = match_stored_face({face.x, face.y, face.width, face.height}, boxes, taken)) {
                taken[*m] = true;
                id = existing[*m].id;
                person = existing[*m].kept_person;
                manual = existing[*m].manual;
            } else {
                id = new_uuid_v4();
            }
            CV_TRY(insert.reset());
            insert.bind(1, id).bind(2, asset_id).bind(3, static_cast<double>(face.x));
            insert.bind(4, static_cast<double>(face.y)).bind(5, static_cast<double>(face.width));
            insert.bind(6, static_cast<double>(face.height)).bind(7, static_cast<double>(face.size_px));
            insert.bind(8, static_cast<double>(face.image_aspect))
                .bind(9, static_cast<double>(face.confidence));
            if (face.quality) {
                insert.bind(10, static_cast<double>(*face.quality));
            } else {
                insert.bind_null(10);
            }
            bind_blob_or_null(insert, 11, face.embedding);
            bind_blob_or_null(insert, 12, face.context);
            insert.bind(13, person).bind(14, manual);
            insert.bind(15, face.model_tag.value_or(std::string(kDefaultModelTag)));
            CV_TRY(insert.run());
            CV_TRY(set_person.reset());
            set_person.bind(1, person).bind(2, id).bind(3, person);
            CV_TRY(set_person.run());
        }
        CV_ASSIGN(auto remove, conn.prepare("DELETE FROM face_prints WHERE id = ? AND manual = 0"));
        for (size_t i = 0; i < existing.size(); ++i) {
            if (taken[i]) continue;
            CV_TRY(remove.reset());
            remove.bind(1, existing[i].id);
            CV_TRY(remove.run());
        }
        return write_scan_row(conn, asset_id, "completed", static_cast<int64_t>(faces.size()), std::nullopt);
    });
}

Status save_face_scan_failure(db::Connection& conn, const std::string& asset_id, const std::string& message) {
    return write_scan_row(conn, asset_id, "failed", 0, message);
}

namespace {

// Photos of the session with a still file that is not missing.
constexpr const char* kScannable =
    "SELECT a.id, a.created_at FROM assets a JOIN session_assets sa ON sa.asset_id = a.id "
    "WHERE sa.session_id = ?1 AND a.status != 'missing' "
    "AND EXISTS (SELECT 1 FROM asset_files af WHERE af.asset_id = a.id AND af.file_role != 'video')";

}  // namespace

Result<std::vector<std::string>> pending_face_scan_ids(db::Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare(std::string("SELECT s.id FROM (") + kScannable +
                           ") s WHERE NOT EXISTS (SELECT 1 FROM face_scans fs WHERE fs.asset_id = s.id "
                           "AND fs.analyzer_version = ?2) ORDER BY s.created_at, s.id"));
    stmt.bind(1, session_id).bind(2, kFaceAnalyzerVersion);
    return db::collect_texts(stmt);
}

Result<FaceScanStatus> scan_status(db::Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare(std::string("SELECT COUNT(*), COALESCE(SUM(EXISTS (SELECT 1 FROM face_scans fs "
                                       "WHERE fs.asset_id = s.id AND fs.analyzer_version = ?2)), 0) "
                                       "FROM (") +
                           kScannable + ") s"));
    stmt.bind(1, session_id).bind(2, kFaceAnalyzerVersion);
    CV_ASSIGN(const bool found, stmt.step());
    FaceScanStatus status;
    if (found) {
        auto row = stmt.row();
        status.photos = row.u32(0);
        status.scanned = row.u32(1);
        CV_TRY(row.status());
    }
    return status;
}

Result<std::optional<FaceBox>> face_box(db::Connection& conn, const std::string& face_id) {
    return db::FaceRepository::face_box(conn, face_id);
}

}  // namespace corvane::core::faces
