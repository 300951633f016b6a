// The backend's records as the page reads them (result fields are snake_case).

export type VolumeInfo = { name: string; mount_point: string; external: boolean; total_bytes: number; available_bytes: number };
export type LibraryRoot = { id: string; path: string; name: string; added_at: number };
export type RootView = { root: LibraryRoot; available: boolean; has_subfolders: boolean; volume: VolumeInfo | null };
export type Crumb = { name: string; path: string };
export type FolderEntry = { name: string; path: string; has_subfolders: boolean };
/** Why a folder typed into the page's folder chooser cannot be added as a library root. */
export type FolderRefusal = "missing" | "not_folder" | "unreadable" | "system";
/** A folder of the disk as the page's folder chooser shows it: its subfolders, or why it cannot be added. */
export type BrowsedFolder = { path: string; parent: string | null; folders: FolderEntry[]; refusal: FolderRefusal | null };
export type FileEntry = {
  asset_id: string;
  kind: "photo" | "video";
  name: string;
  path: string;
  formats: string[];
  size_bytes: number;
  modified_at: number;
  capture_time: number | null;
  camera: string | null;
  lens: string | null;
  duration_ms: number | null;
  has_raw: boolean;
  is_pair: boolean;
  preview_version: number;
};
export type FolderListing = {
  root_id: string;
  path: string;
  crumbs: Crumb[];
  folders: FolderEntry[];
  files: FileEntry[];
  volume: VolumeInfo | null;
};
export type DetailFile = { name: string; role: string; size_bytes: number };
export type AssetDetails = {
  asset_id: string;
  kind: "photo" | "video";
  name: string;
  folder: string;
  files: DetailFile[];
  width?: number | null;
  height?: number | null;
  /** The EXIF orientation of the file the size is read from; width and height are as stored. */
  orientation?: number | null;
  camera?: string | null;
  lens?: string | null;
  iso?: number | null;
  aperture?: string | null;
  shutter_speed?: string | null;
  focal_length?: string | null;
  capture_time?: number | null;
  modified_at: number;
  duration_ms?: number | null;
  frame_rate?: number | null;
  codec?: string | null;
  /**
   * Where the stars, colour label and pick came from ("files": read from the photo's files, set in
   * another program); none for a value never changed.
   */
  rating_source?: "files" | "corvane" | "auto_cull" | null;
  label_source?: "files" | "corvane" | "auto_cull" | null;
  decision_source?: "files" | "corvane" | "auto_cull" | null;
};
export type FaceBox = {
  id: string;
  asset_id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  image_aspect?: number | null;
  person_id?: string | null;
};
/** One person of a shoot as `persons_list` gives it, with the face shown as its avatar. */
export type PersonSummary = { id: string; label: string | null; photo_count: number; cover: FaceBox };
export type FaceScanStatus = { photos: number; scanned: number };
export type FaceScanProgress = { session_id: string; scanned: number; total: number; grouped: boolean; done: boolean };

export type Decision = "kept" | "rejected" | "unreviewed";
export type ColorLabel = "none" | "red" | "yellow" | "green" | "blue" | "purple";

/** The review data of one photo of a shoot, as `review_items` lists it. */
export type ReviewItem = {
  asset_id: string;
  filename: string;
  capture_time?: number | null;
  decision: Decision;
  rating: number;
  color_label: ColorLabel;
  rotation_intent: number;
  rotation_applied: number;
  preview_version?: number;
  has_raw?: boolean;
  is_pair?: boolean;
  missing?: boolean;
  camera?: string | null;
  lens?: string | null;
  exposure?: string | null;
  rotation_block?: string | null;
  hints?: {
    analyzed?: boolean;
    unreadable?: boolean;
    blur?: "likely" | "possible" | null;
    eyes_closed?: boolean;
    face_count?: number;
    suggested_rotation?: number | null;
    stack?: { group_id?: string; size: number; is_best: boolean } | null;
    /** Scene labels of the platform's classifier, where one runs. */
    labels?: string[];
    /** The text read in the photo. */
    text?: string | null;
    /** Taxonomy tag ids. */
    tags?: string[];
    /** The last automatic cull's word on the photo. */
    cull?: { category: string; reasons?: unknown[]; score?: number; protected?: boolean } | null;
  };
};

/** A folder's culling scope: the shoot that holds its decisions. */
export type ScopeInfo = { session_id: string; kind: "import" | "folder"; folder: string | null };
/** What a decision command wrote: the batch (none when nothing differed), the photos written, refused turns. */
export type DecisionChange = { batch_id: string | null; changed: string[]; blocked: [string, string][] };
export type UndoneBatch = { batch_id: string; asset_ids: string[] };

/** What a library operation did: its journal entry (empty when nothing was journaled) and the counts. */
export type LibraryOpResult = {
  operation_id: string;
  done: number;
  failed: number;
  errors: string[];
  path: string | null;
  cancelled: boolean;
};
export type LibraryUndo = { operation_id: string; reverted: number; failed: number; errors: string[] };
export type TransferProgress = { files_done: number; files_total: number; bytes_done: number; bytes_total: number };
/** One step of a shoot's analysis, as "review:analysis_progress" brings it; the last one has no photo. */
export type AnalysisProgress = {
  job_id: string;
  total: number;
  processed: number;
  current_asset_id: string | null;
  current_filename: string | null;
  status: "not_analyzed" | "queued" | "analyzing" | "completed" | "failed" | "cancelled";
  error_message: string | null;
};

