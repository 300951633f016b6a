#include "corvane/core/db/migrations.hpp"

#include <array>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// Handed to the log calls of run_migrations_up_to as their target, so the progress and failure of
// a migration can be found under one name.
constexpr std::string_view kTarget = "corvane_core::db::migrations";

// Runs on every call, even with nothing to migrate: WAL mode stays with the database file, but the
// other three settings belong to the connection and start at their defaults on each new one.
// Without foreign_keys = ON SQLite would ignore the ON DELETE CASCADE and SET NULL clauses below.
// busy_timeout lets a statement wait up to 5000 ms for another connection's lock before it fails.
// SQLite does not switch the journal mode or foreign keys inside an open transaction, so this
// stays out of the scripts, which run in one.
constexpr std::string_view kPrelude =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

// Executed on every call, hence IF NOT EXISTS. The primary key on version means a version can be
// recorded once: a second insert fails, and with it the transaction that tried it.
constexpr std::string_view kSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " applied_at INTEGER NOT NULL)";

// IF NOT EXISTS skips a table that is already there without comparing its columns, so a changed
// column needs a new script, not an edit here. Deleting an asset takes its files and collection
// links with it, and file_path is UNIQUE, so one path cannot belong to two file rows.
// idx_assets_cursor ends in id so that photos with the same created_at still have one fixed order,
// which paging from a last seen (created_at, id) pair needs.
constexpr std::string_view k001 = R"SQL(
CREATE TABLE IF NOT EXISTS assets (
    id TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    imported_at INTEGER NOT NULL,
    rating INTEGER NOT NULL DEFAULT 0,
    selection_state TEXT NOT NULL DEFAULT 'unreviewed',
    color_label TEXT NOT NULL DEFAULT 'none',
    aspect_ratio REAL NOT NULL DEFAULT 1.5,
    status TEXT NOT NULL DEFAULT 'available'
);
CREATE TABLE IF NOT EXISTS asset_files (
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    file_role TEXT NOT NULL,
    file_path TEXT NOT NULL UNIQUE,
    file_size INTEGER NOT NULL,
    file_hash TEXT,
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    orientation INTEGER NOT NULL DEFAULT 1,
    modified_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS collections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS collection_assets (
    collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (collection_id, asset_id)
);
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL,
    status TEXT NOT NULL,
    total_items INTEGER NOT NULL DEFAULT 0,
    processed_items INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_assets_grid ON assets(selection_state, rating, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_assets_cursor ON assets(created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_asset_files_asset_id ON asset_files(asset_id);
CREATE INDEX IF NOT EXISTS idx_asset_files_hash ON asset_files(file_hash);
CREATE INDEX IF NOT EXISTS idx_jobs_status_created ON jobs(status, created_at ASC);
)SQL";

// asset_id is the primary key, so an asset has at most one metadata row. The camera columns may be
// NULL, which keeps a fact that was not found apart from a zero or an empty text.
constexpr std::string_view k002 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_metadata (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    camera_make TEXT,
    camera_model TEXT,
    lens TEXT,
    iso INTEGER,
    shutter_speed TEXT,
    aperture TEXT,
    focal_length TEXT,
    capture_date INTEGER
);
CREATE INDEX IF NOT EXISTS idx_assets_color_label ON assets(color_label, created_at DESC, id DESC);
)SQL";

// Items go when their operation is deleted, but asset_id and file_id carry no REFERENCES, so the
// record of what happened to a file outlives the asset row. idx_file_op_items_op leads with
// operation_id, so it serves both all items of one operation and those of it in a given state.
constexpr std::string_view k003 = R"SQL(
CREATE TABLE IF NOT EXISTS file_operations (
    id TEXT PRIMARY KEY,
    operation_type TEXT NOT NULL,
    status TEXT NOT NULL,
    source_dir TEXT,
    destination_dir TEXT,
    total_assets INTEGER NOT NULL DEFAULT 0,
    processed_assets INTEGER NOT NULL DEFAULT 0,
    total_files INTEGER NOT NULL DEFAULT 0,
    processed_files INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    processed_bytes INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS file_operation_items (
    id TEXT PRIMARY KEY,
    operation_id TEXT NOT NULL REFERENCES file_operations(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL,
    file_id TEXT,
    file_role TEXT NOT NULL,
    source_path TEXT NOT NULL,
    destination_path TEXT,
    source_size INTEGER NOT NULL,
    source_hash TEXT,
    destination_size INTEGER,
    destination_hash TEXT,
    state TEXT NOT NULL,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_operations_status ON file_operations(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_file_op_items_op ON file_operation_items(operation_id, state);
CREATE INDEX IF NOT EXISTS idx_file_op_items_asset ON file_operation_items(asset_id);
)SQL";

// The analysis table holds one row per asset, asset_faces one row per face. Because the counts and
// scores default to 0, a 0 by itself does not show that a photo was examined; status, which starts
// at 'not_analyzed', has to be read with it.
constexpr std::string_view k004 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_ai_analysis (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    model_version TEXT NOT NULL,
    analysis_version INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'not_analyzed',
    person_count INTEGER NOT NULL DEFAULT 0,
    face_count INTEGER NOT NULL DEFAULT 0,
    has_closed_eyes INTEGER NOT NULL DEFAULT 0,
    sharpness_score REAL NOT NULL DEFAULT 0.0,
    quality_score REAL NOT NULL DEFAULT 0.0,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS asset_faces (
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    x REAL NOT NULL,
    y REAL NOT NULL,
    width REAL NOT NULL,
    height REAL NOT NULL,
    confidence REAL NOT NULL,
    left_eye_state TEXT NOT NULL DEFAULT 'unknown',
    right_eye_state TEXT NOT NULL DEFAULT 'unknown',
    eye_confidence REAL NOT NULL DEFAULT 0.0
);
CREATE INDEX IF NOT EXISTS idx_ai_analysis_status ON asset_ai_analysis(status);
CREATE INDEX IF NOT EXISTS idx_ai_analysis_person ON asset_ai_analysis(person_count);
CREATE INDEX IF NOT EXISTS idx_ai_analysis_sharpness ON asset_ai_analysis(sharpness_score);
CREATE INDEX IF NOT EXISTS idx_ai_analysis_closed_eyes ON asset_ai_analysis(has_closed_eyes);
CREATE INDEX IF NOT EXISTS idx_asset_faces_asset ON asset_faces(asset_id);
)SQL";

// The paired primary key keeps an asset from being linked twice to one session while letting it
// belong to several. Deleting a session removes its links and leaves the assets in place.
constexpr std::string_view k005 = R"SQL(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    destination_dir TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_assets (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, asset_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_assets_session ON session_assets(session_id);
)SQL";

// Deleting an asset removes its member row, and a group that had it as top pick stays with NULL
// there. photo_count is a plain stored number that no trigger here adjusts, so it holds what its
// writer last put in. session_id has no REFERENCES, so deleting a session does not reach its
// groups.
constexpr std::string_view k006 = R"SQL(
CREATE TABLE IF NOT EXISTS burst_groups (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    created_at INTEGER NOT NULL,
    top_pick_asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
    photo_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS burst_group_members (
    burst_group_id TEXT NOT NULL REFERENCES burst_groups(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    score REAL NOT NULL DEFAULT 0.0,
    is_top_pick INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (burst_group_id, asset_id)
);
CREATE INDEX IF NOT EXISTS idx_burst_members_asset ON burst_group_members(asset_id);
CREATE INDEX IF NOT EXISTS idx_burst_groups_session ON burst_groups(session_id);
)SQL";

// Version 29 drops this index again. The entry still has to stay, since the list must number its
// versions without a gap and older catalogues have it recorded.
constexpr std::string_view k007 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_asset_files_size ON asset_files(file_size);
)SQL";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this twice fails with a duplicate column;
// the version record is what prevents that. A NOT NULL column added to a table needs a non-NULL
// default, which here gives the sessions already stored 0.
constexpr std::string_view k008 = R"SQL(
ALTER TABLE sessions ADD COLUMN orientation_applied INTEGER NOT NULL DEFAULT 0;
)SQL";

// Operations stored before this version get NULL, as the new column has no default. The index has
// to follow the ALTER in the script because it names the column just added.
constexpr std::string_view k009 = R"SQL(
ALTER TABLE file_operations ADD COLUMN session_id TEXT;
CREATE INDEX IF NOT EXISTS idx_file_operations_session ON file_operations(session_id);
)SQL";

// AUTOINCREMENT never hands out the id of a deleted row again, so a higher id was inserted later,
// and idx_decision_history_session can return a session's changes in the order they were made. The
// old and new values are kept as text whatever the field is, so one table serves them all. undone
// marks a row rather than removing it. The history has no foreign keys and so survives the
// deletion of its asset or session.
constexpr std::string_view k010 = R"SQL(
ALTER TABLE assets ADD COLUMN rotation_intent INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN rotation_applied INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS decision_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    asset_id TEXT NOT NULL,
    field TEXT NOT NULL,
    before_value TEXT NOT NULL,
    after_value TEXT NOT NULL,
    undone INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_decision_history_session ON decision_history(session_id, id);
)SQL";

