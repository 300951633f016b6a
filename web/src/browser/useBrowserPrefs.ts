import { useCallback, useState } from "react";
import { usePersistentValue, readPersistent } from "../prefs/persistentValue";
import { writeKey } from "../prefs/storage";
import { clampCard, parseSort, readCardSize, sortText, type Sort } from "../prefs/viewPrefs";

export type BrowserMode = "grid" | "list";

/** The browser's remembered choices: its side panels, its display and the keys' automatic advance. */
export function useBrowserPrefs() {
  const [showLeft, setShowLeft] = usePersistentValue("corvane-browser-left", true);
  const [showRight, setShowRight] = usePersistentValue("corvane-browser-right", true);
  const [mode, setModeRaw] = useState<BrowserMode>(() => (readPersistent("corvane-browser-mode", "grid") === "grid" ? "grid" : "list"));
  const [card, setCardRaw] = useState(readCardSize);
  const [sort, setSortRaw] = useState<Sort>(() => parseSort(readPersistent("corvane-browser-sort", "name:asc")));
  const [autoAdvance, setAutoAdvance] = usePersistentValue("corvane-browser-autoadvance", true);
  const setMode = (m: BrowserMode) => {
    writeKey("corvane-browser-mode", m);
    setModeRaw(m);
  };
  const setCard = useCallback((n: number) => {
    const v = clampCard(n);
    writeKey("corvane-browser-card", String(v));
    setCardRaw(v);
  }, []);
  const setSort = (s: Sort) => {
    writeKey("corvane-browser-sort", sortText(s));
    setSortRaw(s);
  };
  return { showLeft, setShowLeft, showRight, setShowRight, mode, setMode, card, setCard, sort, setSort, autoAdvance, setAutoAdvance };
}

export type BrowserPrefs = ReturnType<typeof useBrowserPrefs>;