/** A shoot's counts as the finish summary shows them. */
export type SessionStats = {
  session_id: string;
  session_name: string;
  session_dir: string;
  imported_photos: number;
  corrected_orientations: number;
  renamed_files: number;
  moved_to_bad: number;
  no_problem_photos_found: boolean;
};

export type FolderAccessItem = {
  id: string;
  name: string;
  description: string;
  path: string;
  accessible: boolean;
  denied: boolean;
};
export type PermissionsSummary = { all_granted: boolean; any_denied: boolean; items: FolderAccessItem[] };

/** A newer version on offer; the update check answers null when there is none. */
export type UpdateInfo = { version: string; current_version: string; notes: string | null };

export type PackState = "checking" | "downloading" | "unpacking" | "verifying" | "preparing" | "ready" | "not_installed" | "unsupported";
/** The search model pack's state, with the members only some states carry. */
export type PackStatus =
  | { state: "unsupported"; macos: string }
  | { state: "downloading"; file: string; done: number; total: number }
  | { state: "ready"; modelId: string }
  | { state: "not_installed"; noKey?: boolean }
  | { state: "checking" | "unpacking" | "verifying" | "preparing" };

/** A photo the word search found, with the fields the words matched in. */
export type WordHit = { assetId: string; score: number; fields: string[] };
/** A hit of the meaning search: the word and meaning ranks fused, and whether the meaning alone found it. */
export type MeaningHit = WordHit & { byMeaning: boolean };
export type WordsAnswer = { seq: number; hits: WordHit[] };
/** How much of the scope has an embedding beside the hits; null when a newer search came first or no model runs. */
export type MeaningAnswer = { seq: number; hits: MeaningHit[]; embedded: number; total: number };

export type BundledTaxonomyTag = { id: string; uk: string[]; en: string[]; shown: boolean };
export type BundledTaxonomy = { version: number; groups: { id: string; uk: string; en: string; tags: BundledTaxonomyTag[] }[] };

export type Strictness = "strict" | "fewer" | "standard" | "more";
export type CullCategory = "highlight" | "selected" | "blurry" | "eyes_closed" | "duplicate";
export type CullMark = { rating: number; color: ColorLabel };
export type CullSettings = { strictness: Strictness; mapping: Record<CullCategory, CullMark>; keep_own: boolean };
export type CullSummary = { counts: Record<string, number>; protected: number; changed: number };
export type CullReason = { kind: string; sharper_than_pct?: number; size?: number; best?: string };
export type CullHint = { category: string; reasons: CullReason[]; score?: number; protected: boolean };
/** The last automatic cull of a shoot: its settings and time (null before the first) and its word per photo. */
export type CullState = { settings: CullSettings | null; ran_at: number | null; photos: Record<string, CullHint> };

export type FinishSection = "rotate" | "reject" | "restore" | "rename" | "marks";
export type PlannedPhoto = { asset_id: string; filename: string };
export type FinishPlan = {
  /** `reason`: why the photo cannot be turned, known before the run (which records it failed so). */
  rotate: (PlannedPhoto & { clockwise: number; reason: string | null })[];
  reject: PlannedPhoto[];
  restore: PlannedPhoto[];
  rename: { asset_id: string; from: string; to: string }[];
  missing: PlannedPhoto[];
  /** Photos due for a turn that the finish will not turn, each with why (a file another photo of the shoot shares). */
  rotate_refused: (PlannedPhoto & { message: string })[];
  /** Stars and labels for editors: photos whose files would be written, refused (a form the writer does not understand, with why), skipped (no file editors read them from: `kind` "png", "heic", "video" or "other"), and how many say them already. */
  marks: PlannedPhoto[];
  marks_refused: (PlannedPhoto & { message: string })[];
  marks_skipped: (PlannedPhoto & { kind: string })[];
  marks_unchanged: number;
  unreviewed: number;
  last_run: FinishResult | null;
};
/** Why one photo of a section failed, in the journal's words. */
export type SectionFailure = { filename: string; message: string };
/** A section's photos: done, failed (each with its reason in `failures`), and not reached (never touched: stopped before them, or cut off by a crash). */
export type SectionResult = { section: FinishSection; operation_id: string | null; done: number; failed: number; failures?: SectionFailure[]; not_reached: number; skipped: number };
/** What the undo of one section took back (files), and the reasons for the files it could not. */
export type SectionUndo = { section: FinishSection; reverted: number; failed: number; errors?: string[] };
export type FinishResult = { run_id: string; sections: SectionResult[]; cancelled: boolean };
export type FinishProgress = { section: FinishSection; done: number; total: number; current: string };
export type RenameConfig = { template: { type: "SessionNumber" | "DateNumber" }; session_name: string; start_number: number };
export type FinishOptions = { rotate: boolean; move_rejected: boolean; rename: RenameConfig | null; editor_marks?: boolean };
