index idx_ai_analysis_closed_eyes ON asset_ai_analysis
CREATE INDEX idx_ai_analysis_closed_eyes ON asset_ai_analysis(has_closed_eyes)

index idx_ai_analysis_person ON asset_ai_analysis
CREATE INDEX idx_ai_analysis_person ON asset_ai_analysis(person_count)

index idx_ai_analysis_sharpness ON asset_ai_analysis
CREATE INDEX idx_ai_analysis_sharpness ON asset_ai_analysis(sharpness_score)

index idx_ai_analysis_status ON asset_ai_analysis
CREATE INDEX idx_ai_analysis_status ON asset_ai_analysis(status)

index idx_asset_auto_cull_category ON asset_auto_cull
CREATE INDEX idx_asset_auto_cull_category ON asset_auto_cull(run_id, category)

index idx_asset_embeddings_created ON asset_embeddings
CREATE INDEX idx_asset_embeddings_created ON asset_embeddings(created_at)

index idx_asset_embeddings_model ON asset_embeddings
CREATE INDEX idx_asset_embeddings_model ON asset_embeddings(model_id)

index idx_asset_faces_asset ON asset_faces
CREATE INDEX idx_asset_faces_asset ON asset_faces(asset_id)

index idx_asset_files_asset_id ON asset_files
CREATE INDEX idx_asset_files_asset_id ON asset_files(asset_id)

index idx_asset_files_hash ON asset_files
CREATE INDEX idx_asset_files_hash ON asset_files(file_hash) WHERE file_hash IS NOT NULL

index idx_asset_tags_tag ON asset_tags
CREATE INDEX idx_asset_tags_tag ON asset_tags(tag_id, score DESC)

index idx_assets_color_label ON assets
CREATE INDEX idx_assets_color_label ON assets(color_label, created_at DESC, id DESC)

index idx_assets_cursor ON assets
CREATE INDEX idx_assets_cursor ON assets(created_at DESC, id DESC)

index idx_assets_grid ON assets
CREATE INDEX idx_assets_grid ON assets(selection_state, rating, created_at DESC)

index idx_auto_cull_runs_batch ON auto_cull_runs
CREATE INDEX idx_auto_cull_runs_batch ON auto_cull_runs(batch_id)

index idx_auto_cull_runs_session ON auto_cull_runs
CREATE INDEX idx_auto_cull_runs_session ON auto_cull_runs(session_id, created_at DESC)

index idx_burst_groups_session ON burst_groups
CREATE INDEX idx_burst_groups_session ON burst_groups(session_id)

index idx_burst_members_asset ON burst_group_members
CREATE INDEX idx_burst_members_asset ON burst_group_members(asset_id)

index idx_decision_history_asset ON decision_history
CREATE INDEX idx_decision_history_asset ON decision_history(asset_id, field, id)

index idx_decision_history_session ON decision_history
CREATE INDEX idx_decision_history_session ON decision_history(session_id, id)

index idx_face_prints_asset ON face_prints
CREATE INDEX idx_face_prints_asset ON face_prints(asset_id)

index idx_face_prints_model ON face_prints
CREATE INDEX idx_face_prints_model ON face_prints(model_tag)

index idx_face_prints_person ON face_prints
CREATE INDEX idx_face_prints_person ON face_prints(person_id)

index idx_file_op_items_asset ON file_operation_items
CREATE INDEX idx_file_op_items_asset ON file_operation_items(asset_id)

index idx_file_op_items_op ON file_operation_items
CREATE INDEX idx_file_op_items_op ON file_operation_items(operation_id, state)

index idx_file_operations_run ON file_operations
CREATE INDEX idx_file_operations_run ON file_operations(run_id)

index idx_file_operations_session ON file_operations
CREATE INDEX idx_file_operations_session ON file_operations(session_id)

index idx_file_operations_status ON file_operations
CREATE INDEX idx_file_operations_status ON file_operations(status, created_at DESC)