// Both columns may be NULL, which is what operations from before this version hold.
constexpr std::string_view k011 = R"SQL(
ALTER TABLE file_operations ADD COLUMN run_id TEXT;
ALTER TABLE file_operations ADD COLUMN section TEXT;
CREATE INDEX IF NOT EXISTS idx_file_operations_run ON file_operations(run_id);
)SQL";

// No default, so NULL (no suggestion stored) stays distinct from a stored 0. Version 27 relies on
// this column to pick the rows it resets.
constexpr std::string_view k012 = R"SQL(
ALTER TABLE asset_ai_analysis ADD COLUMN suggested_rotation INTEGER;
)SQL";

// The id is the key, but path is UNIQUE too, so the same path text cannot be added as a second
// root.
constexpr std::string_view k013 = R"SQL(
CREATE TABLE IF NOT EXISTS library_roots (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    added_at INTEGER NOT NULL
);
)SQL";

// Sessions that existed before become 'import' through the default. The index leads with
// destination_dir, so it finds the sessions of a folder with or without a kind.
constexpr std::string_view k014 = R"SQL(
ALTER TABLE sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'import';
CREATE INDEX IF NOT EXISTS idx_sessions_destination ON sessions(destination_dir, kind);
)SQL";

// The key takes all three columns, so one asset of an operation can be listed under several
// sessions: (op, a, s1) and (op, a, s2) are both accepted, a repeat of either is not. Without
// foreign keys these rows remain when the operation, asset or session is deleted.
constexpr std::string_view k015 = R"SQL(
CREATE TABLE IF NOT EXISTS operation_memberships (
    operation_id TEXT NOT NULL,
    asset_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    PRIMARY KEY (operation_id, asset_id, session_id)
);
)SQL";

