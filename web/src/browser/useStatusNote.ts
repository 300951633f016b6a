import { useCallback, useEffect, useState } from "react";

/** How long a note stays in the status bar. */
const NOTE_MS = 3000;

/** `detail`: the system's own text of a failure the note says, shown in small print after it. */
export type StatusNote = { text: string; at: number; detail?: string };

/** The status bar's short note: each new note replaces the last and stays a few seconds. */
export function useStatusNote() {
  const [noteText, setNoteText] = useState<StatusNote | null>(null);
  const note = useCallback((text: string, detail?: string) => setNoteText({ text, at: Date.now() + Math.random(), ...(detail ? { detail } : {}) }), []);
  useEffect(() => {
    if (!noteText) return;
    const id = setTimeout(() => setNoteText((cur) => (cur === noteText ? null : cur)), NOTE_MS);
    return () => clearTimeout(id);
  }, [noteText]);
  return { noteText, note };
}