index idx_jobs_status_created ON jobs
CREATE INDEX idx_jobs_status_created ON jobs(status, created_at ASC)

index idx_persons_session ON persons
CREATE INDEX idx_persons_session ON persons(session_id)

index idx_session_assets_session ON session_assets
CREATE INDEX idx_session_assets_session ON session_assets(session_id)

index idx_sessions_destination ON sessions
CREATE INDEX idx_sessions_destination ON sessions(destination_dir, kind)

index idx_sessions_status ON sessions
CREATE INDEX idx_sessions_status ON sessions(status, created_at DESC)

table asset_ai_analysis ON asset_ai_analysis
CREATE TABLE asset_ai_analysis (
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
, suggested_rotation INTEGER, labels_version INTEGER NOT NULL DEFAULT 0, photo_text TEXT, picture_print BLOB)

table asset_auto_cull ON asset_auto_cull
CREATE TABLE asset_auto_cull (
    run_id TEXT NOT NULL REFERENCES auto_cull_runs(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    category TEXT NOT NULL,
    reasons TEXT NOT NULL,
    score REAL NOT NULL,
    written_rating INTEGER,
    written_color TEXT,
    PRIMARY KEY (run_id, asset_id)
)

table asset_embeddings ON asset_embeddings
CREATE TABLE asset_embeddings (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    tags_version INTEGER NOT NULL DEFAULT 0
)

table asset_faces ON asset_faces
CREATE TABLE asset_faces (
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
)

table asset_files ON asset_files
CREATE TABLE asset_files (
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
)

table asset_marks_unread ON asset_marks_unread
CREATE TABLE asset_marks_unread (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE
) WITHOUT ROWID

table asset_metadata ON asset_metadata
CREATE TABLE asset_metadata (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    camera_make TEXT,
    camera_model TEXT,
    lens TEXT,
    iso INTEGER,
    shutter_speed TEXT,
    aperture TEXT,
    focal_length TEXT,
    capture_date INTEGER
)

table asset_scene_labels ON asset_scene_labels
CREATE TABLE asset_scene_labels (
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    confidence REAL NOT NULL,
    PRIMARY KEY (asset_id, label)
)

table asset_search ON asset_search
CREATE VIRTUAL TABLE asset_search USING fts5(
    name, tags, people, text,
    tokenize = "unicode61 remove_diacritics 2",
    prefix = '2 3 4'
)

table asset_search_config ON asset_search_config
CREATE TABLE 'asset_search_config'(k PRIMARY KEY, v) WITHOUT ROWID

table asset_search_content ON asset_search_content
CREATE TABLE 'asset_search_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3)

table asset_search_data ON asset_search_data
CREATE TABLE 'asset_search_data'(id INTEGER PRIMARY KEY, block BLOB)

table asset_search_dirty ON asset_search_dirty
CREATE TABLE asset_search_dirty (
    asset_id TEXT PRIMARY KEY
)

table asset_search_docsize ON asset_search_docsize
CREATE TABLE 'asset_search_docsize'(id INTEGER PRIMARY KEY, sz BLOB)

table asset_search_idx ON asset_search_idx
CREATE TABLE 'asset_search_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID

table asset_search_keys ON asset_search_keys
CREATE TABLE asset_search_keys (
    id INTEGER PRIMARY KEY,
    asset_id TEXT NOT NULL UNIQUE REFERENCES assets(id) ON DELETE CASCADE
)

table asset_tags ON asset_tags
CREATE TABLE asset_tags (
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL,
    score REAL NOT NULL,
    taxonomy_version INTEGER NOT NULL,
    PRIMARY KEY (asset_id, tag_id)
)

table asset_video ON asset_video
CREATE TABLE asset_video (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    probed_at INTEGER NOT NULL,
    duration_ms INTEGER,
    frame_rate REAL,
    codec TEXT
)

table assets ON assets
CREATE TABLE assets (
    id TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    imported_at INTEGER NOT NULL,
    rating INTEGER NOT NULL DEFAULT 0,
    selection_state TEXT NOT NULL DEFAULT 'unreviewed',
    color_label TEXT NOT NULL DEFAULT 'none',
    aspect_ratio REAL NOT NULL DEFAULT 1.5,
    status TEXT NOT NULL DEFAULT 'available'
, rotation_intent INTEGER NOT NULL DEFAULT 0, rotation_applied INTEGER NOT NULL DEFAULT 0)

table auto_cull_runs ON auto_cull_runs
CREATE TABLE auto_cull_runs (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    algorithm_version INTEGER NOT NULL,
    settings_json TEXT NOT NULL,
    batch_id TEXT,
    undone INTEGER NOT NULL DEFAULT 0
)

table burst_group_members ON burst_group_members
CREATE TABLE burst_group_members (
    burst_group_id TEXT NOT NULL REFERENCES burst_groups(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    score REAL NOT NULL DEFAULT 0.0,
    is_top_pick INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (burst_group_id, asset_id)
)

table burst_groups ON burst_groups
CREATE TABLE burst_groups (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    created_at INTEGER NOT NULL,
    top_pick_asset_id TEXT REFERENCES assets(id) ON DELETE SET NULL,
    photo_count INTEGER NOT NULL DEFAULT 0
)

table collection_assets ON collection_assets
CREATE TABLE collection_assets (
    collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (collection_id, asset_id)
)

table collections ON collections
CREATE TABLE collections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
)

table decision_history ON decision_history
CREATE TABLE decision_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    asset_id TEXT NOT NULL,
    field TEXT NOT NULL,
    before_value TEXT NOT NULL,
    after_value TEXT NOT NULL,
    undone INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
)

