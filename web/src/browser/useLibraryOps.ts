import { useEffect, useMemo } from "react";
import { libraryOps, listenTransferProgress, useTransfer, type OpFeedback } from "../state/libraryOps";

/**
 * The library operations as the browser runs them, saying their outcomes in its note, toasts, tree and clash
 * question. The callbacks are expected to be stable; the operations are made anew only when one changes.
 */
export function useLibraryOps({ note, say, unsay, refreshTree, moved, askClash }: OpFeedback) {
  const ops = useMemo(
    () => libraryOps({ note, say, unsay, refreshTree, moved, askClash }),
    [note, say, unsay, refreshTree, moved, askClash],
  );
  // Listening from the start, so that the first payloads of the first transfer are not missed.
  useEffect(() => void listenTransferProgress(), []);
  const transfer = useTransfer((s) => s.transfer);
  return { ops, transfer };
}
