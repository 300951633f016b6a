// The page-side objects through which every screen talks to the backend.
import { argsOf, callCommand, invoke } from "./client";
import { COMMAND_INDEX, type CommandName } from "./commandIndex";
import { transport } from "./transport";
import type { AssetDetails, FaceBox, FileEntry, FolderEntry, FolderListing, RootView } from "./types";

/** An operation that sends `cmd` with its index keys, the operation's parameters in key order. */
function command<R = unknown>(cmd: CommandName) {
  const keys = COMMAND_INDEX[cmd].keys;
  return (...values: unknown[]): Promise<R> => callCommand<R>(cmd, argsOf(keys, values));
}

/** The same over the shell's own invoke, for the few commands whose rejections the callers read raw. */
function direct<R = unknown>(cmd: CommandName) {
  const keys = COMMAND_INDEX[cmd].keys;
  return (...values: unknown[]): Promise<R> => invoke<R>(cmd, argsOf(keys, values));
}

function subscribe<P>(event: string) {
  return (cb: (payload: P) => void): Promise<() => void> => transport().listen(event, (p) => cb(p as P));
}

export const reviewApi = {
  reviewItems: command("review_items") as (sessionId: string) => Promise<unknown>,
  analyze: command("review_analyze") as (sessionId: string) => Promise<unknown>,
  readText: command("review_read_text") as (sessionId: string) => Promise<unknown>,
  cancelAnalysis: command("review_cancel_analysis") as () => Promise<void>,
  setDecision: command("review_set_decision") as (sessionId: string, assetIds: string[], decision: string) => Promise<unknown>,
  rotate: command("review_rotate") as (sessionId: string, assetIds: string[], clockwise: number) => Promise<unknown>,
  setRating: command("review_set_rating") as (sessionId: string, assetIds: string[], rating: number) => Promise<unknown>,
  setColor: command("review_set_color") as (sessionId: string, assetIds: string[], color: string) => Promise<unknown>,
  undoDecision: command("review_undo_decision") as (sessionId: string) => Promise<unknown>,
  autoCullPreview: command("auto_cull_preview") as (sessionId: string, settings: unknown) => Promise<unknown>,
  autoCullRun: command("auto_cull_run") as (sessionId: string, settings: unknown) => Promise<unknown>,
  autoCullState: command("auto_cull_state") as (sessionId: string) => Promise<unknown>,
  finishPlan: command("finish_plan") as (sessionId: string, rename: unknown) => Promise<unknown>,
  finishRun: command("finish_run") as (sessionId: string, options: unknown) => Promise<unknown>,
  finishCancel: command("finish_cancel") as () => Promise<void>,
  finishUndo: command("finish_undo") as (sessionId: string, runId: string, section: string | null) => Promise<unknown>,
  onAnalysisProgress: subscribe<{ processed: number; total: number }>("review:analysis_progress"),
  onFinishProgress: subscribe<{ section: string; done: number; total: number; current: string }>("finish:progress"),
};

export const libraryApi = {
  roots: command<RootView[]>("library_roots") as () => Promise<RootView[]>,
  addRoot: command("library_add_root") as (path: string) => Promise<RootView>,
  removeRoot: command("library_remove_root") as (id: string) => Promise<unknown>,
  listFolder: command("library_list_folder") as (path: string) => Promise<FolderListing>,
  listSubfolders: command("library_list_subfolders") as (path: string) => Promise<FolderEntry[]>,
  assetDetails: command("library_asset_details") as (assetId: string) => Promise<AssetDetails>,
  createFolder: command("library_create_folder") as (parent: string, name: string) => Promise<unknown>,
  renameFolder: command("library_rename_folder") as (path: string, newName: string) => Promise<unknown>,
  move: command("library_move") as (assetIds: string[], target: string) => Promise<unknown>,
  moveFolder: command("library_move_folder") as (path: string, target: string, clash?: "merge" | "keep_both") => Promise<unknown>,
  copy: command("library_copy") as (assetIds: string[], target: string) => Promise<unknown>,
  trash: command("library_trash") as (assetIds: string[]) => Promise<unknown>,
  undoOperation: command("library_undo_operation") as (operationId: string) => Promise<unknown>,
  cancelTransfer: command("library_cancel") as () => Promise<void>,
  reveal: command("library_reveal") as (path: string) => Promise<void>,
  openDefault: command("library_open_default") as (path: string) => Promise<void>,
  scope: command("library_scope") as (path: string, create: boolean) => Promise<unknown>,
  entries: command("library_entries") as (assetIds: string[]) => Promise<FileEntry[]>,
  onTransferProgress: subscribe<{ files_done: number; files_total: number; bytes_done: number; bytes_total: number }>(
    "library:progress",
  ),
};

