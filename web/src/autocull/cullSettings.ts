// The automatic cull's settings as the backend takes them, how the page keeps them in local storage, and the
// sums the sheet shows beside the backend's preview.
import { DEFAULT_CULL_MAPPING } from "../api/commandIndex";
import { readKey, writeKey } from "../prefs/storage";
import type { ColorLabel, CullCategory, CullMark, CullSettings, CullSummary, ReviewItem, Strictness } from "../api/types";
export type { Strictness, CullCategory, CullMark, CullSettings, CullSummary };

export const STRICTNESS: readonly Strictness[] = ["strict", "fewer", "standard", "more"];
export const CATEGORIES: readonly CullCategory[] = ["highlight", "selected", "blurry", "eyes_closed", "duplicate"];
export const KEEP_GROUP: readonly CullCategory[] = ["highlight", "selected"];
export const REVIEW_GROUP: readonly CullCategory[] = ["blurry", "eyes_closed", "duplicate"];
export const COLORS: readonly ColorLabel[] = ["none", "red", "yellow", "green", "blue", "purple"];
export const SETTINGS_KEY = "corvane-autocull-settings";

export const DEFAULT_MAPPING: Readonly<Record<CullCategory, CullMark>> = DEFAULT_CULL_MAPPING;

export const defaultSettings = (): CullSettings => ({ strictness: "standard", mapping: { ...DEFAULT_MAPPING }, keep_own: true });

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function markOf(v: unknown): CullMark | null {
  if (!isObject(v)) return null;
  const { rating, color } = v;
  if (typeof rating !== "number" || !Number.isInteger(rating) || rating < 0 || rating > 5) return null;
  if (typeof color !== "string" || !COLORS.includes(color as ColorLabel)) return null;
  return { rating, color: color as ColorLabel };
}

/**
 * The settings from their stored text. Each part stands on its own: a part that is missing or out of range keeps
 * its default while the others apply, so one bad value never throws the user's other choices away.
 */
export function parseSettings(raw: string | null): CullSettings {
  const out = defaultSettings();
  if (raw === null || raw === "") return out;
  let stored: unknown;
  try {
    stored = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!isObject(stored)) return out;
  if (typeof stored.strictness === "string" && STRICTNESS.includes(stored.strictness as Strictness)) out.strictness = stored.strictness as Strictness;
  if (typeof stored.keep_own === "boolean") out.keep_own = stored.keep_own;
  if (isObject(stored.mapping)) {
    for (const c of CATEGORIES) {
      const mark = markOf(stored.mapping[c]);
      if (mark) out.mapping[c] = mark;
    }
  }
  return out;
}

export const loadSettings = (): CullSettings => parseSettings(readKey(SETTINGS_KEY));
export const storeSettings = (s: CullSettings): void => writeKey(SETTINGS_KEY, JSON.stringify(s));

/** Photos the cull cannot sort until they are analysed: not analysed, readable, present and not rejected. */
export function needingAnalysis(items: Iterable<ReviewItem>): number {
  let n = 0;
  for (const i of items) {
    if (i.hints?.analyzed || i.hints?.unreadable || i.missing || i.decision === "rejected") continue;
    n++;
  }
  return n;
}

export type Fact = { key: string; count: number; strong?: boolean };

/** The lines under the categories, in order, for a preview; each only when it applies. */
export function previewFacts(summary: CullSummary, toAnalyze: number, keepOwn: boolean): Fact[] {
  const facts: Fact[] = [];
  if (toAnalyze > 0) facts.push({ key: "autoCull.notAnalyzed", count: toAnalyze });
  // The photos waiting for analysis are counted as not sorted too; they are named on their own line above.
  const notSorted = (summary.counts.not_sorted ?? 0) - toAnalyze;
  if (notSorted > 0) facts.push({ key: "autoCull.notSorted", count: notSorted });
  if (keepOwn && summary.protected > 0) facts.push({ key: "autoCull.protected", count: summary.protected });
  if (nothingToDo(summary, toAnalyze)) facts.push({ key: "autoCull.nothingChanges", count: 0, strong: true });
  else facts.push({ key: "autoCull.changes", count: summary.changed, strong: true });
  return facts;
}

/** A preview has come, it changes nothing, and no photo waits for analysis. */
export const nothingToDo = (summary: CullSummary | null, toAnalyze: number): boolean =>
  summary !== null && summary.changed === 0 && toAnalyze === 0;
