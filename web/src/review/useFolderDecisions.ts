// The open folder's culling scope and review items: every decision is sent to the backend and patched into the
// local copy, and only answers for the folder still open are ever applied.
import { create } from "zustand";
import { libraryApi, reviewApi } from "../api/apis";
import type { ColorLabel, Decision, DecisionChange, ReviewItem, ScopeInfo, UndoneBatch } from "../api/types";

/** A decision answer together with the shoot it went to, so that its undo entry names that shoot. */
export type SentChange = DecisionChange & { session_id: string };

/** `stopped`: the photographer stopped the last analysis part-way, after `done` of its `total` photos. */
type Analysis = { running: boolean; processed: number; total: number; stopped?: { done: number; total: number } | null };

/**
 * The open folder's analysis as its progress events tell it. It is a store of its own: a large shoot sends one
 * event per photo, and only the lines that show the counts should draw again for each, not the whole browser.
 */
export const useAnalysisProgress = create<Analysis>()(() => ({ running: false, processed: 0, total: 0 }));

type FolderDecisions = {
  path: string | null;
  scope: ScopeInfo | null;
  items: ReadonlyMap<string, ReviewItem>;
  loaded: boolean;
  changes: number;
  follow: (path: string | null) => void;
  ensureScope: () => Promise<ScopeInfo | null>;
  reload: () => Promise<void>;
  decide: (ids: string[], decision: Decision) => Promise<SentChange | null>;
  rotate: (ids: string[], degrees: number) => Promise<SentChange | null>;
  setRating: (ids: string[], rating: number) => Promise<SentChange | null>;
  setColor: (ids: string[], color: ColorLabel) => Promise<SentChange | null>;
  undo: () => Promise<UndoneBatch | null>;
  /**
   * A photo's review item with the decisions applied, in the order made, that the held items do not show yet
   * (not answered yet, or answered before the photo's item was loaded): what the photo will be once the backend
   * has answered. A toggle decides on this, so a second key press that comes before the first one's answer sees
   * the first one.
   */
  current: (id: string) => ReviewItem | undefined;
  /** Resolves once every decision sent so far has been answered and its answer handled. */
  settled: () => Promise<void>;
  /**
   * Takes back the newest batch of a shoot, open or not, in turn with the decisions: one made just before goes
   * first, one made just after waits, so the batch taken back is the newest one the user made.
   */
  undoShoot: (sessionId: string) => Promise<UndoneBatch | null>;
  /** Resolves once the analysis has ended and the items are loaded again; the text reading that follows is not waited for. */
  analyze: () => Promise<void>;
  stopAnalysis: () => void;
};

const EMPTY = new Map<string, ReviewItem>();
const idleAnalysis: Analysis = { running: false, processed: 0, total: 0, stopped: undefined };

export const normalDegrees = (d: number) => ((d % 360) + 360) % 360;

