import { useCallback, useMemo, useState } from "react";
import type { Decision } from "../api/types";
import type { BrowserEntry } from "../grid/entries";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;
const decisionOf = (e: FileItem) => e.review?.decision ?? "unreviewed";

/** The decision filter of the status bar's counters: files whose decision it holds stay, subfolders always do. */
export function useDecisionFilter(listed: BrowserEntry[]) {
  const [decisionFilter, setDecisionFilter] = useState<ReadonlySet<Decision>>(() => new Set());
  const entries = useMemo(
    () => (decisionFilter.size === 0 ? listed : listed.filter((e) => e.kind === "folder" || decisionFilter.has(decisionOf(e)))),
    [listed, decisionFilter],
  );
  const decisionCounts = useMemo(() => {
    const counts: Record<Decision, number> = { kept: 0, rejected: 0, unreviewed: 0 };
    for (const e of listed) if (e.kind === "file" && e.file.kind === "photo") counts[decisionOf(e)]++;
    return counts;
  }, [listed]);
  const toggleDecisionFilter = (d: Decision) =>
    setDecisionFilter((cur) => {
      const next = new Set(cur);
      if (!next.delete(d)) next.add(d);
      return next;
    });
  const clearDecisionFilter = useCallback(() => setDecisionFilter(new Set()), []);
  return { entries, decisionFilter, decisionCounts, filtering: decisionFilter.size > 0, toggleDecisionFilter, clearDecisionFilter };
}
