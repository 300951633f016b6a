// Validation of the browser's stored view preferences.
import { readKey, removeKey, writeKey } from "./storage";

export type SortKey = "name" | "capture" | "modified" | "size" | "type";
export type SortDir = "asc" | "desc";
export type Sort = { key: SortKey; dir: SortDir };

export const CARD_MIN = 120;
export const CARD_MAX = 360;
export const CARD_DEFAULT = 240;
const SORT_KEYS: readonly SortKey[] = ["name", "capture", "modified", "size", "type"];
const OLD_SIZES: Record<string, number> = { small: 150, medium: 210, large: 290 };

export function clampCard(v: number): number {
  if (!Number.isFinite(v)) return CARD_DEFAULT;
  return Math.min(CARD_MAX, Math.max(CARD_MIN, Math.round(v / 10) * 10));
}

/** The card size, taking over the older small/medium/large key once. */
export function readCardSize(): number {
  const raw = readKey("corvane-browser-card");
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (Number.isFinite(n)) return clampCard(n);
  const old = readKey("corvane-browser-size");
  if (old !== null && OLD_SIZES[old] !== undefined) {
    const v = OLD_SIZES[old];
    writeKey("corvane-browser-card", String(v));
    removeKey("corvane-browser-size");
    return v;
  }
  return CARD_DEFAULT;
}

export function parseSort(raw: string | null): Sort {
  if (raw) {
    const [key, dir, extra] = raw.split(":");
    if (extra === undefined && SORT_KEYS.includes(key as SortKey) && (dir === "asc" || dir === "desc")) {
      return { key: key as SortKey, dir };
    }
  }
  return { key: "name", dir: "asc" };
}

export const sortText = (s: Sort) => `${s.key}:${s.dir}`;
