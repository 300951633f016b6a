// The page's own drag data, shared by the grid, the list and the folder tree, and the drop target for a folder.
import type React from "react";

export const ASSETS_TYPE = "application/x-corvane-assets";
export const FOLDER_TYPE = "application/x-corvane-folder";

export type DropPayload = { folder: string } | { assets: string[] };

/** Whether a drag carries one of the page's own types (other applications' files and text are not taken). */
export const acceptsDrag = (types: readonly string[]) => types.includes(ASSETS_TYPE) || types.includes(FOLDER_TYPE);

/** A drop copies when it carries no folder and Alt is held or the source allows only copying. */
export const dropCopies = (types: readonly string[], altKey: boolean, effectAllowed: string) =>
  !types.includes(FOLDER_TYPE) && (altKey || effectAllowed === "copy");

/** What a drop carries: a folder path, else a non-empty list of asset ids, else nothing the page knows. */
export function readDrop(get: (type: string) => string): DropPayload | null {
  try {
    const folder = get(FOLDER_TYPE);
    if (folder) return { folder };
    const raw = get(ASSETS_TYPE);
    if (!raw) return null;
    const ids: unknown = JSON.parse(raw);
    if (Array.isArray(ids) && ids.length > 0 && ids.every((i) => typeof i === "string")) return { assets: ids };
  } catch {
    // Data that cannot be read is left to the page.
  }
  return null;
}

export type DropHandler = (payload: DropPayload, folder: string, copy: boolean) => void;

/** The handlers that make an element a drop target for `folder`; it carries `is-drop-target` while a drag is over it. */
export function folderDropTarget(folder: string, onDrop: DropHandler) {
  const types = (e: React.DragEvent) => [...(e.dataTransfer?.types ?? [])];
  const over = (e: React.DragEvent) => {
    if (!acceptsDrag(types(e))) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = dropCopies(types(e), e.altKey, e.dataTransfer.effectAllowed) ? "copy" : "move";
    e.currentTarget.classList.add("is-drop-target");
  };
  return {
    onDragEnter: over,
    onDragOver: over,
    onDragLeave: (e: React.DragEvent) => {
      // Moving onto one of the element's own children is not leaving it.
      if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
      e.currentTarget.classList.remove("is-drop-target");
    },
    onDrop: (e: React.DragEvent) => {
      e.currentTarget.classList.remove("is-drop-target");
      const payload = readDrop((type) => e.dataTransfer.getData(type));
      if (!payload) return;
      e.preventDefault();
      e.stopPropagation();
      onDrop(payload, folder, dropCopies(types(e), e.altKey, e.dataTransfer.effectAllowed));
    },
  };
}
