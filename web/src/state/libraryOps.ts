// The journaled library operations (new folder, rename, moves, copies, trash) and their undo: each is sent, its
// outcome said where the caller shows it, recorded on the undo stack, and the open folder, the tree and the held
// folder paths brought up to date. The caller lends what it shows; nothing is bound once for the page.
import { create } from "zustand";
import { libraryApi } from "../api/apis";
import { isCommandError } from "../api/client";
import type { LibraryOpResult, LibraryUndo, TransferProgress } from "../api/types";
import { failureWords } from "../i18n/failures";
import { translate } from "../i18n/translate";
import type { Params } from "../i18n/types";
import { settingsStore } from "../prefs/settingsStore";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { useLibraryState } from "./libraryState";
import { followPath, lastPart } from "./paths";
import { useUndoStack, type PathChange } from "./undoStack";

export type TransferKind = "move" | "copy" | "folder";
export type Transfer = { kind: TransferKind; progress: TransferProgress | null };
export type FolderClash = "merge" | "keep_both";

/** Where an operation's outcome shows: the status note, its toast, the tree, the folder-clash question. */
export type OpFeedback = {
  /** `detail`: the system's own text of a failure the note says, for the small print. */
  note: (text: string, detail?: string) => void;
  say: (text: string, key: string, undo?: () => void) => void;
  unsay: (key: string) => void;
  refreshTree: () => void;
  /** A folder now lives at `to` instead of `from` (an operation or its undo): paths the caller holds follow it. */
  moved: (from: string, to: string) => void;
  askClash: (path: string, target: string) => void;
};

/** The one move or copy of the page that may run at a time, with its progress. */
export const useTransfer = create<{ transfer: Transfer | null }>()(() => ({ transfer: null }));

const t = (key: string, params?: Params) => translate(settingsStore.getState().language, key, params);

// The progress events are listened to once for the page; a payload counts only while a transfer is held.
let listening: Promise<unknown> | null = null;
export function listenTransferProgress(): Promise<unknown> {
  listening ??= libraryApi
    .onTransferProgress((progress) => {
      const held = useTransfer.getState().transfer;
      if (held) useTransfer.setState({ transfer: { ...held, progress } });
    })
    .catch((e) => {
      listening = null;
      console.error("Transfer progress is not connected:", e);
    });
  return listening;
}

type RunSpec = {
  send: () => Promise<unknown>;
  text: (r: LibraryOpResult) => string;
  pathChange?: (r: LibraryOpResult) => PathChange | null;
  kind?: TransferKind;
  /** Takes a rejection the operation handles itself (true), or leaves it to the note. */
  onFail?: (e: unknown) => boolean;
};

const follow = (from: string, to: string) => {
  const lib = useLibraryState.getState();
  const next = followPath(lib.path, from, to);
  if (next && next !== lib.path) return lib.open(next);
  return Promise.resolve();
};

/** The library operations and the undo, saying their outcomes through `feedback`. */
export function libraryOps(feedback: OpFeedback) {
  const { note } = feedback;
  const failed = (e: unknown) => {
    const words = failureWords(e);
    note(words.text, words.detail);
  };
  // The backend's lines name the files in English: they go to the small print, the count in the page's words.
  const partly = (r: { failed?: number; errors?: string[] }) =>
    note(t("library.opSomeFailed", { count: Math.max(r.failed ?? 0, r.errors?.length ?? 0, 1) }), r.errors?.[0]);
  const stack = () => useUndoStack.getState();

  const settle = async () => {
    feedback.refreshTree();
    await useLibraryState.getState().reload();
    await useFolderDecisions.getState().reload();
  };

  const undoOperation = async (operationId: string, pathChange: PathChange | null) => {
    let taken: { answer: LibraryUndo } | null;
    try {
      taken = await stack().takeBack(operationId, () => libraryApi.undoOperation(operationId));
    } catch (e) {
      failed(e);
      return;
    }
    if (!taken) return;
    const { answer } = taken;
    feedback.unsay(operationId);
    // A file that could not go back is named rather than hidden behind "Undone".
    if (answer?.failed > 0) partly(answer);
    else note(t("library.opUndone"));
    if (pathChange) feedback.moved(pathChange[1], pathChange[0]);
    if (pathChange) await follow(pathChange[1], pathChange[0]);
    await settle();
  };

  const runOne = async (spec: RunSpec): Promise<LibraryOpResult | null> => {
    if (spec.kind) {
      if (useTransfer.getState().transfer) {
        note(t("library.transferBusy"));
        return null;
      }
      useTransfer.setState({ transfer: { kind: spec.kind, progress: null } });
      await listenTransferProgress();
    }
    let result: LibraryOpResult;
    try {
      result = (await spec.send()) as LibraryOpResult;
    } catch (e) {
      if (!spec.onFail?.(e)) failed(e);
      return null;
    } finally {
      // The transfer is over once the backend has answered: a next paste, sent as soon as this one's toast is
      // read, must not be refused while the listing is still being read again.
      if (spec.kind) useTransfer.setState({ transfer: null });
    }
    if (result.done === 0 && result.failed > 0) {
      partly(result);
      return null;
    }
    if (result.cancelled && result.done === 0) {
      note(t("library.stoppedNothing"));
      return result;
    }
    if (!result.operation_id) return result;
    const pathChange = spec.pathChange?.(result) ?? null;
    const id = result.operation_id;
    stack().recordOperation(id, pathChange);
    const text = spec.text(result) + (result.cancelled ? ` · ${t("library.stopped")}` : "");
    feedback.say(text, id, () => void undoOperation(id, pathChange));
    if (result.failed > 0) partly(result);
    if (pathChange) feedback.moved(pathChange[0], pathChange[1]);
    if (pathChange) await follow(pathChange[0], pathChange[1]);
    await settle();
    return result;
  };
  const run = (spec: RunSpec) => stack().track(runOne(spec));

  return {
    undoOperation,
    undoLast: () => stack().undoLast({ note, undoOperation }),
    undoBatch: (sessionId: string, batchId: string) => stack().undoBatch(sessionId, batchId, note),

    createFolder: (parent: string, name: string) =>
      run({ send: () => libraryApi.createFolder(parent, name), text: () => t("library.folderCreated", { name }) }),

    renameFolder: (path: string, name: string) =>
      run({
        send: () => libraryApi.renameFolder(path, name),
        text: () => t("library.folderRenamed", { name }),
        pathChange: (r) => (r.path ? [path, r.path] : null),
      }),

    moveFolder: (path: string, target: string, clash?: FolderClash) =>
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
          feedback.askClash(path, target);
          return true;
        },
      }),

    moveAssets: (ids: string[], target: string) =>
      run({
        send: () => libraryApi.move(ids, target),
        kind: "move",
        text: (r) => t("library.movedTo", { count: r.done, folder: lastPart(target) }),
      }),

    copyAssets: (ids: string[], target: string) =>
      run({
        send: () => libraryApi.copy(ids, target),
        kind: "copy",
        text: (r) => t("library.copiedTo", { count: r.done, folder: lastPart(target) }),
      }),

    trashAssets: (ids: string[]) =>
      run({ send: () => libraryApi.trash(ids), text: (r) => t("library.trashed", { count: r.done }) }),

    stopTransfer: () => {
      libraryApi.cancelTransfer().catch(() => undefined);
    },
  };
}

export type LibraryOps = ReturnType<typeof libraryOps>;
