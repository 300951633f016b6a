// Where the page gets a folder the photographer chooses. The window has the system's folder dialog; a browser
// hands a page no local path at all, so there the page asks in a sheet of its own (FolderSheet), which looks
// through the disk with the backend's `browse_folder`.
import { create } from "zustand";
import { dialogApi } from "../api/apis";
import type { BrowsedFolder } from "../api/types";
import { transport } from "../api/transport";

export type FolderAsk = {
  id: number;
  /** What the folder is for, as the dialog's prompt would say it. */
  prompt: string;
  /** Why the sheet opened on its own, shown above the field (a drop that brought no path). */
  note: string | null;
  /** The home folder as the backend saw it when the sheet opened; null when it could not be looked at. */
  start: BrowsedFolder | null;
  /** Closes the sheet with the chosen folder, or null when it was cancelled. */
  answer: (path: string | null) => void;
};

export const useFolderChooser = create<{ ask: FolderAsk | null }>()(() => ({ ask: null }));

let asks = 0;

/** True where the system's folder dialog is at hand (the window); a browser has the page's sheet instead. */
export function hasFolderDialog(): boolean {
  return transport().kind !== "loopback";
}

/** The folder the photographer chooses, or null when they cancel. */
export async function chooseFolder(prompt: string, note: string | null = null): Promise<string | null> {
  if (hasFolderDialog()) return dialogApi.pickFolder(prompt);
  const start = await dialogApi.browseFolder("~").catch((e: unknown) => {
    console.error("The home folder could not be looked at:", e);
    return null;
  });
  // One sheet at a time: a new question answers the one still open with nothing.
  useFolderChooser.getState().ask?.answer(null);
  return new Promise((resolve) => {
    const id = ++asks;
    const answer = (path: string | null) => {
      if (useFolderChooser.getState().ask?.id === id) useFolderChooser.setState({ ask: null });
      resolve(path);
    };
    useFolderChooser.setState({ ask: { id, prompt, note, start, answer } });
  });
}

/** A typed path the backend can look at: absolute, or from the home folder. */
export function isTypedPath(text: string): boolean {
  return text.startsWith("/") || text === "~" || text.startsWith("~/");
}
