// The page's one undo stack, newest last: decision batches and journaled library operations side by side, so that
// Ctrl+Z takes back whatever was done last, wherever it was done. It lives as long as the page: a reload empties
// it, and the backend's newest batch of the open folder is then what Ctrl+Z takes back. It only orders and takes
// back; the library operations themselves are run (and taken back) by `libraryOps`, which records them here.
import { create } from "zustand";
import { isCommandError } from "../api/client";
import type { UndoneBatch } from "../api/types";
import { failureText } from "../i18n/failures";
import { translate } from "../i18n/translate";
import { settingsStore } from "../prefs/settingsStore";
import { useFolderDecisions } from "../review/useFolderDecisions";

/** One decision batch; it names the shoot it was written to, which need not be the folder open now. */
export type DecisionEntry = { kind: "decision"; sessionId: string; batchId: string };
/** A folder path before and after an operation, followed by the open folder when it lies inside. */
export type PathChange = [string, string];
/** One journaled library operation. */
export type OperationEntry = { kind: "operation"; operationId: string; pathChange: PathChange | null };
export type StackEntry = DecisionEntry | OperationEntry;

/** What taking back an entry needs from its caller: where to say what happened, and how an operation goes back. */
export type UndoDeps = {
  note: (text: string) => void;
  undoOperation: (operationId: string, pathChange: PathChange | null) => Promise<void>;
};

type UndoStack = {
  entries: StackEntry[];
  /** Operations taken back, through Ctrl+Z or their toast's Undo. */
  undone: ReadonlySet<string>;
  recordDecision: (sessionId: string, batchId: string | null) => void;
  recordOperation: (operationId: string, pathChange: PathChange | null) => void;
  /** An operation sent and not yet recorded (or refused): Ctrl+Z waits for it, as it is the newest gesture. */
  track: <T>(job: Promise<T>) => Promise<T>;
  /**
   * Sends the undo of one operation unless it is taken back already or its undo is out (its toast's Undo, then
   * Ctrl+Z): a second undo of one is never sent. Null when nothing was sent.
   */
  takeBack: <T>(operationId: string, send: () => Promise<T>) => Promise<{ answer: T } | null>;
  undoLast: (deps: UndoDeps) => Promise<void>;
  undoBatch: (sessionId: string, batchId: string, note: (text: string) => void) => Promise<void>;
  clear: () => void;
};

const t = (key: string) => translate(settingsStore.getState().language, key);
/** The backend answers NOT_FOUND for a shoot it no longer holds; its message names the shoot in English. */
const shootGone = (e: unknown) => isCommandError(e) && e.code === "NOT_FOUND";

export const useUndoStack = create<UndoStack>()((set, get) => {
  const undoing = new Set<string>();
  const takenBack = (id: string) => get().undone.has(id) || undoing.has(id);
  const running = new Set<Promise<unknown>>();
  const failed = (note: (text: string) => void, e: unknown) => note(failureText(e) ?? t("library.opFailed"));

  const afterUndo = (note: (text: string) => void, sessionId: string, batch: UndoneBatch | null) => {
    note(t(batch ? "review.undone" : "review.nothingToUndo"));
    const folder = useFolderDecisions.getState();
    if (folder.scope?.session_id === sessionId) void folder.reload();
  };

  const undoShoot = async (note: (text: string) => void, sessionId: string) => {
    try {
      afterUndo(note, sessionId, await useFolderDecisions.getState().undoShoot(sessionId));
    } catch (e) {
      if (!shootGone(e)) {
        failed(note, e);
        return;
      }
      // The catalogue no longer holds the shoot (its folder was removed from the library, say): none of its
      // batches can go back, so they leave the stack, and the page says so in its own words.
      set({ entries: get().entries.filter((x) => x.kind !== "decision" || x.sessionId !== sessionId) });
      note(t("review.nothingToUndo"));
    }
  };

  return {
    entries: [],
    undone: new Set(),
    recordDecision: (sessionId, batchId) => {
      if (!sessionId || !batchId) return;
      set({ entries: [...get().entries, { kind: "decision", sessionId, batchId }] });
    },
    recordOperation: (operationId, pathChange) =>
      set({ entries: [...get().entries, { kind: "operation", operationId, pathChange }] }),
    track: (job) => {
      running.add(job);
      const done = () => running.delete(job);
      job.then(done, done);
      return job;
    },
    takeBack: async (operationId, send) => {
      if (takenBack(operationId)) return null;
      undoing.add(operationId);
      let answer;
      try {
        answer = await send();
      } finally {
        undoing.delete(operationId);
      }
      set({ undone: new Set(get().undone).add(operationId) });
      return { answer };
    },
    clear: () => set({ entries: [], undone: new Set() }),

    undoLast: async ({ note, undoOperation }) => {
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
        let batch;
        try {
          batch = await useFolderDecisions.getState().undo();
        } catch (e) {
          if (!shootGone(e)) throw e;
          batch = null;
        }
        note(t(batch ? "review.undone" : "review.nothingToUndo"));
        return;
      }
      set({ entries: entries.slice(0, -1) });
      if (last.kind === "operation") await undoOperation(last.operationId, last.pathChange);
      else await undoShoot(note, last.sessionId);
    },

    /**
     * Takes back one named batch (an automatic cull's, from its toast). The backend undoes a shoot's newest batch,
     * so this sends the undo only while that batch is still the newest of its shoot; after later changes to the
     * shoot it says what stands in the way instead of taking back one of those.
     */
    undoBatch: async (sessionId, batchId, note) => {
      await useFolderDecisions.getState().settled();
      const entries = get().entries;
      const at = entries.findIndex((e) => e.kind === "decision" && e.sessionId === sessionId && e.batchId === batchId);
      if (at < 0) {
        note(t("review.nothingToUndo"));
        return;
      }
      if (entries.slice(at + 1).some((e) => e.kind === "decision" && e.sessionId === sessionId)) {
        note(t("review.undoLaterFirst"));
        return;
      }
      set({ entries: entries.filter((_, i) => i !== at) });
      await undoShoot(note, sessionId);
    },
  };
});