// probed_at is required while the three facts may be NULL, so a row can record that a video was
// probed even if nothing was learned from it, which differs from having no row.
constexpr std::string_view k016 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_video (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    probed_at INTEGER NOT NULL,
    duration_ms INTEGER,
    frame_rate REAL,
    codec TEXT
);
)SQL";

// A person belongs to one session and is deleted with it, but the faces belong to the asset: they
// stay, with person_id set to NULL. An exclusion names a face and a person and goes when either
// goes. face_scans is separate from face_prints so that a photo scanned without finding a face
// still has a row, with face_count 0.
constexpr std::string_view k017 = R"SQL(
CREATE TABLE IF NOT EXISTS persons (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    label TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS face_scans (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    analyzer_version INTEGER NOT NULL,
    status TEXT NOT NULL,
    face_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    scanned_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS face_prints (
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    x REAL NOT NULL,
    y REAL NOT NULL,
    width REAL NOT NULL,
    height REAL NOT NULL,
    size_px REAL NOT NULL,
    image_aspect REAL NOT NULL,
    confidence REAL NOT NULL,
    quality REAL,
    embedding BLOB,
    person_id TEXT REFERENCES persons(id) ON DELETE SET NULL,
    manual INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS face_exclusions (
    face_id TEXT NOT NULL REFERENCES face_prints(id) ON DELETE CASCADE,
    person_id TEXT NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    PRIMARY KEY (face_id, person_id)
);
CREATE INDEX IF NOT EXISTS idx_persons_session ON persons(session_id);
CREATE INDEX IF NOT EXISTS idx_face_prints_asset ON face_prints(asset_id);
CREATE INDEX IF NOT EXISTS idx_face_prints_person ON face_prints(person_id);
)SQL";

// Analyses already stored start with labels_version 0, the value version 27 sets again on the rows
// it wants redone. A label occurs once per asset, with one confidence.
constexpr std::string_view k018 = R"SQL(
ALTER TABLE asset_ai_analysis ADD COLUMN labels_version INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS asset_scene_labels (
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    confidence REAL NOT NULL,
    PRIMARY KEY (asset_id, label)
);
)SQL";

// Face rows already stored get NULL here, so readers have to accept a face without it.
constexpr std::string_view k019 = R"SQL(
ALTER TABLE face_prints ADD COLUMN context BLOB;
)SQL";

