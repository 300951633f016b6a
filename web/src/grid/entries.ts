import type { FileEntry, FolderEntry, FolderListing, ReviewItem } from "../api/types";
import type { Sort } from "../prefs/viewPrefs";
import { formatLabel } from "./format";

export type BrowserEntry =
  | { key: string; kind: "folder"; name: string; folder: FolderEntry }
  | { key: string; kind: "file"; name: string; file: FileEntry; review?: ReviewItem };

export const folderKey = (path: string) => `d:${path}`;
export const fileKey = (assetId: string) => `f:${assetId}`;

export function buildEntries(listing: FolderListing, reviews?: ReadonlyMap<string, ReviewItem>): BrowserEntry[] {
  const out: BrowserEntry[] = listing.folders.map((folder) => ({
    key: folderKey(folder.path),
    kind: "folder" as const,
    name: folder.name,
    folder,
  }));
  for (const file of listing.files) {
    out.push({ key: fileKey(file.asset_id), kind: "file", name: file.name, file, review: reviews?.get(file.asset_id) });
  }
  return out;
}

export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function compareFiles(a: FileEntry, b: FileEntry, key: Sort["key"]): number {
  switch (key) {
    case "name":
      return collator.compare(a.name, b.name);
    case "capture":
      return (a.capture_time ?? a.modified_at) - (b.capture_time ?? b.modified_at);
    case "modified":
      return a.modified_at - b.modified_at;
    case "size":
      return a.size_bytes - b.size_bytes;
    case "type":
      return collator.compare(formatLabel(a.formats), formatLabel(b.formats));
  }
}

/** Folders first by name whatever the direction, then files by the chosen key; equal keys keep their order. */
export function sortEntries(entries: readonly BrowserEntry[], sort: Sort): BrowserEntry[] {
  const sign = sort.dir === "desc" ? -1 : 1;
  const folders = entries.filter((e) => e.kind === "folder");
  const files = entries.filter((e) => e.kind === "file") as Extract<BrowserEntry, { kind: "file" }>[];
  // Array.prototype.sort is stable, which keeps the listing order for equal keys.
  folders.sort((a, b) => collator.compare(a.name, b.name));
  files.sort((a, b) => sign * compareFiles(a.file, b.file, sort.key));
  return [...folders, ...files];
}
