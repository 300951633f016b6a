// The review keys as action names. Ctrl stands where the Mac has Command and Alt where it has Option.

export type ReviewAction =
  | "culling.keep"
  | "culling.reject"
  | "culling.unreviewed"
  | `rating.${0 | 1 | 2 | 3 | 4 | 5}`
  | "label.red"
  | "label.yellow"
  | "label.green"
  | "label.blue"
  | "rotate.cw"
  | "rotate.ccw"
  | "edit.undo";

export type KeyLike = Pick<KeyboardEvent, "key" | "code" | "shiftKey" | "ctrlKey" | "metaKey" | "altKey">;

/**
 * The Latin letter a key stands for, in lower case: the letter it types, or, when it types no Latin letter
 * (a Cyrillic layout), the letter of its physical key.
 */
export function latinLetter(e: Pick<KeyboardEvent, "key" | "code">): string | null {
  if (e.key.length === 1 && /^[a-z]$/i.test(e.key)) return e.key.toLowerCase();
  const m = /^Key([A-Z])$/.exec(e.code ?? "");
  return m ? m[1].toLowerCase() : null;
}

/** The digit of a key: its physical key on the digit row or keypad, else a typed digit. */
function digitOf(e: Pick<KeyboardEvent, "key" | "code">): number | null {
  const m = /^(?:Digit|Numpad)([0-9])$/.exec(e.code ?? "");
  if (m) return Number(m[1]);
  if (/^[0-9]$/.test(e.key)) return Number(e.key);
  return null;
}

const LABELS = { 6: "label.red", 7: "label.yellow", 8: "label.green", 9: "label.blue" } as const;

export function reviewAction(e: KeyLike): ReviewAction | null {
  if (e.altKey) return null;
  const letter = latinLetter(e);
  if (e.metaKey || e.ctrlKey) return letter === "z" && !e.shiftKey ? "edit.undo" : null;
  if (letter === "r") return e.shiftKey ? "rotate.ccw" : "rotate.cw";
  if (e.shiftKey) return null;
  if (letter === "p") return "culling.keep";
  if (letter === "x") return "culling.reject";
  if (letter === "u") return "culling.unreviewed";
  const digit = digitOf(e);
  if (digit === null) return null;
  if (digit >= 6) return LABELS[digit as 6 | 7 | 8 | 9];
  return `rating.${digit as 0 | 1 | 2 | 3 | 4 | 5}`;
}

/** Whether a key went to a place where the user types. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  return (target as Element).closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])") !== null;
}
