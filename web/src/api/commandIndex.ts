// Generated from apps/desktop/commands.json by generateCommandIndex.mjs: edit the table, not this file.
// The backend's command index: every command the page may send, with the argument keys the backend reads.
// Keys marked optional may be left out (an optional choice the user has not made).
import type { AssetDetails, BrowsedFolder, BundledTaxonomy, ColorLabel, CullCategory, CullMark, CullSettings, CullState, CullSummary, Decision, DecisionChange, FaceBox, FaceScanStatus, FileEntry, FinishOptions, FinishPlan, FinishResult, FinishSection, FolderEntry, FolderListing, LibraryOpResult, LibraryRoot, LibraryUndo, MeaningAnswer, PackStatus, PermissionsSummary, PersonSummary, RenameConfig, ReviewItem, RootView, ScopeInfo, SectionUndo, SessionStats, UndoneBatch, UpdateInfo, WordsAnswer } from "./types";

export type CommandKeys = { readonly keys: readonly string[]; readonly optional?: readonly string[] };

export const COMMAND_INDEX = {
  library_roots: { keys: [] },
  library_add_root: { keys: ["path"] },
  library_remove_root: { keys: ["id"] },
  library_list_folder: { keys: ["path"] },
  library_list_subfolders: { keys: ["path"] },
  library_asset_details: { keys: ["assetId"] },
  library_scope: { keys: ["path", "create"] },
  library_entries: { keys: ["assetIds"] },
  library_reveal: { keys: ["path"] },
  library_open_default: { keys: ["path"] },
  library_create_folder: { keys: ["parent", "name"] },
  library_rename_folder: { keys: ["path", "newName"] },
  library_move: { keys: ["assetIds", "target"] },
  library_move_folder: { keys: ["path", "target", "clash"], optional: ["clash"] },
  library_copy: { keys: ["assetIds", "target"] },
  library_trash: { keys: ["assetIds"] },
  library_undo_operation: { keys: ["operationId"] },
  library_cancel: { keys: [] },
  review_items: { keys: ["sessionId"] },
  review_set_decision: { keys: ["sessionId", "assetIds", "decision"] },
  review_rotate: { keys: ["sessionId", "assetIds", "clockwise"] },
  review_set_rating: { keys: ["sessionId", "assetIds", "rating"] },
  review_set_color: { keys: ["sessionId", "assetIds", "color"] },
  review_undo_decision: { keys: ["sessionId"] },
  review_analyze: { keys: ["sessionId"] },
  review_read_text: { keys: ["sessionId"] },
  review_cancel_analysis: { keys: [] },
  auto_cull_preview: { keys: ["sessionId", "settings"] },
  auto_cull_run: { keys: ["sessionId", "settings"] },
  auto_cull_state: { keys: ["sessionId"] },
  finish_plan: { keys: ["sessionId", "rename"] },
  finish_run: { keys: ["sessionId", "options"] },
  finish_undo: { keys: ["sessionId", "runId", "section"] },
  finish_cancel: { keys: [] },
  search_words: { keys: ["seq", "scope", "text"] },
  search_meaning: { keys: ["seq", "scope", "text"] },
  search_warmup: { keys: [] },
  ai_taxonomy: { keys: [] },
  model_pack_status: { keys: [] },
  update_check: { keys: [] },
  update_install: { keys: [] },
  faces_scan: { keys: ["sessionId"] },
  faces_status: { keys: ["sessionId"] },
  faces_cancel: { keys: [] },
  faces_clear: { keys: ["sessionId"] },
  persons_list: { keys: ["sessionId"] },
  persons_assets: { keys: ["personIds"] },
  faces_of_asset: { keys: ["assetId"] },
  person_remove_face: { keys: ["faceId"] },
  persons_merge: { keys: ["keepId", "otherId"] },
  person_rename: { keys: ["personId", "label"] },
  menu_text_undo: { keys: [] },
  pick_folder: { keys: ["prompt"], optional: ["prompt"] },
  open_folder: { keys: ["path"] },
  check_path_exists: { keys: ["path"] },
  browse_folder: { keys: ["path"] },
  get_default_destination: { keys: [] },
  session_get_stats: { keys: ["sessionId"], optional: ["sessionId"] },
  check_folder_permissions: { keys: [] },
  request_folder_permissions: { keys: [] },
  open_system_privacy_settings: { keys: [] },
  diagnostics_log_frontend_error: { keys: ["kind", "message", "stack", "context"], optional: ["stack", "context"] },
} as const satisfies Record<string, CommandKeys>;

export type CommandName = keyof typeof COMMAND_INDEX;

