import { useEffect, useEffectEvent } from "react";
import { isTypingTarget, reviewAction, type ReviewAction } from "./keys";

export type ReviewBindings = Partial<Record<ReviewAction, () => void>>;

/**
 * One capture-phase listener on the window, so the review keys run before the browser's and the viewer's own
 * keys. A held key acts once: its repeats are swallowed, not acted on.
 */
export function useReviewKeys(bindings: ReviewBindings | null) {
  // Each key press sees the newest bindings, without the listener being put back on every render.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (isTypingTarget(e.target)) return;
    const action = reviewAction(e);
    const run = action ? bindings?.[action] : undefined;
    if (!run) return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) run();
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener, true);
    return () => window.removeEventListener("keydown", listener, true);
  }, []);
}
