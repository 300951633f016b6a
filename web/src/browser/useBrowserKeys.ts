import { useEffect, useEffectEvent } from "react";
import type { FolderListing } from "../api/types";
import { arrowTarget } from "../grid/arrows";
import type { BrowserEntry } from "../grid/entries";
import type { Selection } from "../grid/useSelection";
import type { PageClipboard } from "./clipboard";
import { browserAction } from "./keys";
import type { BrowserMode } from "./useBrowserPrefs";
import type { EditRequest } from "./useEntryMenus";
import { assetIdsOf } from "./usePageClipboard";

/** What the browser's keys read and do: its listing, selection and display, and the gestures they start. */
export type BrowserKeyDeps = {
  /** A dialog, a menu or the viewer is open: the browser's keys rest then. */
  off: boolean;
  sel: Selection;
  entries: readonly BrowserEntry[];
  keys: readonly string[];
  focused: BrowserEntry | null;
  anchor: string | null;
  setAnchor: (key: string | null) => void;
  listing: FolderListing | null;
  mode: BrowserMode;
  card: number;
  setCard: (n: number) => void;
  columns: number;
  clip: PageClipboard | null;
  openPath: string | null;
  openFolder: (path: string) => Promise<void>;
  openEntry: (entry: BrowserEntry) => void;
  copyToClip: (targets: readonly BrowserEntry[]) => boolean;
  paste: (target: string, how: "paste" | "move") => void;
  askTrash: (ids: string[]) => void;
  requestEdit: (request: EditRequest) => void;
  entriesOf: (keys: readonly string[]) => BrowserEntry[];
};

/** The library browser's own keys: moving the focus, selecting, the page clipboard, new folder, trash, card size. */
export function useBrowserKeys(deps: BrowserKeyDeps) {
  // Each key press reads the newest listing and selection; the listener itself stays while the keys are on.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (target && (/^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName) || target.isContentEditable)) return;
    const { sel, entries, keys, focused, anchor, setAnchor, listing, mode, card, setCard, columns, clip, openPath } = deps;
    const { openFolder, openEntry, copyToClip, paste, askTrash, requestEdit, entriesOf } = deps;
    const action = browserAction(e, mode);
    if (!action) return;
    switch (action) {
      case "parent": {
        const crumbs = listing?.crumbs ?? [];
        if (crumbs.length > 1) {
          e.preventDefault();
          void openFolder(crumbs[crumbs.length - 2].path);
        }
        return;
      }
      case "selectAll":
        e.preventDefault();
        sel.selectAll();
        return;
      case "copy":
        // Ctrl+C keeps its own meaning (copying text) when there is nothing of ours to copy.
        if (copyToClip(entriesOf(sel.targets))) e.preventDefault();
        return;
      case "paste":
      case "moveHere":
        if (!clip || !openPath) return;
        e.preventDefault();
        // A held Ctrl+V pastes once: a repeat that comes after a quick copy has ended would copy it all again.
        if (e.repeat) return;
        paste(openPath, action === "paste" ? "paste" : "move");
        return;
      case "newFolder":
        if (!openPath) return;
        e.preventDefault();
        requestEdit({ type: "create", parent: openPath, place: "strip" });
        return;
      case "trash": {
        const ids = assetIdsOf(entriesOf(sel.targets));
        if (ids.length === 0) return;
        e.preventDefault();
        askTrash(ids);
        return;
      }
      case "openFocused":
        if (!focused) return;
        e.preventDefault();
        openEntry(focused);
        return;
      case "cardBigger":
      case "cardSmaller":
      case "cardReset":
        e.preventDefault();
        setCard(action === "cardReset" ? 240 : card + (action === "cardSmaller" ? -10 : 10));
        return;
      case "clear":
        sel.reset();
        setAnchor(null);
        return;
      case "open":
        if (!focused) return;
        e.preventDefault();
        if (e.key === "Enter" && focused.kind === "folder" && mode === "list") {
          requestEdit({ type: "rename", path: focused.folder.path, place: "strip" });
          return;
        }
        openEntry(focused);
        return;
      default: {
        e.preventDefault();
        const key = { left: "ArrowLeft", right: "ArrowRight", up: "ArrowUp", down: "ArrowDown" }[action] as
          | "ArrowLeft"
          | "ArrowRight"
          | "ArrowUp"
          | "ArrowDown";
        const index = sel.current ? keys.indexOf(sel.current) : -1;
        const next = arrowTarget(entries, index, key, mode, columns);
        if (next === null || next === index) return;
        const entry = entries[next];
        if (e.shiftKey && entry.kind === "file") {
          const from = anchor ?? sel.current ?? entry.key;
          setAnchor(from);
          sel.range(entry.key, from);
        } else {
          sel.focus(entry.key);
          setAnchor(entry.key);
        }
      }
    }
  });
  useEffect(() => {
    if (deps.off) return;
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [deps.off]);
}
