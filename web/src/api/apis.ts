// The page-side objects through which every screen talks to the backend.
import { argsOf, callCommand, invoke } from "./client";
import { COMMAND_INDEX, type CommandName, type CommandSignatures } from "./commandIndex";
import { transport } from "./transport";
import type { AnalysisProgress, FaceScanProgress, FinishProgress, PackStatus, TransferProgress } from "./types";

// The one place the index's signatures meet the untyped transport: every operation below takes its
// parameter and answer types from the command table, with no cast of its own.

/** An operation that sends `cmd` with its index keys, the operation's parameters in key order. */
function command<C extends CommandName>(cmd: C): CommandSignatures[C] {
  const keys = COMMAND_INDEX[cmd].keys;
  const send = (...values: unknown[]) => callCommand(cmd, argsOf(keys, values));
  return send as CommandSignatures[C];
}

/** The same over the shell's own invoke, for the few commands whose rejections the callers read raw. */
function direct<C extends CommandName>(cmd: C): CommandSignatures[C] {
  const keys = COMMAND_INDEX[cmd].keys;
  const send = (...values: unknown[]) => invoke(cmd, argsOf(keys, values));
  return send as CommandSignatures[C];
}

function subscribe<P>(event: string) {
  return (cb: (payload: P) => void): Promise<() => void> => transport().listen(event, (p) => cb(p as P));
}

export const reviewApi = {
  reviewItems: command("review_items"),
  analyze: command("review_analyze"),
  readText: command("review_read_text"),
  cancelAnalysis: command("review_cancel_analysis"),
  setDecision: command("review_set_decision"),
  rotate: command("review_rotate"),
  setRating: command("review_set_rating"),
  setColor: command("review_set_color"),
  undoDecision: command("review_undo_decision"),
  autoCullPreview: command("auto_cull_preview"),
  autoCullRun: command("auto_cull_run"),
  autoCullState: command("auto_cull_state"),
  finishPlan: command("finish_plan"),
  finishRun: command("finish_run"),
  finishCancel: command("finish_cancel"),
  finishUndo: command("finish_undo"),
  onAnalysisProgress: subscribe<AnalysisProgress>("review:analysis_progress"),
  onFinishProgress: subscribe<FinishProgress>("finish:progress"),
};

export const libraryApi = {
  roots: command("library_roots"),
  addRoot: command("library_add_root"),
  removeRoot: command("library_remove_root"),
  listFolder: command("library_list_folder"),
  listSubfolders: command("library_list_subfolders"),
  assetDetails: command("library_asset_details"),
  createFolder: command("library_create_folder"),
  renameFolder: command("library_rename_folder"),
  move: command("library_move"),
  moveFolder: command("library_move_folder"),
  copy: command("library_copy"),
  trash: command("library_trash"),
  undoOperation: command("library_undo_operation"),
  cancelTransfer: command("library_cancel"),
  reveal: command("library_reveal"),
  openDefault: command("library_open_default"),
  scope: command("library_scope"),
  entries: command("library_entries"),
  onTransferProgress: subscribe<TransferProgress>("library:progress"),
};

export const facesApi = {
  status: command("faces_status"),
  scan: command("faces_scan"),
  cancel: command("faces_cancel"),
  persons: command("persons_list"),
  assetsWith: command("persons_assets"),
  facesOf: command("faces_of_asset"),
  removeFace: command("person_remove_face"),
  merge: command("persons_merge"),
  rename: command("person_rename"),
  clear: command("faces_clear"),
  onProgress: subscribe<FaceScanProgress>("faces:progress"),
};

export const searchApi = {
  words: command("search_words"),
  meaning: command("search_meaning"),
  warmup: command("search_warmup"),
  taxonomy: command("ai_taxonomy"),
};

export const modelPackApi = {
  status: command("model_pack_status"),
  onProgress: subscribe<PackStatus>("model_pack:progress"),
};

export const updatesApi = {
  check: command("update_check"),
  install: command("update_install"),
};

export const permissionsApi = {
  check: command("check_folder_permissions"),
  request: command("request_folder_permissions"),
  openSettings: command("open_system_privacy_settings"),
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
  pickFolder: command("pick_folder"),
  browseFolder: command("browse_folder"),
};

const sessionStats = direct("session_get_stats");
export const systemApi = {
  checkPathExists: direct("check_path_exists"),
  getDefaultDestination: direct("get_default_destination"),
  openFolder: direct("open_folder"),
  getSessionStats: (sessionId: string | null | undefined) => sessionStats(sessionId ? sessionId : null),
};

export const menuApi = {
  textUndo: command("menu_text_undo"),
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