/** Each command as the page calls it: its arguments in key order, and what it answers. */
export type CommandSignatures = {
  library_roots: () => Promise<RootView[]>;
  library_add_root: (path: string) => Promise<LibraryRoot>;
  library_remove_root: (id: string) => Promise<null>;
  library_list_folder: (path: string) => Promise<FolderListing>;
  library_list_subfolders: (path: string) => Promise<FolderEntry[]>;
  library_asset_details: (assetId: string) => Promise<AssetDetails>;
  library_scope: (path: string, create: boolean) => Promise<ScopeInfo | null>;
  library_entries: (assetIds: string[]) => Promise<FileEntry[]>;
  library_reveal: (path: string) => Promise<null>;
  library_open_default: (path: string) => Promise<null>;
  library_create_folder: (parent: string, name: string) => Promise<LibraryOpResult>;
  library_rename_folder: (path: string, newName: string) => Promise<LibraryOpResult>;
  library_move: (assetIds: string[], target: string) => Promise<LibraryOpResult>;
  library_move_folder: (path: string, target: string, clash?: "merge" | "keep_both") => Promise<LibraryOpResult>;
  library_copy: (assetIds: string[], target: string) => Promise<LibraryOpResult>;
  library_trash: (assetIds: string[]) => Promise<LibraryOpResult>;
  library_undo_operation: (operationId: string) => Promise<LibraryUndo>;
  library_cancel: () => Promise<null>;
  review_items: (sessionId: string) => Promise<ReviewItem[]>;
  review_set_decision: (sessionId: string, assetIds: string[], decision: Decision) => Promise<DecisionChange>;
  review_rotate: (sessionId: string, assetIds: string[], clockwise: number) => Promise<DecisionChange>;
  review_set_rating: (sessionId: string, assetIds: string[], rating: number) => Promise<DecisionChange>;
  review_set_color: (sessionId: string, assetIds: string[], color: ColorLabel) => Promise<DecisionChange>;
  review_undo_decision: (sessionId: string) => Promise<UndoneBatch | null>;
  review_analyze: (sessionId: string) => Promise<null>;
  review_read_text: (sessionId: string) => Promise<null>;
  review_cancel_analysis: () => Promise<null>;
  auto_cull_preview: (sessionId: string, settings: CullSettings) => Promise<CullSummary>;
  auto_cull_run: (sessionId: string, settings: CullSettings) => Promise<[CullSummary, DecisionChange]>;
  auto_cull_state: (sessionId: string) => Promise<CullState>;
  finish_plan: (sessionId: string, rename: RenameConfig | null) => Promise<FinishPlan>;
  finish_run: (sessionId: string, options: FinishOptions) => Promise<FinishResult>;
  finish_undo: (sessionId: string, runId: string, section: FinishSection | null) => Promise<SectionUndo[]>;
  finish_cancel: () => Promise<null>;
  search_words: (seq: number, scope: { kind: "folder"; path: string }, text: string) => Promise<WordsAnswer>;
  search_meaning: (seq: number, scope: { kind: "folder"; path: string }, text: string) => Promise<MeaningAnswer | null>;
  search_warmup: () => Promise<boolean>;
  ai_taxonomy: () => Promise<BundledTaxonomy>;
  model_pack_status: () => Promise<PackStatus>;
  update_check: () => Promise<UpdateInfo | null>;
  update_install: () => Promise<never>;
  faces_scan: (sessionId: string) => Promise<null>;
  faces_status: (sessionId: string) => Promise<FaceScanStatus>;
  faces_cancel: () => Promise<null>;
  faces_clear: (sessionId: string) => Promise<null>;
  persons_list: (sessionId: string) => Promise<PersonSummary[]>;
  persons_assets: (personIds: string[]) => Promise<string[]>;
  faces_of_asset: (assetId: string) => Promise<FaceBox[]>;
  person_remove_face: (faceId: string) => Promise<null>;
  persons_merge: (keepId: string, otherId: string) => Promise<null>;
  person_rename: (personId: string, label: string | null) => Promise<null>;
  menu_text_undo: () => Promise<null>;
  pick_folder: (prompt?: string) => Promise<string | null>;
  open_folder: (path: string) => Promise<null>;
  check_path_exists: (path: string) => Promise<boolean>;
  browse_folder: (path: string) => Promise<BrowsedFolder>;
  get_default_destination: () => Promise<string | null>;
  session_get_stats: (sessionId?: string | null) => Promise<SessionStats>;
  check_folder_permissions: () => Promise<PermissionsSummary>;
  request_folder_permissions: () => Promise<PermissionsSummary>;
  open_system_privacy_settings: () => Promise<null>;
  diagnostics_log_frontend_error: (kind: string, message: string, stack?: string | null, context?: string | null) => Promise<null>;
};

/** The automatic cull's default mark per category, the same the backend takes when the settings name none. */
export const DEFAULT_CULL_MAPPING = {
  highlight: { rating: 5, color: "blue" },
  selected: { rating: 3, color: "green" },
  blurry: { rating: 0, color: "red" },
  eyes_closed: { rating: 0, color: "purple" },
  duplicate: { rating: 0, color: "yellow" },
} as const satisfies Readonly<Record<CullCategory, CullMark>>;