table face_exclusions ON face_exclusions
CREATE TABLE face_exclusions (
    face_id TEXT NOT NULL REFERENCES face_prints(id) ON DELETE CASCADE,
    person_id TEXT NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    PRIMARY KEY (face_id, person_id)
)

table face_prints ON face_prints
CREATE TABLE face_prints (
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
, context BLOB, model_tag TEXT NOT NULL DEFAULT 'sface_v1')

table face_scans ON face_scans
CREATE TABLE face_scans (
    asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    analyzer_version INTEGER NOT NULL,
    status TEXT NOT NULL,
    face_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    scanned_at INTEGER NOT NULL
)

table file_operation_items ON file_operation_items
CREATE TABLE file_operation_items (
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
, undo_record TEXT, orientation_before INTEGER, orientation_after INTEGER, sidecar_change TEXT)

table file_operations ON file_operations
CREATE TABLE file_operations (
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
, session_id TEXT, run_id TEXT, section TEXT, created_dir TEXT)

table jobs ON jobs
CREATE TABLE jobs (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL,
    status TEXT NOT NULL,
    total_items INTEGER NOT NULL DEFAULT 0,
    processed_items INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER
)

table library_roots ON library_roots
CREATE TABLE library_roots (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    added_at INTEGER NOT NULL
)

table listing_stamp ON listing_stamp
CREATE TABLE listing_stamp (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
)

table operation_memberships ON operation_memberships
CREATE TABLE operation_memberships (
    operation_id TEXT NOT NULL,
    asset_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    PRIMARY KEY (operation_id, asset_id, session_id)
)

table persons ON persons
CREATE TABLE persons (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    label TEXT,
    created_at INTEGER NOT NULL
, cover_face_id TEXT REFERENCES face_prints(id) ON DELETE SET NULL)

table schema_migrations ON schema_migrations
CREATE TABLE schema_migrations ( version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)

table session_assets ON session_assets
CREATE TABLE session_assets (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, asset_id)
)