// NULL for photos analysed earlier. Version 24 builds on this column: a new analysis row whose
// photo_text is NULL does not mark its photo for indexing, an update of the column does.
constexpr std::string_view k020 = R"SQL(
ALTER TABLE asset_ai_analysis ADD COLUMN photo_text TEXT;
)SQL";

// With asset_id as primary key an asset holds one embedding, so vectors of two models cannot be
// stored side by side for it. model_id tells which model the vector came from, and dim its length,
// since a BLOB carries only a byte count.
constexpr std::string_view k021 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_embeddings (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    tags_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_asset_embeddings_model ON asset_embeddings(model_id);
)SQL";

// The primary key serves the tags of one photo; idx_asset_tags_tag serves the other direction, the
// photos of one tag with the highest score first.
constexpr std::string_view k022 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_tags (
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL,
    score REAL NOT NULL,
    taxonomy_version INTEGER NOT NULL,
    PRIMARY KEY (asset_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_asset_tags_tag ON asset_tags(tag_id, score DESC);
)SQL";

// An FTS5 table is addressed by integer rowid while asset ids are text, so asset_search_keys pairs
// the two. A virtual table cannot have foreign keys, so the trigger stands in: deleting an asset
// whose key is 7 cascades to key row 7, which then deletes asset_search row 7. The prefix option
// keeps extra indexes for searches on the first 2, 3 or 4 characters. Trigger bodies contain
// semicolons, so a script must not be split at them.
constexpr std::string_view k023 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_search_keys (
    id INTEGER PRIMARY KEY,
    asset_id TEXT NOT NULL UNIQUE REFERENCES assets(id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS asset_search USING fts5(
    name, tags, people, text,
    tokenize = "unicode61 remove_diacritics 2",
    prefix = '2 3 4'
);
CREATE TRIGGER IF NOT EXISTS asset_search_keys_ad AFTER DELETE ON asset_search_keys BEGIN
    DELETE FROM asset_search WHERE rowid = old.id;
END;
)SQL";

// asset_search_dirty is a set of photos to index again: OR IGNORE makes marking one twice
// harmless, and the first INSERT queues the whole existing catalogue. A file update marks both
// assets, since a file moved from A to B changes what either is found by. Faces without a person
// are skipped on insert and delete because they add no name, and renaming a person marks every
// photo with that person's face. Deleting an asset also deletes its files, which marks its id, so
// the table has no foreign key and may name an asset already gone.
constexpr std::string_view k024 = R"SQL(
CREATE TABLE IF NOT EXISTS asset_search_dirty (
    asset_id TEXT PRIMARY KEY
);
INSERT OR IGNORE INTO asset_search_dirty (asset_id) SELECT id FROM assets;
CREATE TRIGGER IF NOT EXISTS search_dirty_file_ins AFTER INSERT ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_file_upd AFTER UPDATE OF file_path, asset_id, file_role ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_file_del AFTER DELETE ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_meta_ins AFTER INSERT ON asset_metadata BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_meta_upd AFTER UPDATE ON asset_metadata BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_text_ins AFTER INSERT ON asset_ai_analysis
WHEN new.photo_text IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_text_upd AFTER UPDATE OF photo_text ON asset_ai_analysis BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_tag_ins AFTER INSERT ON asset_tags BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_tag_del AFTER DELETE ON asset_tags BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_face_ins AFTER INSERT ON face_prints
WHEN new.person_id IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_face_upd AFTER UPDATE OF person_id ON face_prints BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_face_del AFTER DELETE ON face_prints
WHEN old.person_id IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END;
CREATE TRIGGER IF NOT EXISTS search_dirty_person_upd AFTER UPDATE OF label ON persons BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id)
        SELECT asset_id FROM face_prints WHERE person_id = new.id;
END;
)SQL";

