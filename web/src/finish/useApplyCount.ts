// The browser's count of photos a finish would touch: asked again 300 ms after the shoot, its
// review items or the listing last changed, so that a run of decisions costs one plan.
import { useEffect, useRef, useState } from "react";
import { reviewApi } from "../api/apis";
import { applyCount, type FinishPlan } from "./finishTypes";

export function useApplyCount(sessionId: string | null, ...versions: unknown[]): number {
  const [count, setCount] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    if (!sessionId) return;
    const timer = setTimeout(() => {
      reviewApi.finishPlan(sessionId, null).then(
        (plan) => {
          if (mine === seq.current) setCount(applyCount(plan as FinishPlan));
        },
        (e: unknown) => console.error("Apply plan failed:", e),
      );
    }, 300);
    return () => clearTimeout(timer);
    // The versions are the callers' values whose change alone asks again; the rule cannot see through the spread.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, ...versions]);
  return sessionId ? count : 0;
}
