import { useCallback, useState } from "react";
import { libraryApi } from "../api/apis";
import type { MenuItem } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import type { useSelection } from "../grid/useSelection";
import type { Params } from "../i18n/types";
import type { PageClipboard } from "./clipboard";
import { assetIdsOf } from "./usePageClipboard";
import type { MoveDialogState } from "./useBrowserDialogs";

export type Menu = { x: number; y: number; items: MenuItem[] };
export type EditRequest =
  | { type: "create"; parent: string; place: "strip" | "tree" }
  | { type: "rename"; path: string; place: "strip" | "tree" };

type Deps = {
  t: (key: string, params?: Params) => string;
  /** A dialog is open: no menu opens then. */
  dialogOpen: boolean;
  sel: ReturnType<typeof useSelection>;
  setAnchor: (key: string) => void;
  entriesOf: (keys: readonly string[]) => BrowserEntry[];
  openEntry: (entry: BrowserEntry) => void;
  lib: { open: (path: string) => Promise<void>; removeRoot: (id: string) => Promise<void> };
  openPath: string | null;
  clip: PageClipboard | null;
  copyToClip: (targets: readonly BrowserEntry[]) => boolean;
  paste: (target: string, how: "paste" | "move") => void;
  failed: (e: unknown) => void;
  setEdit: (edit: EditRequest) => void;
  showFolders: () => void;
  askMove: (dialog: MoveDialogState) => void;
  setTrashAsk: (ids: string[]) => void;
  /** The items of the open folder's shoot that end every menu. */
  shootItems?: () => MenuItem[];
};

const writeClipboard = (text: string) => navigator.clipboard?.writeText(text).catch(() => undefined);
const writePath = (path: string) => void writeClipboard(path);

/** The context menus of the grid's or list's entries and of the folder tree. */
export function useEntryMenus(deps: Deps) {
  const [menu, setMenu] = useState<Menu | null>(null);
  const { t, lib, sel, setAnchor, entriesOf, openEntry, openPath, clip, copyToClip, paste, failed, setEdit } = deps;
  const { showFolders, askMove, setTrashAsk, shootItems } = deps;
  // Keys, drags, drops and edits reach nothing while a dialog or a menu is open.
  const blocked = menu !== null || deps.dialogOpen;
  const pasteItems = useCallback(
    (target: string): MenuItem[] =>
      clip
        ? [
            { id: "paste", label: t("library.menuPaste"), separatorBefore: true, onSelect: () => paste(target, "paste") },
            { id: "moveHere", label: t("library.menuMoveHere"), onSelect: () => paste(target, "move") },
          ]
        : [],
    [clip, paste, t],
  );

  const entryMenu = useCallback(
    (entry: BrowserEntry, x: number, y: number) => {
      if (blocked) return;
      const inSelection = sel.selected.has(entry.key);
      if (!inSelection) {
        sel.focus(entry.key);
        setAnchor(entry.key);
      }
      const targets = inSelection ? entriesOf(sel.targets) : [entry];
      const targetIds = assetIdsOf(targets);
      const path = entry.kind === "folder" ? entry.folder.path : entry.file.path;
      const items: MenuItem[] = [
        { id: "open", label: t("library.menuOpen"), onSelect: () => openEntry(entry) },
        { id: "reveal", label: t("library.menuReveal"), onSelect: () => void libraryApi.reveal(path).catch(failed) },
      ];
      if (entry.kind === "file")
        items.push({
          id: "default",
          label: t(entry.file.kind === "video" ? "library.menuOpenPlayer" : "library.menuOpenDefault"),
          onSelect: () => void libraryApi.openDefault(path).catch(failed),
        });
      items.push({ id: "copyPath", label: t("library.menuCopyPath"), separatorBefore: true, onSelect: () => writePath(path) });
      items.push({ id: "copy", label: t("library.menuCopy"), separatorBefore: true, onSelect: () => void copyToClip(targets) });
      const pasteTarget = entry.kind === "folder" ? entry.folder.path : openPath;
      if (pasteTarget) items.push(...pasteItems(pasteTarget));
      if (entry.kind === "file") {
        items.push(
          { id: "copyTo", label: t("library.copyToMenu"), separatorBefore: true, onSelect: () => askMove({ mode: "copy", ids: targetIds }) },
          { id: "moveTo", label: t("library.moveToMenu"), onSelect: () => askMove({ mode: "move", ids: targetIds }) },
          { id: "trash", label: t("library.moveToTrash"), onSelect: () => setTrashAsk(targetIds) },
        );
      } else {
        const folderPath = entry.folder.path;
        items.push(
          { id: "rename", label: t("library.rename"), separatorBefore: true, onSelect: () => setEdit({ type: "rename", path: folderPath, place: "strip" }) },
          {
            id: "newFolder",
            label: t("library.newFolder"),
            onSelect: () => {
              showFolders();
              setEdit({ type: "create", parent: folderPath, place: "tree" });
            },
          },
        );
      }
      items.push(...(shootItems?.() ?? []));
      setMenu({ x, y, items });
    },
    [blocked, sel, setAnchor, entriesOf, t, openEntry, failed, copyToClip, openPath, pasteItems, askMove, setTrashAsk, setEdit, showFolders, shootItems],
  );

  const treeMenu = useCallback(
    (path: string, rootId: string | null, x: number, y: number) => {
      if (blocked) return;
      const items: MenuItem[] = [
        { id: "open", label: t("library.menuOpen"), onSelect: () => void lib.open(path) },
        { id: "reveal", label: t("library.menuReveal"), onSelect: () => void libraryApi.reveal(path).catch(failed) },
        { id: "copyPath", label: t("library.menuCopyPath"), separatorBefore: true, onSelect: () => writePath(path) },
        ...pasteItems(path),
        {
          id: "newFolder",
          label: t("library.newFolder"),
          separatorBefore: true,
          onSelect: () => setEdit({ type: "create", parent: path, place: "tree" }),
        },
      ];
      if (!rootId) items.push({ id: "rename", label: t("library.rename"), onSelect: () => setEdit({ type: "rename", path, place: "tree" }) });
      else items.push({ id: "remove", label: t("library.menuRemoveRoot"), separatorBefore: true, onSelect: () => void lib.removeRoot(rootId) });
      items.push(...(shootItems?.() ?? []));
      setMenu({ x, y, items });
    },
    [blocked, lib, t, failed, pasteItems, setEdit, shootItems],
  );
  const closeMenu = useCallback(() => setMenu(null), []);

  return { menu, closeMenu, blocked, entryMenu, treeMenu };
}