// Deleting a run removes its per-photo results, while session_id is plain text in both tables and
// blocks or follows no deletion. The key (run_id, asset_id) keeps results of several runs over the
// same photo apart. The two written columns may be NULL, so a result can exist without a rating or
// label having been written for it.
constexpr std::string_view k025 = R"SQL(
CREATE TABLE IF NOT EXISTS auto_cull_runs (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    algorithm_version INTEGER NOT NULL,
    settings_json TEXT NOT NULL,
    batch_id TEXT,
    undone INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS asset_auto_cull (
    run_id TEXT NOT NULL REFERENCES auto_cull_runs(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    category TEXT NOT NULL,
    reasons TEXT NOT NULL,
    score REAL NOT NULL,
    written_rating INTEGER,
    written_color TEXT,
    PRIMARY KEY (run_id, asset_id)
);
CREATE INDEX IF NOT EXISTS idx_auto_cull_runs_session ON auto_cull_runs(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_auto_cull_runs_batch ON auto_cull_runs(batch_id);
CREATE INDEX IF NOT EXISTS idx_asset_auto_cull_category ON asset_auto_cull(run_id, category);
)SQL";

// The default labels the faces already stored as 'sface_v1', and it also applies to later inserts
// that leave model_tag out, so a writer using another model has to name it.
constexpr std::string_view k026 = R"SQL(
ALTER TABLE face_prints ADD COLUMN model_tag TEXT NOT NULL DEFAULT 'sface_v1';
CREATE INDEX IF NOT EXISTS idx_face_prints_model ON face_prints(model_tag);
)SQL";

// Changes data, not schema, and so takes effect once, on the rows present when it runs. Of three
// photos with suggested_rotation NULL, 0 and 90, the last alone goes back to labels_version 0; its
// old suggestion stays until something overwrites it.
constexpr std::string_view k027 = R"SQL(
UPDATE asset_ai_analysis SET labels_version = 0
WHERE suggested_rotation IS NOT NULL AND suggested_rotation != 0;
)SQL";

// The newest embedding's time tells a cached matrix it is stale, so saving reads it on every write.
constexpr std::string_view k028 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_asset_embeddings_created ON asset_embeddings(created_at);
)SQL";

