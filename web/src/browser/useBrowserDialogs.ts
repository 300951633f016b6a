import { useCallback, useState } from "react";
import type { FolderClash } from "../state/libraryOps";
import type { TransferPlan } from "./clipboard";

export type MoveDialogState = { mode: "move" | "copy"; ids: string[] };
export type DropAsk = { ids: string[]; target: string; plan: TransferPlan };
export type ClashAsk = { path: string; target: string };

/** The questions the browser asks before it changes files: trash, a large move, a folder clash, move or copy to. */
export function useBrowserDialogs() {
  const [trashAsk, setTrashAsk] = useState<string[] | null>(null);
  const [moveDialog, setMoveDialog] = useState<MoveDialogState | null>(null);
  const [dropAsk, setDropAsk] = useState<DropAsk | null>(null);
  const [clash, setClash] = useState<ClashAsk | null>(null);
  const [clashChoice, setClashChoice] = useState<FolderClash>("merge");
  // Every clash question starts from merging, whatever was chosen the last time.
  const askClash = useCallback((path: string, target: string) => {
    setClashChoice("merge");
    setClash({ path, target });
  }, []);
  const closeMoveDialog = useCallback(() => setMoveDialog(null), []);
  const open = trashAsk !== null || moveDialog !== null || dropAsk !== null || clash !== null;
  return {
    trashAsk,
    setTrashAsk,
    moveDialog,
    setMoveDialog,
    closeMoveDialog,
    dropAsk,
    setDropAsk,
    clash,
    setClash,
    askClash,
    clashChoice,
    setClashChoice,
    open,
  };
}

export type BrowserDialogState = ReturnType<typeof useBrowserDialogs>;
