import { useCallback, useEffect, useState } from "react";

/** How long a note stays in the status bar. */
const NOTE_MS = 3000;

export type StatusNote = { text: string; at: number };

/** The status bar's short note: each new note replaces the last and stays a few seconds. */
export function useStatusNote() {
  const [noteText, setNoteText] = useState<StatusNote | null>(null);
  const note = useCallback((text: string) => setNoteText({ text, at: Date.now() + Math.random() }), []);
  useEffect(() => {
    if (!noteText) return;
    const id = setTimeout(() => setNoteText((cur) => (cur === noteText ? null : cur)), NOTE_MS);
    return () => clearTimeout(id);
  }, [noteText]);
  return { noteText, note };
}
