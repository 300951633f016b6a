// The backend's records as the page reads them (result fields are snake_case).

export type VolumeInfo = { name: string; mount_point: string; external: boolean; total_bytes: number; available_bytes: number };
export type LibraryRoot = { id: string; path: string; name: string };
export type RootView = { root: LibraryRoot; available: boolean; has_subfolders: boolean; volume: VolumeInfo | null };
export type Crumb = { name: string; path: string };
export type FolderEntry = { name: string; path: string; has_subfolders: boolean };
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
  missing?: boolean;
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
