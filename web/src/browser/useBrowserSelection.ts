// The browser's selection: the focus, the selected entries, the anchor a shift-click ranges from and the photo
// open in the viewer. They move together, so the viewer follows the keys' automatic advance, and a new folder
// starts with none of the last one's.
import { useCallback, useMemo, useState } from "react";
import type { BrowserEntry } from "../grid/entries";
import type { Modifiers } from "../grid/PhotoGrid";
import { useSelection } from "../grid/useSelection";

export type FileItem = Extract<BrowserEntry, { kind: "file" }>;

export const isPhotoEntry = (e: BrowserEntry | undefined): e is FileItem => e?.kind === "file" && e.file.kind === "photo";
/** What the viewer shows: photos, and videos, which it plays. */
export const isViewable = (e: BrowserEntry | undefined): e is FileItem => e?.kind === "file";

type Deps = {
  entries: BrowserEntry[];
  /** The listed folder; another one resets the selection and calls `restart`. */
  listingPath: string | undefined;
  /** What else restarts with a new folder. */
  restart: () => void;
  openFolder: (path: string) => Promise<void>;
};

export function useBrowserSelection({ entries, listingPath, restart, openFolder }: Deps) {
  const [anchor, setAnchor] = useState<string | null>(null);
  const [viewed, setViewed] = useState<string | null>(null);
  const keys = useMemo(() => entries.map((e) => e.key), [entries]);
  const fileKeys = useMemo(() => entries.filter((e) => e.kind === "file").map((e) => e.key), [entries]);
  const byKey = useMemo(() => new Map(entries.map((e) => [e.key, e])), [entries]);
  const sel = useSelection(keys, fileKeys, false);

  // This happens while rendering, so the new folder's first frame shows none of the last one's selection, viewer
  // or filter.
  const [shownPath, setShownPath] = useState(listingPath);
  if (shownPath !== listingPath) {
    setShownPath(listingPath);
    sel.reset();
    setAnchor(null);
    setViewed(null);
    restart();
  }

  const focused = sel.current ? (byKey.get(sel.current) ?? null) : null;
  const selectedFiles = sel.count > 1 ? (sel.targets.map((k) => byKey.get(k)).filter((e) => e?.kind === "file") as FileItem[]) : null;
  const entriesOf = useCallback((ks: readonly string[]) => ks.map((k) => byKey.get(k)).filter((e): e is BrowserEntry => !!e), [byKey]);

  const onPick = useCallback(
    (entry: BrowserEntry, mods: Modifiers) => {
      if (entry.kind === "file" && mods.shift && anchor) {
        sel.range(entry.key, anchor);
        return;
      }
      if (entry.kind === "file" && mods.meta) {
        if (sel.count === 0 && sel.current && sel.current !== entry.key && fileKeys.includes(sel.current)) sel.toggle(sel.current);
        sel.toggle(entry.key);
        setAnchor(entry.key);
        return;
      }
      sel.focus(entry.key);
      setAnchor(entry.key);
    },
    [anchor, sel, fileKeys],
  );

  const openEntry = useCallback(
    (entry: BrowserEntry) => {
      if (entry.kind === "folder") void openFolder(entry.folder.path);
      else {
        sel.focus(entry.key);
        setAnchor(entry.key);
        setViewed(entry.key);
      }
    },
    [openFolder, sel],
  );

  const focusKey = useCallback(
    (key: string) => {
      sel.focus(key);
      setAnchor(key);
      setViewed((v) => (v === null ? v : key));
    },
    [sel],
  );
  const viewPhoto = (key: string) => isViewable(byKey.get(key)) && setViewed(key);
  const closeViewer = () => setViewed(null);

  return { sel, anchor, setAnchor, keys, fileKeys, focused, selectedFiles, entriesOf, onPick, openEntry, focusKey, viewed, viewPhoto, closeViewer };
}

export type BrowserSelection = ReturnType<typeof useBrowserSelection>;
