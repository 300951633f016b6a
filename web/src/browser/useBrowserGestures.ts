// The gestures that change the library from the grid, the list or the tree: dragging entries, dropping them on a
// folder, asking to trash, and creating or renaming a folder in place. None reaches anything while a dialog or a
// menu is open.
import { useCallback, useState } from "react";
import { ASSETS_TYPE, FOLDER_TYPE, type DropPayload } from "../grid/dnd";
import type { BrowserEntry } from "../grid/entries";
import { dropPlan } from "./clipboard";
import type { EditRequest } from "./useEntryMenus";
import { assetIdsOf, type usePageClipboard } from "./usePageClipboard";
import type { BrowserSelection } from "./useBrowserSelection";

/** The folder being created or renamed in place, and what ends it. */
export function useFolderEdit(ops: { createFolder: (parent: string, name: string) => unknown; renameFolder: (path: string, name: string) => unknown }) {
  const [edit, setEdit] = useState<EditRequest | null>(null);
  const commitCreate = (parent: string, name: string) => {
    setEdit(null);
    void ops.createFolder(parent, name);
  };
  const commitRename = (path: string, name: string) => {
    setEdit(null);
    void ops.renameFolder(path, name);
  };
  const cancelEdit = () => setEdit(null);
  return { edit, setEdit, commitCreate, commitRename, cancelEdit };
}

export type FolderEdit = ReturnType<typeof useFolderEdit>;

type Deps = {
  blocked: boolean;
  selection: Pick<BrowserSelection, "sel" | "setAnchor" | "entriesOf">;
  openPath: string | null;
  runPlan: ReturnType<typeof usePageClipboard>["runPlan"];
  setTrashAsk: (ids: string[]) => void;
  setEdit: (request: EditRequest) => void;
};

export function useBrowserGestures({ blocked, selection, openPath, runPlan, setTrashAsk, setEdit }: Deps) {
  const { sel, setAnchor, entriesOf } = selection;
  const onDropOnFolder = useCallback(
    (payload: DropPayload, target: string, copy: boolean) => {
      if (blocked) return;
      void runPlan(dropPlan(payload, target, openPath, copy), target);
    },
    [blocked, runPlan, openPath],
  );
  const askTrash = useCallback(
    (ids: string[]) => {
      if (!blocked && ids.length > 0) setTrashAsk(ids);
    },
    [blocked, setTrashAsk],
  );
  const requestEdit = useCallback(
    (request: EditRequest) => {
      if (!blocked) setEdit(request);
    },
    [blocked, setEdit],
  );
  const onDragStart = useCallback(
    (entry: BrowserEntry, e: React.DragEvent) => {
      if (blocked) {
        e.preventDefault();
        return;
      }
      if (entry.kind === "folder") {
        e.dataTransfer.setData(FOLDER_TYPE, entry.folder.path);
        e.dataTransfer.effectAllowed = "move";
        return;
      }
      let ids: string[];
      if (sel.selected.has(entry.key)) ids = assetIdsOf(entriesOf(sel.targets));
      else {
        // A file outside the selection is dragged alone.
        sel.focus(entry.key);
        setAnchor(entry.key);
        ids = [entry.file.asset_id];
      }
      e.dataTransfer.setData(ASSETS_TYPE, JSON.stringify(ids));
      e.dataTransfer.effectAllowed = "copyMove";
    },
    [blocked, sel, setAnchor, entriesOf],
  );
  return { onDropOnFolder, askTrash, requestEdit, onDragStart };
}

export type BrowserGestures = ReturnType<typeof useBrowserGestures>;
