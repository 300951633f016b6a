// The actions on the target photos (the selection, else the focused photo), with automatic advance.
import { useMemo } from "react";
import { reviewApi } from "../api/apis";
import type { ColorLabel, Decision, DecisionChange, ReviewItem } from "../api/types";
import type { BrowserEntry } from "../grid/entries";
import { translate } from "../i18n/translate";
import { settingsStore } from "../prefs/settingsStore";
import type { SentChange, useFolderDecisions } from "./useFolderDecisions";

type FileEntry = Extract<BrowserEntry, { kind: "file" }>;
type Decisions = Pick<
  ReturnType<typeof useFolderDecisions.getState>,
  "decide" | "setRating" | "setColor" | "rotate" | "ensureScope" | "reload" | "items" | "current"
>;

export type CullSettings = { strictness: "strict" | "fewer" | "standard" | "more"; mapping?: unknown; keep_own?: boolean };
export type CullSummary = { counts: Record<string, number>; protected: number; changed: number };

export type CullDeps = {
  decisions: Decisions;
  entries: readonly BrowserEntry[];
  selection: { current: string | null; targets: readonly string[]; count: number };
  autoAdvance: boolean;
  focus: (key: string) => void;
  note: (text: string) => void;
  onBatch: (sessionId: string, batchId: string) => void;
  /** Shows a toast whose Undo runs `undo`. */
  say?: (text: string, undo: () => void) => void;
  undoBatch?: (sessionId: string, batchId: string) => void;
};

export type CullActions = {
  photos: FileEntry[];
  decide: (decision: Decision, advance?: boolean) => Promise<void>;
  rate: (rating: number) => Promise<void>;
  /** A star of the decision bar: its number, or 0 when that is the targets' common rating already. */
  star: (rating: number) => Promise<void>;
  color: (color: ColorLabel) => Promise<void>;
  rotate: (degrees: number) => Promise<void>;
  /** True once any photo of the folder has been analysed: the automatic cull reads the analysis. */
  canAutoCull: boolean;
  autoCull: (settings: CullSettings) => Promise<CullSummary | null>;
};

const t = (key: string, params?: Record<string, string | number>) => translate(settingsStore.getState().language, key, params);

const isPhoto = (e: BrowserEntry | undefined): e is FileEntry => e?.kind === "file" && e.file.kind === "photo";

export function cullActions(deps: CullDeps): CullActions {
  // Rebuilt whenever the shown entries change (at every key press of a search): one pass that keeps only the
  // targets, rather than a map of every entry.
  const wanted = new Set(deps.selection.targets);
  const byKey = new Map<string, BrowserEntry>();
  if (wanted.size > 0) for (const e of deps.entries) if (wanted.has(e.key)) byKey.set(e.key, e);
  const photos = deps.selection.targets.map((k) => byKey.get(k)).filter(isPhoto);
  const ids = photos.map((p) => p.file.asset_id);
  const record = (change: SentChange | null) => {
    if (change?.batch_id) deps.onBatch(change.session_id, change.batch_id);
  };

  const nextPhotoKey = (): string | null => {
    const at = deps.entries.findIndex((e) => e.key === deps.selection.current);
    if (at < 0) return null;
    return deps.entries.slice(at + 1).find(isPhoto)?.key ?? null;
  };

  const canAutoCull = [...deps.decisions.items.values()].some((i: ReviewItem) => i.hints?.analyzed === true);

  return {
    photos,
    canAutoCull,
    decide: async (decision, advance = false) => {
      if (ids.length === 0) return;
      if (advance && deps.autoAdvance && decision !== "unreviewed" && deps.selection.count <= 1) {
        const next = nextPhotoKey();
        if (next) deps.focus(next);
      }
      record(await deps.decisions.decide(ids, decision));
    },
    rate: async (rating) => {
      if (ids.length === 0) return;
      record(await deps.decisions.setRating(ids, rating));
    },
    // The toggles read the photos as they will be once the decisions still out are answered, not as this render
    // saw them: a second press that comes before the first one's answer must take the first one into account.
    star: async (rating) => {
      if (ids.length === 0) return;
      const all = ids.every((id) => (deps.decisions.current(id)?.rating ?? 0) === rating);
      record(await deps.decisions.setRating(ids, all ? 0 : rating));
    },
    color: async (color) => {
      if (ids.length === 0) return;
      const all = ids.every((id) => (deps.decisions.current(id)?.color_label ?? "none") === color);
      record(await deps.decisions.setColor(ids, all ? "none" : color));
    },
    rotate: async (degrees) => {
      if (ids.length === 0) return;
      const change = await deps.decisions.rotate(ids, degrees);
      if (change && change.blocked.length > 0) deps.note(t("review.formatNotice", { count: change.blocked.length }));
      record(change);
    },
    autoCull: async (settings) => {
      if (!canAutoCull) return null;
      const scope = await deps.decisions.ensureScope();
      if (!scope) return null;
      const [summary, change] = (await reviewApi.autoCullRun(scope.session_id, settings)) as [CullSummary, DecisionChange];
      void deps.decisions.reload();
      const batch = change.batch_id;
      if (!batch || summary.changed === 0) {
        deps.note(t("autoCull.toastNothing"));
        return summary;
      }
      deps.onBatch(scope.session_id, batch);
      const c = summary.counts;
      const text = t("autoCull.toast", {
        selected: c.selected ?? 0,
        highlight: c.highlight ?? 0,
        review: (c.blurry ?? 0) + (c.eyes_closed ?? 0) + (c.duplicate ?? 0),
      });
      // The toast's Undo takes back this run's batch, not whatever happens to be newest by then.
      deps.say?.(text, () => deps.undoBatch?.(scope.session_id, batch));
      return summary;
    },
  };
}

export function useCullActions(deps: CullDeps): CullActions {
  const { decisions, entries, selection, autoAdvance, focus, note, onBatch, say, undoBatch } = deps;
  const { current, targets, count } = selection;
  return useMemo(
    () => cullActions({ decisions, entries, selection: { current, targets, count }, autoAdvance, focus, note, onBatch, say, undoBatch }),
    [decisions, entries, current, targets, count, autoAdvance, focus, note, onBatch, say, undoBatch],
  );
}