// No query looks files up by size, and only files already hashed by their hash: the two indexes
// only cost every new photo two more b-tree writes while its folder is first listed.
constexpr std::string_view k029 = R"SQL(
DROP INDEX IF EXISTS idx_asset_files_size;
DROP INDEX IF EXISTS idx_asset_files_hash;
CREATE INDEX IF NOT EXISTS idx_asset_files_hash ON asset_files(file_hash) WHERE file_hash IS NOT NULL;
)SQL";

// The folder a finish's move had to make (its "Rejected" or "Photos"), so that an undo which
// leaves it empty removes it again, and leaves alone one the photographer made.
constexpr std::string_view k030 = R"SQL(
ALTER TABLE file_operations ADD COLUMN created_dir TEXT;
)SQL";

// The face a person is shown by once the photographer has named or kept it in a merge, so that
// faces joining it later do not change its picture; none falls back to its largest face.
constexpr std::string_view k031 = R"SQL(
ALTER TABLE persons ADD COLUMN cover_face_id TEXT REFERENCES face_prints(id) ON DELETE SET NULL;
)SQL";

// What the undo of a turn needs to give back the exact bytes the turn changed (the value text it
// replaced, a declaration it added, the file's hash before): JSON, none for other items and for
// turns journalled before it existed.
constexpr std::string_view k032 = R"SQL(
ALTER TABLE file_operation_items ADD COLUMN undo_record TEXT;
)SQL";

// A number that grows with every change to what a folder's listing shows of its photos (their
// files, camera facts and video lengths), so that a listing kept from before can tell it still
// holds. Columns no listing shows (hashes, pixel sizes, exposure) leave it as it is, so that an
// analysis writing them does not make every folder be read again.
constexpr std::string_view k033 = R"SQL(
CREATE TABLE IF NOT EXISTS listing_stamp (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);
INSERT OR IGNORE INTO listing_stamp (id, value) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS listing_stamp_file_added AFTER INSERT ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_file_gone AFTER DELETE ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_file_changed
AFTER UPDATE OF asset_id, file_role, file_path, file_size, orientation, modified_at ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_camera_added AFTER INSERT ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_camera_gone AFTER DELETE ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_camera_changed
AFTER UPDATE OF asset_id, camera_make, camera_model, lens, capture_date ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_video_added AFTER INSERT ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_video_gone AFTER DELETE ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS listing_stamp_video_changed AFTER UPDATE OF asset_id, duration_ms ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END;
)SQL";

// An undo that has begun is "undoing", no longer "running" like a file being written: the undo of
// a turn marked its item "running" before, and a turn's own writer never does, so those items are
// exactly the undos a crash cut off.
constexpr std::string_view k034 = R"SQL(
UPDATE file_operation_items SET state = 'undoing'
WHERE state = 'running'
  AND operation_id IN (SELECT id FROM file_operations WHERE operation_type = 'orientation');
)SQL";

// A turn's item says what it holds in columns of its own: the orientations before and after the
// turn and what the turn did to a sidecar were kept in the file columns (source_size,
// destination_size, source_hash). Moved, so that an older catalogue keeps every undo it had; a file
// the turn could not plan had 0 and nothing written, and gets none.
constexpr std::string_view k035 = R"SQL(
ALTER TABLE file_operation_items ADD COLUMN orientation_before INTEGER;
ALTER TABLE file_operation_items ADD COLUMN orientation_after INTEGER;
ALTER TABLE file_operation_items ADD COLUMN sidecar_change TEXT;
UPDATE file_operation_items
SET orientation_before = NULLIF(source_size, 0),
    orientation_after = destination_size,
    sidecar_change = CASE WHEN file_role = 'sidecar' THEN source_hash END,
    source_hash = CASE WHEN file_role = 'sidecar' THEN NULL ELSE source_hash END,
    source_size = 0,
    destination_size = NULL
WHERE operation_id IN (SELECT id FROM file_operations WHERE operation_type = 'orientation');
)SQL";