export const facesApi = {
  status: command("faces_status") as (sessionId: string) => Promise<unknown>,
  scan: command("faces_scan") as (sessionId: string) => Promise<unknown>,
  cancel: command("faces_cancel") as () => Promise<void>,
  persons: command("persons_list") as (sessionId: string) => Promise<unknown>,
  assetsWith: command("persons_assets") as (personIds: string[]) => Promise<unknown>,
  facesOf: command("faces_of_asset") as (assetId: string) => Promise<FaceBox[]>,
  removeFace: command("person_remove_face") as (faceId: string) => Promise<unknown>,
  merge: command("persons_merge") as (keepId: string, otherId: string) => Promise<unknown>,
  rename: command("person_rename") as (personId: string, label: string) => Promise<unknown>,
  clear: command("faces_clear") as (sessionId: string) => Promise<unknown>,
  onProgress: subscribe<{ session_id: string; done: boolean; scanned: number; total: number; grouped: boolean }>(
    "faces:progress",
  ),
};

export const searchApi = {
  words: command("search_words") as (seq: number, scope: { kind: "folder"; path: string }, text: string) => Promise<unknown>,
  meaning: command("search_meaning") as (seq: number, scope: { kind: "folder"; path: string }, text: string) => Promise<unknown>,
  warmup: command("search_warmup") as () => Promise<unknown>,
  taxonomy: command("ai_taxonomy") as () => Promise<unknown>,
};

export const modelPackApi = {
  status: command("model_pack_status") as () => Promise<unknown>,
  onProgress: subscribe<{ state: string }>("model_pack:progress"),
};

export const updatesApi = {
  check: command("update_check") as () => Promise<unknown>,
  install: command("update_install") as () => Promise<unknown>,
};

export const permissionsApi = {
  check: command("check_folder_permissions") as () => Promise<unknown>,
  request: command("request_folder_permissions") as () => Promise<unknown>,
  openSettings: command("open_system_privacy_settings") as () => Promise<unknown>,
};

const logFrontendError = command("diagnostics_log_frontend_error");
export const diagnosticsApi = {
  /** Fire and forget: a report that cannot be delivered is dropped without a trace. */
  logFrontendError: (kind: string, message: string, stack: string | null, context: string | null): void => {
    try {
      logFrontendError(kind, message, stack ?? null, context ?? null).catch(() => undefined);
    } catch {
      // No host at all: nothing to report to.
    }
  },
};

export const dialogApi = {
  pickFolder: command("pick_folder") as (prompt?: string) => Promise<string | null>,
};

const sessionStats = direct("session_get_stats");
export const systemApi = {
  checkPathExists: direct("check_path_exists") as (path: string) => Promise<boolean>,
  getDefaultDestination: direct("get_default_destination") as () => Promise<string | null>,
  openFolder: direct("open_folder") as (path: string) => Promise<void>,
  getSessionStats: (sessionId: string | null | undefined) => sessionStats(sessionId ? sessionId : null),
};

export const menuApi = {
  textUndo: command("menu_text_undo") as () => Promise<void>,
  onMenuUndo: subscribe<null>("menu:undo"),
};

export const API_OBJECTS = {
  reviewApi,
  libraryApi,
  facesApi,
  searchApi,
  modelPackApi,
  updatesApi,
  permissionsApi,
  diagnosticsApi,
  dialogApi,
  systemApi,
  menuApi,
};
