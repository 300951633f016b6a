import { useEffect, useEffectEvent } from "react";
import { isTypingTarget, reviewAction, type ReviewAction } from "./keys";
import type { CullActions } from "./useCullActions";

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

/** The review keys acting on the targets through `cull`, and the undo key. */
export function cullBindings(cull: CullActions, undo: () => void): ReviewBindings {
  return {
    "culling.keep": () => void cull.decide("kept", true),
    "culling.reject": () => void cull.decide("rejected", true),
    "culling.unreviewed": () => void cull.decide("unreviewed"),
    "rating.0": () => void cull.rate(0),
    "rating.1": () => void cull.rate(1),
    "rating.2": () => void cull.rate(2),
    "rating.3": () => void cull.rate(3),
    "rating.4": () => void cull.rate(4),
    "rating.5": () => void cull.rate(5),
    "label.red": () => void cull.color("red"),
    "label.yellow": () => void cull.color("yellow"),
    "label.green": () => void cull.color("green"),
    "label.blue": () => void cull.color("blue"),
    "rotate.cw": () => void cull.rotate(90),
    "rotate.ccw": () => void cull.rotate(270),
    "edit.undo": undo,
  };
}