// The picture print of each analysed photo: NULL until the analysis makes it (photos analysed before
// are analysed again for it), an empty value for a picture too small to print.
constexpr std::string_view k036 = R"SQL(
ALTER TABLE asset_ai_analysis ADD COLUMN picture_print BLOB;
)SQL";

// The word index folds the Cyrillic letters Latin capitals share in shape into those Latin letters
// (`words::fold`): every photo is indexed again, which the first words search does before it answers,
// so that a stored photo is found by the new rule.
constexpr std::string_view k037 = R"SQL(
INSERT OR IGNORE INTO asset_search_dirty (asset_id) SELECT id FROM assets;
)SQL";

// The stars and label an editor left in a photo's sidecar or JPEG packet are its first decisions;
// the photos catalogued before they were read, and never decided since, wait in asset_marks_unread
// for their folder's next listing to read them, once. A photo's history is looked up by the photo.
constexpr std::string_view k038 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_decision_history_asset ON decision_history(asset_id, field, id);
CREATE TABLE IF NOT EXISTS asset_marks_unread (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE
) WITHOUT ROWID;
INSERT OR IGNORE INTO asset_marks_unread (asset_id)
SELECT a.id FROM assets a
WHERE EXISTS (SELECT 1 FROM asset_files f WHERE f.asset_id = a.id AND (f.file_role = 'sidecar'
              OR lower(f.file_path) LIKE '%.jpg' OR lower(f.file_path) LIKE '%.jpeg'))
  AND NOT EXISTS (SELECT 1 FROM decision_history h WHERE h.asset_id = a.id
                  AND h.field IN ('rating', 'decision', 'color_label'));
)SQL";

// New scripts go at the end with the next number. Editing the SQL of an entry has no effect on a
// catalogue that has the version recorded, and would leave it different from a newly made one.
// std::to_array takes the length from the list, so a new entry needs no count changed, and
// run_migrations picks up its version through back().
constexpr auto kMigrations = std::to_array<Migration>({
    {1, "initial_schema", k001},
    {2, "exif_and_culling", k002},
    {3, "durable_file_operations", k003},
    {4, "ai_analysis", k004},
    {5, "sessions_and_workspace", k005},
    {6, "burst_grouping", k006},
    {7, "index_asset_files_size", k007},
    {8, "session_orientation_applied", k008},
    {9, "file_operations_session_id", k009},
    {10, "decisions_and_rotation_intent", k010},
    {11, "finish_runs", k011},
    {12, "suggested_rotation", k012},
    {13, "library_roots", k013},
    {14, "session_kind", k014},
    {15, "operation_memberships", k015},
    {16, "asset_video", k016},
    {17, "face_grouping", k017},
    {18, "scene_labels", k018},
    {19, "face_context", k019},
    {20, "photo_text", k020},
    {21, "asset_embeddings", k021},
    {22, "photo_tags", k022},
    {23, "search_index", k023},
    {24, "search_index_upkeep", k024},
    {25, "auto_cull", k025},
    {26, "face_model_tag", k026},
    {27, "recheck_suggested_turns", k027},
    {28, "embeddings_by_time", k028},
    {29, "lighter_file_indexes", k029},
    {30, "operation_created_dir", k030},
    {31, "person_cover_face", k031},
    {32, "turn_undo_record", k032},
    {33, "listing_stamp", k033},
    {34, "undoing_items", k034},
    {35, "turn_item_columns", k035},
    {36, "picture_print", k036},
    {37, "look_alike_fold", k037},
    {38, "editor_marks", k038},
});

// The versions run 1, 2, 3, ... in order: run_migrations_up_to stops by version, and a catalogue's
// recorded versions are read against this list.
static_assert([] {
    // Compares each position with its version at compile time: index 0 must hold 1 and index 37
    // must hold 38. A gap, a repeat or two swapped entries stops the build instead of skipping or
    // misordering scripts in a user's catalogue.
    for (size_t i = 0; i < kMigrations.size(); ++i)
        if (kMigrations[i].version != static_cast<int>(i) + 1) return false;
    return true;
}());