export const useFolderDecisions = create<FolderDecisions>()((set, get) => {
  let creating: { path: string; request: Promise<ScopeInfo | null> } | null = null;
  let analysing: string | null = null;
  // The running analysis's command, for a second request of the same folder to wait on: what follows the analysis
  // (the face scan) must not start while it still runs.
  let analysisRun: Promise<unknown> = Promise.resolve();
  // The folder whose analysis the photographer asked to stop, so that its end says how far it came.
  let stopAsked: string | null = null;

  // The shoot's decisions, review lists and undos go to the backend one after another, in the order they were
  // asked for. The backend reads a photo's value and then writes it, so two changes of one photo sent side by side
  // could be written out of order, or the second could see the value from before the first, and the newest batch
  // would not be the newest gesture. And a review list never crosses a decision that is out, so it either holds
  // that decision or comes before its answer (a turn's answer adds its degrees to what the page holds).
  let queue: Promise<unknown> = Promise.resolve();
  const enqueue = <T,>(work: () => Promise<T>): Promise<T> => {
    const job = queue.then(work);
    queue = job.catch(() => undefined);
    return job;
  };
  // Decisions whose effect the held items do not show yet, oldest first: sent and not answered, or answered for
  // photos the page held no item for (the review list that holds them is still to come).
  type Pending = { path: string | null; ids: readonly string[]; answered: boolean; patch: (item: ReviewItem) => ReviewItem };
  let pending: Pending[] = [];

  const send = (
    ids: string[],
    call: (session: string) => Promise<unknown>,
    patch: (item: ReviewItem) => ReviewItem,
  ): Promise<SentChange | null> => {
    if (ids.length === 0) return Promise.resolve(null);
    const path = get().path;
    const entry: Pending = { path, ids: [...ids], answered: false, patch };
    pending.push(entry);
    const drop = () => (pending = pending.filter((p) => p !== entry));
    // The shoot is looked up (or made) at once; only the command itself waits for the ones before it.
    const ready = get()
      .ensureScope()
      .then((scope) => (scope && get().path === path ? scope : null));
    // Its failure reaches the caller through the command's turn; until that turn comes it is not left unhandled.
    ready.catch(() => undefined);
    return enqueue(async (): Promise<SentChange | null> => {
      try {
        const scope = await ready;
        if (!scope) {
          drop();
          return null;
        }
        const change = (await call(scope.session_id)) as DecisionChange;
        if (get().path === path && get().scope?.session_id === scope.session_id) {
          const items = new Map(get().items);
          const unseen: string[] = [];
          for (const id of change.changed ?? []) {
            const item = items.get(id);
            if (item) items.set(id, patch(item));
            else unseen.push(id);
          }
          entry.ids = unseen;
          entry.answered = true;
          if (unseen.length === 0) drop();
          set({ items, changes: get().changes + 1 });
        } else {
          drop();
        }
        return { ...change, session_id: scope.session_id };
      } catch (e) {
        drop();
        throw e;
      }
    });
  };

  const blank = (id: string): ReviewItem => ({
    asset_id: id,
    filename: "",
    decision: "unreviewed",
    rating: 0,
    color_label: "none",
    rotation_intent: 0,
    rotation_applied: 0,
  });

  return {
    path: null,
    scope: null,
    items: EMPTY,
    loaded: false,
    changes: 0,

    follow: (path) => {
      if (path === get().path) return;
      if (analysing !== null && analysing !== path) {
        analysing = null;
        reviewApi.cancelAnalysis().catch(() => undefined);
      }
      pending = [];
      set({ path, scope: null, items: EMPTY, loaded: false });
      useAnalysisProgress.setState(idleAnalysis);
      if (path === null) return;
      libraryApi.scope(path, false).then(
        (scope) => {
          if (get().path !== path) return;
          set({ scope: (scope as ScopeInfo | null) ?? null });
          void get().reload();
        },
        (e) => {
          console.error("Folder scope failed:", e);
          if (get().path === path) set({ loaded: true });
        },
      );
    },

    ensureScope: async () => {
      const held = get().scope;
      if (held) return held;
      const path = get().path;
      if (path === null) return null;
      // Every caller that comes while the shoot is being made waits for the same request: one shoot per folder.
      if (!creating || creating.path !== path) {
        const request = libraryApi.scope(path, true).then((scope) => {
          if (get().path !== path || !scope) return null;
          if (!get().scope) {
            set({ scope });
            void get().reload();
          }
          return get().scope;
        });
        creating = { path, request };
        request.then(
          () => creating?.request === request && (creating = null),
          () => creating?.request === request && (creating = null),
        );
      }
      return creating.request;
    },

    reload: () =>
      enqueue(async () => {
        const { path, scope } = get();
        if (!scope) {
          set({ loaded: true });
          return;
        }
        try {
          let list: ReviewItem[];
          // An answer that left before a local patch may not hold it: ask again until none came in between.
          for (;;) {
            const before = get().changes;
            list = await reviewApi.reviewItems(scope.session_id);
            if (get().changes === before) break;
            if (get().path !== path) return;
          }
          if (get().path !== path || get().scope?.session_id !== scope.session_id) return;
          // The decisions answered before this list was asked for are in it.
          pending = pending.filter((p) => !p.answered);
          set({ items: new Map(list.map((i) => [i.asset_id, i])), loaded: true });
        } catch (e) {
          console.error("Decisions failed to load:", e);
          if (get().path === path) set({ loaded: true });
        }
      }),

    decide: (ids, decision) => send(ids, (s) => reviewApi.setDecision(s, ids, decision), (i) => ({ ...i, decision })),
    setRating: (ids, rating) => send(ids, (s) => reviewApi.setRating(s, ids, rating), (i) => ({ ...i, rating })),
    setColor: (ids, color) => send(ids, (s) => reviewApi.setColor(s, ids, color), (i) => ({ ...i, color_label: color })),
    rotate: (ids, degrees) => {
      const d = normalDegrees(degrees);
      return send(ids, (s) => reviewApi.rotate(s, ids, d), (i) => ({ ...i, rotation_intent: (i.rotation_intent + d) % 360 }));
    },

    current: (id) => {
      const path = get().path;
      let item = get().items.get(id);
      for (const p of pending) {
        if (p.path === path && p.ids.includes(id)) item = p.patch(item ?? blank(id));
      }
      return item;
    },

    undoShoot: (sessionId) =>
      enqueue(async () => await reviewApi.undoDecision(sessionId)),

    settled: async () => {
      await queue;
      // The callers of the last answers (who record its batch) run before this resolves.
      await new Promise((r) => setTimeout(r, 0));
    },

    undo: () =>
      enqueue(async () => {
        const { scope, path } = get();
        if (!scope) return null;
        const batch = await reviewApi.undoDecision(scope.session_id);
        if (batch && get().path === path) {
          set({ changes: get().changes + 1 });
          void get().reload();
        }
        return batch ?? null;
      }),

    analyze: async () => {
      const path = get().path;
      const scope = await get().ensureScope();
      if (!scope || get().path !== path) return;
      if (analysing === path) {
        await analysisRun;
        return;
      }
      analysing = path;
      stopAsked = null;
      useAnalysisProgress.setState({ running: true, processed: 0, total: 0, stopped: undefined });
      let stop: (() => void) | null = null;
      try {
        stop = await reviewApi.onAnalysisProgress((p) => {
          if (get().path === path && analysing === path) useAnalysisProgress.setState({ running: true, processed: p.processed, total: p.total });
        });
      } catch {
        // No progress events: the analysis still runs.
      }
      analysisRun = reviewApi.analyze(scope.session_id).catch((e: unknown) => console.error("Analysis failed:", e));
      await analysisRun;
      stop?.();
      if (analysing === path) analysing = null;
      if (get().path !== path) return;
      const { processed, total } = useAnalysisProgress.getState();
      const stopped = stopAsked === path && processed < total ? { done: processed, total } : undefined;
      stopAsked = null;
      useAnalysisProgress.setState({ running: false, stopped });
      await get().reload();
      // The analysis has ended here: what waits for it (the automatic cull) goes on while the text is read.
      reviewApi.readText(scope.session_id).then(
        () => (get().path === path ? get().reload() : undefined),
        // Text reading is a bonus: the decisions stand without it.
        () => undefined,
      );
    },

    stopAnalysis: () => {
      if (analysing === null) return;
      stopAsked = analysing;
      reviewApi.cancelAnalysis().catch(() => undefined);
    },
  };
});
