// The page's one undo stack, newest last: decision batches and journaled library operations side by side, so that
// Ctrl+Z takes back whatever was done last, wherever it was done. It lives as long as the page: a reload empties
// it, and the backend's newest batch of the open folder is then what Ctrl+Z takes back. The library operations
// run through here too, because their toasts, notes and undo entries belong together.
import { create } from "zustand";
import { libraryApi } from "../api/apis";
import { errorMessage, isCommandError } from "../api/client";
import type { LibraryOpResult, LibraryUndo, TransferProgress, UndoneBatch } from "../api/types";
import { useLibraryState } from "../browser/useLibraryState";
import { translate } from "../i18n/translate";
import type { Params } from "../i18n/types";
import { settingsStore } from "../prefs/settingsStore";
import { useFolderDecisions } from "./useFolderDecisions";

/** One decision batch; it names the shoot it was written to, which need not be the folder open now. */
export type DecisionEntry = { kind: "decision"; sessionId: string; batchId: string };
/** A folder path before and after an operation, followed by the open folder when it lies inside. */
export type PathChange = [string, string];
/** One journaled library operation. */
export type OperationEntry = { kind: "operation"; operationId: string; pathChange: PathChange | null };
export type StackEntry = DecisionEntry | OperationEntry;

export type TransferKind = "move" | "copy" | "folder";
export type Transfer = { kind: TransferKind; progress: TransferProgress | null };
export type FolderClash = "merge" | "keep_both";

/** What the browser lends the stack: its tree, its toasts, the folder-clash question and its held folder paths. */
export type BrowserOps = {
  refreshTree: () => void;
  /** A folder now lives at `to` instead of `from` (an operation or its undo): paths the browser holds follow it. */
  moved: (from: string, to: string) => void;
  say: (text: string, key: string, undo?: () => void) => void;
  unsay: (key: string) => void;
  askClash: (path: string, target: string) => void;
};

type UndoStack = {
  entries: StackEntry[];
  undone: ReadonlySet<string>;
  transfer: Transfer | null;
  busy: boolean;
  note: (text: string) => void;
  ops: BrowserOps;
  bind: (note: (text: string) => void, ops?: Partial<BrowserOps>) => void;
  recordDecision: (sessionId: string, batchId: string | null) => void;
  undoLast: () => Promise<void>;
  undoBatch: (sessionId: string, batchId: string) => Promise<void>;
  undoOperation: (operationId: string, pathChange: PathChange | null) => Promise<void>;
  createFolder: (parent: string, name: string) => Promise<LibraryOpResult | null>;
  renameFolder: (path: string, name: string) => Promise<LibraryOpResult | null>;
  moveFolder: (path: string, target: string, clash?: FolderClash) => Promise<LibraryOpResult | null>;
  moveAssets: (ids: string[], target: string) => Promise<LibraryOpResult | null>;
  copyAssets: (ids: string[], target: string) => Promise<LibraryOpResult | null>;
  trashAssets: (ids: string[]) => Promise<LibraryOpResult | null>;
  stopTransfer: () => void;
  clear: () => void;
};

const t = (key: string, params?: Params) => translate(settingsStore.getState().language, key, params);

/** The last part of a path, as the texts name folders. */
export const lastPart = (path: string) => {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
};

/** Where the open folder goes when `from` becomes `to`: the same place under the new path, or null when outside. */
export function followPath(open: string | null, from: string, to: string): string | null {
  if (!open) return null;
  if (open === from) return to;
  const prefix = from.endsWith("/") ? from : `${from}/`;
  return open.startsWith(prefix) ? `${to.replace(/\/$/, "")}/${open.slice(prefix.length)}` : null;
}

const noOps: BrowserOps = { refreshTree: () => undefined, moved: () => undefined, say: () => undefined, unsay: () => undefined, askClash: () => undefined };

type RunSpec = {
  send: () => Promise<unknown>;
  text: (r: LibraryOpResult) => string;
  pathChange?: (r: LibraryOpResult) => PathChange | null;
  kind?: TransferKind;
  /** Takes a rejection the operation handles itself (true), or leaves it to the note. */
  onFail?: (e: unknown) => boolean;
};

// The progress events are listened to once for the page; a payload counts only while a transfer is held.
let listening: Promise<unknown> | null = null;

