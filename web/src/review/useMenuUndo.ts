import { useCallback, useEffect, useEffectEvent, useRef } from "react";
import { menuApi } from "../api/apis";
import { isTypingTarget } from "./keys";

/** How long after a key undo the menu's own undo event, raised by the same key press, is ignored. */
const KEY_ECHO_MS = 400;

/**
 * Edit → Undo: the typing in a focused text field, else the application's undo. Returns the operation that the
 * key handler calls just before a key undo, so that the menu event of the same press does not undo twice.
 */
export function useMenuUndo(undo: () => void, blocked: boolean): () => void {
  const lastKey = useRef(-Infinity);
  // The menu is listened to once for the page; each event sees the newest undo and blocking.
  const onMenuUndo = useEffectEvent(() => {
    if (isTypingTarget(document.activeElement)) {
      menuApi.textUndo().catch((e) => console.error("Undo of the typing failed:", e));
      return;
    }
    if (blocked || performance.now() - lastKey.current < KEY_ECHO_MS) return;
    undo();
  });
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    menuApi
      .onMenuUndo(() => onMenuUndo())
      .then(
        (s) => (live ? (stop = s) : s()),
        (e) => console.error("Edit → Undo is not connected:", e),
      );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return useCallback(() => {
    lastKey.current = performance.now();
  }, []);
}
