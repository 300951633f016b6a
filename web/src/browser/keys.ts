// The library browser's own keys as action names. Ctrl stands where the Mac has Command and Alt where it has Option.
import { latinLetter, type KeyLike } from "../review/keys";

export type BrowserAction =
  | "parent"
  | "selectAll"
  | "copy"
  | "paste"
  | "moveHere"
  | "newFolder"
  | "trash"
  | "openFocused"
  | "cardBigger"
  | "cardSmaller"
  | "cardReset"
  | "left"
  | "right"
  | "up"
  | "down"
  | "open"
  | "clear";

export function browserAction(e: KeyLike, mode: "grid" | "list"): BrowserAction | null {
  const cmd = e.metaKey || e.ctrlKey;
  if (cmd) {
    // Ctrl+V goes by the physical key, so that it pastes under any layout.
    if (e.code === "KeyV" && !e.shiftKey) return e.altKey ? "moveHere" : "paste";
    if (e.altKey) return null;
    if (e.key === "ArrowUp") return "parent";
    if (e.key === "ArrowDown") return "openFocused";
    if (e.key === "a" || e.key === "A") return "selectAll";
    const letter = latinLetter(e);
    if (letter === "c" && !e.shiftKey) return "copy";
    if (letter === "n" && e.shiftKey) return "newFolder";
    if (e.key === "Backspace" || e.key === "Delete") return "trash";
    if (mode === "grid") {
      if (e.key === "=" || e.key === "+") return "cardBigger";
      if (e.key === "-") return "cardSmaller";
      if (e.key === "0") return "cardReset";
    }
    return null;
  }
  if (e.altKey) return null;
  switch (e.key) {
    case "ArrowLeft":
      return "left";
    case "ArrowRight":
      return "right";
    case "ArrowUp":
      return "up";
    case "ArrowDown":
      return "down";
    case "Enter":
    case " ":
      return "open";
    case "Escape":
      return "clear";
    // As in a file manager, the key alone moves the selection to the Trash (after the same question).
    case "Delete":
    case "Backspace":
      return e.shiftKey ? null : "trash";
  }
  return null;
}