table sessions ON sessions
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    destination_dir TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
, orientation_applied INTEGER NOT NULL DEFAULT 0, kind TEXT NOT NULL DEFAULT 'import')

trigger asset_search_keys_ad ON asset_search_keys
CREATE TRIGGER asset_search_keys_ad AFTER DELETE ON asset_search_keys BEGIN
    DELETE FROM asset_search WHERE rowid = old.id;
END

trigger listing_stamp_camera_added ON asset_metadata
CREATE TRIGGER listing_stamp_camera_added AFTER INSERT ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_camera_changed ON asset_metadata
CREATE TRIGGER listing_stamp_camera_changed
AFTER UPDATE OF asset_id, camera_make, camera_model, lens, capture_date ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_camera_gone ON asset_metadata
CREATE TRIGGER listing_stamp_camera_gone AFTER DELETE ON asset_metadata
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_file_added ON asset_files
CREATE TRIGGER listing_stamp_file_added AFTER INSERT ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_file_changed ON asset_files
CREATE TRIGGER listing_stamp_file_changed
AFTER UPDATE OF asset_id, file_role, file_path, file_size, orientation, modified_at ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_file_gone ON asset_files
CREATE TRIGGER listing_stamp_file_gone AFTER DELETE ON asset_files
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_video_added ON asset_video
CREATE TRIGGER listing_stamp_video_added AFTER INSERT ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_video_changed ON asset_video
CREATE TRIGGER listing_stamp_video_changed AFTER UPDATE OF asset_id, duration_ms ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger listing_stamp_video_gone ON asset_video
CREATE TRIGGER listing_stamp_video_gone AFTER DELETE ON asset_video
BEGIN UPDATE listing_stamp SET value = value + 1 WHERE id = 1; END

trigger search_dirty_face_del ON face_prints
CREATE TRIGGER search_dirty_face_del AFTER DELETE ON face_prints
WHEN old.person_id IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END

trigger search_dirty_face_ins ON face_prints
CREATE TRIGGER search_dirty_face_ins AFTER INSERT ON face_prints
WHEN new.person_id IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_face_upd ON face_prints
CREATE TRIGGER search_dirty_face_upd AFTER UPDATE OF person_id ON face_prints BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_file_del ON asset_files
CREATE TRIGGER search_dirty_file_del AFTER DELETE ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END

trigger search_dirty_file_ins ON asset_files
CREATE TRIGGER search_dirty_file_ins AFTER INSERT ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_file_upd ON asset_files
CREATE TRIGGER search_dirty_file_upd AFTER UPDATE OF file_path, asset_id, file_role ON asset_files BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END

trigger search_dirty_meta_ins ON asset_metadata
CREATE TRIGGER search_dirty_meta_ins AFTER INSERT ON asset_metadata BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_meta_upd ON asset_metadata
CREATE TRIGGER search_dirty_meta_upd AFTER UPDATE ON asset_metadata BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_person_upd ON persons
CREATE TRIGGER search_dirty_person_upd AFTER UPDATE OF label ON persons BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id)
        SELECT asset_id FROM face_prints WHERE person_id = new.id;
END

trigger search_dirty_tag_del ON asset_tags
CREATE TRIGGER search_dirty_tag_del AFTER DELETE ON asset_tags BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (old.asset_id);
END

trigger search_dirty_tag_ins ON asset_tags
CREATE TRIGGER search_dirty_tag_ins AFTER INSERT ON asset_tags BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_text_ins ON asset_ai_analysis
CREATE TRIGGER search_dirty_text_ins AFTER INSERT ON asset_ai_analysis
WHEN new.photo_text IS NOT NULL BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

trigger search_dirty_text_upd ON asset_ai_analysis
CREATE TRIGGER search_dirty_text_upd AFTER UPDATE OF photo_text ON asset_ai_analysis BEGIN
    INSERT OR IGNORE INTO asset_search_dirty (asset_id) VALUES (new.asset_id);
END

