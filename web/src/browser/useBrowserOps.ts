// The library operations and the page clipboard as the browser wires them: the clipboard runs its pastes through
// the operations, which in turn move its folders when one is renamed or moved.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Params } from "../i18n/types";
import type { LibraryOps, OpFeedback } from "../state/libraryOps";
import type { DropAsk } from "./useBrowserDialogs";
import { useLibraryOps } from "./useLibraryOps";
import { usePageClipboard } from "./usePageClipboard";

type Deps = {
  note: (text: string, detail?: string) => void;
  t: (key: string, params?: Params) => string;
  say: OpFeedback["say"];
  unsay: (key: string) => void;
  askDrop: (ask: DropAsk) => void;
  askClash: OpFeedback["askClash"];
};

export function useBrowserOps({ note, t, say, unsay, askDrop, askClash }: Deps) {
  // The operations the clipboard runs are reached through a ref filled once both exist.
  const opsRef = useRef<LibraryOps | null>(null);
  const transferOps = useMemo(
    () => ({
      copyAssets: (ids: string[], target: string) => opsRef.current!.copyAssets(ids, target),
      moveAssets: (ids: string[], target: string) => opsRef.current!.moveAssets(ids, target),
      moveFolder: (path: string, target: string) => opsRef.current!.moveFolder(path, target),
    }),
    [],
  );
  const clipboard = usePageClipboard({ note, t, ops: transferOps, askDrop });
  const [treeRefresh, setTreeRefresh] = useState(0);
  const refreshTree = useCallback(() => setTreeRefresh((n) => n + 1), []);
  const { ops, transfer } = useLibraryOps({ note, say, unsay, refreshTree, moved: clipboard.followMove, askClash });
  useEffect(() => {
    opsRef.current = ops;
  }, [ops]);
  return { clipboard, ops, transfer, treeRefresh };
}
