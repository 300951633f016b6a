import { useEffect, useRef } from "react";
import { isTypingTarget, reviewAction, type ReviewAction } from "./keys";

export type ReviewBindings = Partial<Record<ReviewAction, () => void>>;

/**
 * One capture-phase listener on the window, so the review keys run before the browser's and the viewer's own
 * keys. A held key acts once: its repeats are swallowed, not acted on.
 */
export function useReviewKeys(bindings: ReviewBindings | null) {
  const latest = useRef(bindings);
  latest.current = bindings;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      const action = reviewAction(e);
      const run = action ? latest.current?.[action] : undefined;
      if (!run) return;
      e.preventDefault();
      e.stopPropagation();
      if (!e.repeat) run();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}
