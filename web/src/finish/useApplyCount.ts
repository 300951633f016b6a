// The browser's count of photos a finish would touch, and whether the shoot's last finish can still
// be undone: asked again 300 ms after the shoot, its review items or the listing last changed, so
// that a run of decisions costs one plan.
import { useMemo, useState } from "react";
import { reviewApi } from "../api/apis";
import type { FolderListing, ReviewItem } from "../api/types";
import { useLatestAnswer } from "../util/useLatestAnswer";
import { applyCount, type FinishPlan } from "./finishTypes";

export type ApplyCount = { count: number; undoable: boolean };

export function useApplyCount(sessionId: string | null, items: ReadonlyMap<string, ReviewItem>, listing: FolderListing | null): ApplyCount {
  const [count, setCount] = useState<ApplyCount>({ count: 0, undoable: false });
  // The items and the listing are versions: a new one alone asks again.
  const query = useMemo(() => (sessionId ? { sessionId, items, listing } : null), [sessionId, items, listing]);
  useLatestAnswer(query, (q) => reviewApi.finishPlan(q.sessionId, null), {
    answer: (plan) => setCount({ count: applyCount(plan as FinishPlan), undoable: ((plan as FinishPlan).last_run?.sections.length ?? 0) > 0 }),
    logAs: "Apply plan",
    delayMs: 300,
  });
  return sessionId ? count : { count: 0, undoable: false };
}