export const useUndoStack = create<UndoStack>()((set, get) => {
  const failed = (e: unknown) => get().note(errorMessage(e) ?? t("library.opFailed"));
  // Operations whose undo is out: a second undo of one (its toast's Undo, then Ctrl+Z) is never sent.
  const undoing = new Set<string>();
  const takenBack = (id: string) => get().undone.has(id) || undoing.has(id);
  const firstError = (r: { errors?: string[] }) => r.errors?.[0] ?? t("library.opFailed");

  const afterUndo = (sessionId: string, batch: UndoneBatch | null) => {
    get().note(t(batch ? "review.undone" : "review.nothingToUndo"));
    const folder = useFolderDecisions.getState();
    if (folder.scope?.session_id === sessionId) void folder.reload();
  };

  const follow = (from: string, to: string) => {
    const lib = useLibraryState.getState();
    const next = followPath(lib.path, from, to);
    if (next && next !== lib.path) return lib.open(next);
    return Promise.resolve();
  };

  const settle = async () => {
    get().ops.refreshTree();
    await useLibraryState.getState().reload();
    await useFolderDecisions.getState().reload();
  };

  const listen = () => {
    listening ??= libraryApi
      .onTransferProgress((progress) => {
        const held = get().transfer;
        if (held) set({ transfer: { ...held, progress } });
      })
      .catch((e) => {
        listening = null;
        console.error("Transfer progress is not connected:", e);
      });
    return listening;
  };

  // Operations sent and not yet recorded (or refused): each is a newer gesture than anything on the stack.
  const running = new Set<Promise<unknown>>();
  const run = (spec: RunSpec): Promise<LibraryOpResult | null> => {
    const job = runOne(spec);
    running.add(job);
    const done = () => running.delete(job);
    job.then(done, done);
    return job;
  };

  const runOne = async (spec: RunSpec): Promise<LibraryOpResult | null> => {
    if (spec.kind) {
      if (get().busy) {
        get().note(t("library.transferBusy"));
        return null;
      }
      set({ busy: true, transfer: { kind: spec.kind, progress: null } });
      await listen();
    }
    try {
      let result: LibraryOpResult;
      try {
        result = (await spec.send()) as LibraryOpResult;
      } catch (e) {
        if (!spec.onFail?.(e)) failed(e);
        return null;
      }
      if (result.done === 0 && result.failed > 0) {
        get().note(firstError(result));
        return null;
      }
      if (result.cancelled && result.done === 0) {
        get().note(t("library.stoppedNothing"));
        return result;
      }
      if (!result.operation_id) return result;
      const pathChange = spec.pathChange?.(result) ?? null;
      const id = result.operation_id;
      set({ entries: [...get().entries, { kind: "operation", operationId: id, pathChange }] });
      const text = spec.text(result) + (result.cancelled ? ` · ${t("library.stopped")}` : "");
      get().ops.say(text, id, () => void get().undoOperation(id, pathChange));
      if (result.failed > 0) get().note(firstError(result));
      if (pathChange) get().ops.moved(pathChange[0], pathChange[1]);
      if (pathChange) await follow(pathChange[0], pathChange[1]);
      await settle();
      return result;
    } finally {
      if (spec.kind) set({ busy: false, transfer: null });
    }
  };

  return {
    entries: [],
    undone: new Set(),
    transfer: null,
    busy: false,
    note: () => undefined,
    ops: noOps,
    bind: (note, ops) => {
      set({ note, ops: { ...noOps, ...ops } });
      // Listening from the start, so that the first payloads of the first transfer are not missed.
      if (ops) void listen();
    },
    recordDecision: (sessionId, batchId) => {
      if (!sessionId || !batchId) return;
      set({ entries: [...get().entries, { kind: "decision", sessionId, batchId }] });
    },
    clear: () => set({ entries: [], undone: new Set(), transfer: null, busy: false }),

    undoLast: async () => {
      // An operation or a decision still out when Ctrl+Z comes is the newest gesture: wait for its entry.
      await Promise.allSettled([...running]);
      await useFolderDecisions.getState().settled();
      // Operations already taken back (or being taken back) through their toast's Undo are dropped on the way.
      let entries = get().entries;
      let last = entries[entries.length - 1];
      while (last?.kind === "operation" && takenBack(last.operationId)) {
        entries = entries.slice(0, -1);
        last = entries[entries.length - 1];
      }
      if (!last) {
        set({ entries });
        // Nothing recorded on this page: take back the open folder's newest batch. Its failure is left to the
        // page-wide logging, as a failed decision is.
        const batch = await useFolderDecisions.getState().undo();
        get().note(t(batch ? "review.undone" : "review.nothingToUndo"));
        return;
      }
      set({ entries: entries.slice(0, -1) });
      if (last.kind === "operation") {
        await get().undoOperation(last.operationId, last.pathChange);
        return;
      }
      try {
        afterUndo(last.sessionId, await useFolderDecisions.getState().undoShoot(last.sessionId));
      } catch (e) {
        failed(e);
      }
    },

    /**
     * Takes back one named batch (an automatic cull's, from its toast). The backend undoes a shoot's newest batch,
     * so this sends the undo only while that batch is still the newest of its shoot; after later changes to the
     * shoot it says what stands in the way instead of taking back one of those.
     */
    undoBatch: async (sessionId, batchId) => {
      await useFolderDecisions.getState().settled();
      const entries = get().entries;
      const at = entries.findIndex((e) => e.kind === "decision" && e.sessionId === sessionId && e.batchId === batchId);
      if (at < 0) {
        get().note(t("review.nothingToUndo"));
        return;
      }
      if (entries.slice(at + 1).some((e) => e.kind === "decision" && e.sessionId === sessionId)) {
        get().note(t("review.undoLaterFirst"));
        return;
      }
      set({ entries: entries.filter((_, i) => i !== at) });
      try {
        afterUndo(sessionId, await useFolderDecisions.getState().undoShoot(sessionId));
      } catch (e) {
        failed(e);
      }
    },

    undoOperation: async (operationId, pathChange) => {
      if (takenBack(operationId)) return;
      let answer: LibraryUndo;
      undoing.add(operationId);
      try {
        answer = (await libraryApi.undoOperation(operationId)) as LibraryUndo;
      } catch (e) {
        failed(e);
        return;
      } finally {
        undoing.delete(operationId);
      }
      set({ undone: new Set(get().undone).add(operationId) });
      get().ops.unsay(operationId);
      // A file that could not go back is named rather than hidden behind "Undone".
      get().note(answer?.failed > 0 ? firstError(answer) : t("library.opUndone"));
      if (pathChange) get().ops.moved(pathChange[1], pathChange[0]);
      if (pathChange) await follow(pathChange[1], pathChange[0]);
      await settle();
    },

    createFolder: (parent, name) =>
      run({ send: () => libraryApi.createFolder(parent, name), text: () => t("library.folderCreated", { name }) }),

    renameFolder: (path, name) =>
      run({
        send: () => libraryApi.renameFolder(path, name),
        text: () => t("library.folderRenamed", { name }),
        pathChange: (r) => (r.path ? [path, r.path] : null),
      }),

    moveFolder: (path, target, clash) =>
      run({
        send: () => libraryApi.moveFolder(path, target, clash),
        kind: "folder",
        text: (r) => {
          const folder = lastPart(target);
          if (clash === "merge") return t("library.folderMerged", { name: lastPart(path), folder });
          const name = clash === "keep_both" && r.path ? lastPart(r.path) : lastPart(path);
          return t("library.folderMovedTo", { name, folder });
        },
        pathChange: (r) => (r.path && r.operation_id ? [path, r.path] : null),
        onFail: (e) => {
          if (!isCommandError(e) || e.details !== "folder_exists") return false;
          get().ops.askClash(path, target);
          return true;
        },
      }),

    moveAssets: (ids, target) =>
      run({
        send: () => libraryApi.move(ids, target),
        kind: "move",
        text: (r) => t("library.movedTo", { count: r.done, folder: lastPart(target) }),
      }),

    copyAssets: (ids, target) =>
      run({
        send: () => libraryApi.copy(ids, target),
        kind: "copy",
        text: (r) => t("library.copiedTo", { count: r.done, folder: lastPart(target) }),
      }),

    trashAssets: (ids) =>
      run({ send: () => libraryApi.trash(ids), text: (r) => t("library.trashed", { count: r.done }) }),

    stopTransfer: () => {
      libraryApi.cancelTransfer().catch(() => undefined);
    },
  };
});
