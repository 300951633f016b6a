// The page's one undo stack, newest last. It lives as long as the page: a reload empties it, and the backend's
// newest batch of the open folder is then what Ctrl+Z takes back.
import { create } from "zustand";
import { errorMessage } from "../api/client";
import type { UndoneBatch } from "../api/types";
import { translate } from "../i18n/translate";
import { settingsStore } from "../prefs/settingsStore";
import { useFolderDecisions } from "./useFolderDecisions";

/** One decision batch; it names the shoot it was written to, which need not be the folder open now. */
export type DecisionEntry = { kind: "decision"; sessionId: string; batchId: string };

type UndoStack = {
  entries: DecisionEntry[];
  note: (text: string) => void;
  bind: (note: (text: string) => void) => void;
  recordDecision: (sessionId: string, batchId: string | null) => void;
  undoLast: () => Promise<void>;
  undoBatch: (sessionId: string, batchId: string) => Promise<void>;
  clear: () => void;
};

const t = (key: string) => translate(settingsStore.getState().language, key);

export const useUndoStack = create<UndoStack>()((set, get) => {
  const afterUndo = (sessionId: string, batch: UndoneBatch | null) => {
    get().note(t(batch ? "review.undone" : "review.nothingToUndo"));
    const folder = useFolderDecisions.getState();
    if (folder.scope?.session_id === sessionId) void folder.reload();
  };
  const failed = (e: unknown) => get().note(errorMessage(e) ?? t("library.opFailed"));

  return {
    entries: [],
    note: () => undefined,
    bind: (note) => set({ note }),
    recordDecision: (sessionId, batchId) => {
      if (!sessionId || !batchId) return;
      set({ entries: [...get().entries, { kind: "decision", sessionId, batchId }] });
    },
    clear: () => set({ entries: [] }),

    undoLast: async () => {
      // A decision still out when Ctrl+Z comes is the newest gesture: wait for its batch to be recorded.
      await useFolderDecisions.getState().settled();
      const entries = get().entries;
      const last = entries[entries.length - 1];
      if (!last) {
        // Nothing recorded on this page: take back the open folder's newest batch. Its failure is left to the
        // page-wide logging, as a failed decision is.
        const batch = await useFolderDecisions.getState().undo();
        get().note(t(batch ? "review.undone" : "review.nothingToUndo"));
        return;
      }
      set({ entries: entries.slice(0, -1) });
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
      const at = entries.findIndex((e) => e.sessionId === sessionId && e.batchId === batchId);
      if (at < 0) {
        get().note(t("review.nothingToUndo"));
        return;
      }
      if (entries.slice(at + 1).some((e) => e.sessionId === sessionId)) {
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
  };
});
