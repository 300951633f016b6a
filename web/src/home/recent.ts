// The list of recently opened folders: newest first, at most 8, no path twice.
import { readKey, writeKey } from "../prefs/storage";

export type RecentFolder = { path: string; openedAt: number; files: number | null };
export const RECENT_MAX = 8;

// What the list holds was written by an older page or by hand: a time no date can show (1e300, NaN) would
// stop the home view from drawing at all, so such an entry is dropped rather than trusted.
const MAX_TIME = 8.64e15;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && Math.abs(v) <= MAX_TIME;
const isCount = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

export function parseRecent(raw: string | null, lastPath: string | null, now: number): RecentFolder[] {
  let list: RecentFolder[] = [];
  try {
    const v = raw === null ? [] : JSON.parse(raw);
    if (Array.isArray(v)) {
      list = v
        .filter((e) => e && typeof e.path === "string" && e.path !== "" && isTime(e.openedAt))
        .map((e) => ({ path: e.path, openedAt: e.openedAt, files: isCount(e.files) ? e.files : null }));
    }
  } catch {
    list = [];
  }
  if (list.length === 0 && lastPath) list = [{ path: lastPath, openedAt: now, files: null }];
  return list.slice(0, RECENT_MAX);
}

export const loadRecent = () => parseRecent(readKey("corvane-browser-recent"), readKey("corvane-browser-last-path"), Date.now());
export const storeRecent = (list: RecentFolder[]) => writeKey("corvane-browser-recent", JSON.stringify(list));

export function moveToFront(list: readonly RecentFolder[], path: string, now: number): RecentFolder[] {
  const old = list.find((e) => e.path === path);
  return [{ path, openedAt: now, files: old?.files ?? null }, ...list.filter((e) => e.path !== path)].slice(0, RECENT_MAX);
}

export const forget = (list: readonly RecentFolder[], path: string) => list.filter((e) => e.path !== path);

/** What a successful listing does to the list; null when the list stays as it is. */
export function afterListing(
  list: readonly RecentFolder[],
  path: string,
  isRoot: boolean,
  fileCount: number,
  now: number,
): RecentFolder[] | null {
  const old = list.find((e) => e.path === path);
  if (!isRoot && (!old || old.files === fileCount)) return null;
  const entry: RecentFolder = { path, openedAt: isRoot || !old ? now : old.openedAt, files: fileCount };
  if (isRoot) return [entry, ...list.filter((e) => e.path !== path)].slice(0, RECENT_MAX);
  return list.map((e) => (e.path === path ? entry : e));
}

export const insideRoot = (path: string, rootPath: string) => path === rootPath || path.startsWith(rootPath.endsWith("/") ? rootPath : rootPath + "/");

export const folderName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

/** The folder path a drop carries: the first file:// line of the URI list or the plain text. */
export function pathFromDrop(uriList: string, plain: string): string | null {
  for (const block of [uriList, plain]) {
    for (const line of (block || "").split(/\r?\n/)) {
      const l = line.trim();
      if (!l.startsWith("file://")) continue;
      try {
        const url = new URL(l);
        let p = decodeURIComponent(url.pathname);
        if (p.length > 1 && p.endsWith("/")) p = p.replace(/\/+$/, "");
        if (p) return p;
      } catch {
        // Not an address: try the next line.
      }
    }
  }
  return null;
}