// EXISTS always yields one row, holding 0 or 1, so an absent version is a 0 and not an empty
// result. If a failed check wrongly returns false for a version already applied, apply still
// cannot record it twice, because the primary key refuses the second row.
bool is_recorded(Connection& conn, int version) {
    // A failing check counts as "not applied": the migration's own statements then tell what is wrong.
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?)");
    if (!stmt) return false;
    stmt->bind(1, version);
    auto stepped = stmt->step();
    // Two different cases: the step itself failed, or it succeeded without giving a row. The first
    // test must come first, as the value may be read only when there is one.
    if (!stepped || !*stepped) return false;
    auto row = stmt->row();
    const auto exists = row.i64(0);
    // The row's status is asked after the column has been read, so a failed read counts as not
    // recorded instead of passing its value off as an answer.
    return row.status().ok() && exists != 0;
}

// SQLite can roll back schema changes, so putting the script and its record in one transaction
// means a crash between them leaves neither. Recorded apart, a crash after an ADD COLUMN script
// would make the next start run it again and fail on the duplicate column. The lambda names Status
// as its return type because an error inside it is returned from the lambda, to transaction, and
// not straight from apply.
Status apply(Connection& conn, const Migration& migration) {
    return transaction(conn, [&]() -> Status {
        CV_TRY(conn.exec(migration.sql));
        CV_ASSIGN(auto insert,
                  conn.prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)"));
        // Parameters count from 1 and follow the column list of the INSERT. For version 8 this
        // stores 8, "session_orientation_applied" and the present time in milliseconds;
        // is_recorded looks at the version alone, the other two are information.
        insert.bind(1, migration.version).bind(2, migration.name).bind(3, now_ms());
        // The outcome of the insert is the outcome of the transaction: if the row cannot be
        // written, the script's changes must not stay either.
        return insert.run();
    });
}

}  // namespace

// The span looks into the constant array, which lives as long as the program, so callers may keep
// it and nothing is copied.
std::span<const Migration> all_migrations() {
    return kMigrations;
}

// The limit is read from the last entry, which is the highest version because the list is checked
// to be ascending.
Status run_migrations(Connection& conn) {
    return run_migrations_up_to(conn, kMigrations.back().version);
}

Status run_migrations_up_to(Connection& conn, int last_version) {
    CV_TRY(conn.exec(kPrelude));
    // Has to precede the loop: in a new database both the query of is_recorded and the INSERT of
    // apply need this table to exist.
    CV_TRY(conn.exec(kSchemaMigrations));
    for (const auto& migration : kMigrations) {
        // Ending the loop here, rather than passing over the entry, is right because versions only
        // rise from this point.
        if (migration.version > last_version) break;
        // Looks up every version by itself instead of comparing with the highest one recorded, so
        // a catalogue holding 1, 2 and 4 would still get 3.
        if (is_recorded(conn, migration.version)) continue;
        // Logged before the work starts, so that if the process dies within a long script the log
        // names the version it was on.
        log::info(kTarget, "Applying database migration",
                  {{"version", migration.version}, {"name", migration.name}});
        // A failure ends the whole run, since later scripts may need what this one should have
        // made. If 17 fails, 1 to 16 stay applied and recorded, and the next call begins with 17
        // again.
        if (auto applied = apply(conn, migration); !applied) {
            log::error(kTarget, "Database migration failed",
                       {{"version", migration.version},
                        {"name", migration.name},
                        {"error", applied.error().text()},
                        {"details", applied.error().details.value_or("")}});
            return applied;
        }
        log::info(kTarget, "Migration successfully applied", {{"version", migration.version}});
    }
    // Also the result when every wanted version was already recorded, so calling this at each
    // start is an ordinary use.
    return ok();
}

}  // namespace corvane::core::db
