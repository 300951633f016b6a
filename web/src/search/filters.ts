// The filter menu's record, the test each file passes, and the options a folder offers with their counts.
import type { FileEntry, ReviewItem } from "../api/types";
import { collator } from "../grid/entries";

export const FILTER_GROUPS = ["types", "decisions", "ratings", "colors", "ai", "cull", "tags", "cameras", "lenses", "days"] as const;
export type FilterGroup = (typeof FILTER_GROUPS)[number];
export type SearchFilters = Record<FilterGroup, readonly string[]>;
export type FilterOption = { value: string; count: number };
export type FilterOptions = Partial<Record<FilterGroup, FilterOption[]>>;

export const TYPE_VALUES = ["photo", "video", "raw", "jpeg", "pair"] as const;
export const DECISION_VALUES = ["kept", "rejected", "unreviewed"] as const;
export const RATING_VALUES = ["1", "2", "3", "4", "5"] as const;
export const COLOR_VALUES = ["red", "yellow", "green", "blue", "purple"] as const;
export const AI_VALUES = ["blurry", "eyes", "rotation", "similar"] as const;
export const CULL_VALUES = ["highlight", "selected", "blurry", "eyes_closed", "duplicate"] as const;

export const emptyFilters = (): SearchFilters => ({ types: [], decisions: [], ratings: [], colors: [], ai: [], cull: [], tags: [], cameras: [], lenses: [], days: [] });
export const filtersActive = (f: SearchFilters) => FILTER_GROUPS.some((g) => f[g].length > 0);

const two = (n: number) => String(n).padStart(2, "0");
/** The local calendar day of a time, written YYYY-MM-DD. */
export function localDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

const isJpeg = (f: FileEntry) => f.formats.some((x) => {
  const up = x.toUpperCase();
  return up === "JPG" || up === "JPEG";
});

function typeHolds(value: string, f: FileEntry): boolean {
  switch (value) {
    case "photo":
      return f.kind === "photo";
    case "video":
      return f.kind === "video";
    case "raw":
      return f.has_raw;
    case "jpeg":
      return isJpeg(f);
    case "pair":
      return f.is_pair;
  }
  return false;
}

const normalDegrees = (d: number) => ((d % 360) + 360) % 360;

function aiHolds(value: string, r: ReviewItem): boolean {
  const h = r.hints;
  if (!h) return false;
  switch (value) {
    case "blurry":
      return h.blur != null;
    case "eyes":
      return h.eyes_closed === true;
    case "rotation":
      return h.suggested_rotation != null && normalDegrees(h.suggested_rotation) !== normalDegrees(r.rotation_intent);
    case "similar":
      return h.stack != null;
  }
  return false;
}

/** Whether a file passes every group that has values; one value of a group suffices, ratings mean "at least". */
export function passesFilters(f: FileEntry, filters: SearchFilters, r: ReviewItem | undefined): boolean {
  const { types, cameras, lenses, days, decisions, ratings, colors, ai, cull, tags } = filters;
  if (types.length > 0 && !types.some((v) => typeHolds(v, f))) return false;
  if (cameras.length > 0 && (!f.camera || !cameras.includes(f.camera))) return false;
  if (lenses.length > 0 && (!f.lens || !lenses.includes(f.lens))) return false;
  if (days.length > 0 && (f.capture_time == null || !days.includes(localDay(f.capture_time)))) return false;
  if (decisions.length > 0 && !decisions.includes(r?.decision ?? "unreviewed")) return false;
  if (ratings.length > 0 && (r?.rating ?? 0) < Math.min(...ratings.map(Number))) return false;
  if (colors.length > 0 && (!r || !colors.includes(r.color_label))) return false;
  if (ai.length > 0 && (!r || !ai.some((v) => aiHolds(v, r)))) return false;
  if (cull.length > 0 && (!r?.hints?.cull || !cull.includes(r.hints.cull.category))) return false;
  if (tags.length > 0 && !(r?.hints?.tags ?? []).some((t) => tags.includes(t))) return false;
  return true;
}

function counted(values: readonly string[], count: (v: string) => number): FilterOption[] {
  return values.map((value) => ({ value, count: count(value) })).filter((o) => o.count > 0);
}

function tally(values: Iterable<string | null | undefined>): FilterOption[] {
  const counts = new Map<string, number>();
  for (const v of values) if (v) counts.set(v, (counts.get(v) ?? 0) + 1);
  return [...counts].map(([value, count]) => ({ value, count })).sort((a, b) => collator.compare(a.value, b.value));
}

/** For each group, the values this folder's files offer with their counts; the review groups only with review items. */
export function filterOptions(files: readonly FileEntry[], reviews: ReadonlyMap<string, ReviewItem>): FilterOptions {
  const out: FilterOptions = {
    types: counted(TYPE_VALUES, (v) => files.filter((f) => typeHolds(v, f)).length),
  };
  if (reviews.size > 0) {
    const photos = files.filter((f) => f.kind === "photo").map((f) => ({ f, r: reviews.get(f.asset_id) }));
    out.decisions = counted(DECISION_VALUES, (v) => photos.filter(({ r }) => (r?.decision ?? "unreviewed") === v).length);
    out.ratings = counted(RATING_VALUES, (v) => photos.filter(({ r }) => (r?.rating ?? 0) >= Number(v)).length);
    out.colors = counted(COLOR_VALUES, (v) => photos.filter(({ r }) => r?.color_label === v).length);
    out.ai = counted(AI_VALUES, (v) => photos.filter(({ r }) => !!r && aiHolds(v, r)).length);
    out.cull = counted(CULL_VALUES, (v) => photos.filter(({ r }) => r?.hints?.cull?.category === v).length);
    out.tags = tally(photos.flatMap(({ r }) => r?.hints?.tags ?? []));
  }
  out.cameras = tally(files.map((f) => f.camera));
  out.lenses = tally(files.map((f) => f.lens));
  out.days = tally(files.map((f) => (f.capture_time == null ? null : localDay(f.capture_time))));
  return out;
}
