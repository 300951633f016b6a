// The page's own clipboard of photos and folders, and what pasting it and dropping on a folder do.
import type { DropPayload } from "../grid/dnd";

export type PageClipboard = { assets: string[]; folders: string[] };

/** More dragged or pasted files than this are moved only after the user confirmed it. */
export const CONFIRM_ABOVE = 50;

/** What a paste or a drop asks for; the browser runs the steps in this order. */
export type TransferPlan = {
  note?: "library.pasteFoldersMoveOnly";
  copy?: string[];
  /** Assets moved at once, or after the drop confirmation when `confirm` is set. */
  move?: string[];
  confirm?: boolean;
  /** Folders moved one after another. */
  folders: string[];
  /** The clipboard is emptied. */
  clear?: boolean;
};

const moveOf = (ids: string[]): Pick<TransferPlan, "move" | "confirm"> =>
  ids.length === 0 ? {} : ids.length > CONFIRM_ABOVE ? { move: ids, confirm: true } : { move: ids };

/** Ctrl+V copies the photos; folders are never copied, so a clipboard holding any pastes nothing. */
export function pastePlan(clip: PageClipboard, how: "paste" | "move"): TransferPlan {
  if (how === "move") return { ...moveOf(clip.assets), folders: clip.folders, clear: true };
  if (clip.folders.length > 0) return { note: "library.pasteFoldersMoveOnly", folders: [] };
  return clip.assets.length > 0 ? { copy: clip.assets, folders: [] } : { folders: [] };
}

/** A drop on a folder: photos are moved (or copied), a folder is moved into the target unless it is the target. */
export function dropPlan(payload: DropPayload, target: string, openPath: string | null, copy: boolean): TransferPlan {
  if ("folder" in payload) return { folders: payload.folder === target ? [] : [payload.folder] };
  if (target === openPath) return { folders: [] };
  if (copy) return { copy: payload.assets, folders: [] };
  return { ...moveOf(payload.assets), folders: [] };
}
