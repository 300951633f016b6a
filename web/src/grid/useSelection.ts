import { useCallback, useMemo, useState } from "react";

export type Selection = {
  current: string | null;
  selected: ReadonlySet<string>;
  count: number;
  targets: string[];
  focus: (key: string) => void;
  toggle: (key: string) => void;
  range: (key: string, anchor?: string | null) => void;
  selectAll: () => void;
  clear: () => void;
  reset: () => void;
};

/** The pure part of `range`: the selectable keys between anchor and key, both included, in list order. */
export function rangeKeys(keys: readonly string[], selectable: ReadonlySet<string>, from: string, to: string): string[] {
  let a = keys.indexOf(from);
  const b = keys.indexOf(to);
  if (a < 0) a = b;
  if (b < 0) return [];
  const [lo, hi] = a <= b ? [a, b] : [b, a];
  return keys.slice(lo, hi + 1).filter((k) => selectable.has(k));
}

export function useSelection(keys: readonly string[], selectableKeys: readonly string[], autoFocus = false): Selection {
  const [current, setCurrent] = useState<string | null>(() => (autoFocus ? (keys[0] ?? null) : null));
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const selectable = useMemo(() => new Set(selectableKeys), [selectableKeys]);

  // A new list keeps only the focus and the selection that are still in it; this happens while rendering, so no
  // frame ever shows a selection of entries that are gone.
  const [listed, setListed] = useState(keys);
  if (listed !== keys) {
    setListed(keys);
    const keySet = new Set(keys);
    setSelected((s) => {
      const kept = [...s].filter((k) => keySet.has(k));
      return kept.length === s.size ? s : new Set(kept);
    });
    setCurrent((c) => (c !== null && keySet.has(c) ? c : autoFocus ? (keys[0] ?? null) : null));
  }

  const focus = useCallback((key: string) => {
    setCurrent(key);
    setSelected(new Set());
  }, []);
  const toggle = useCallback((key: string) => {
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
    setCurrent(key);
  }, []);
  const range = useCallback(
    (key: string, anchor?: string | null) => {
      const validAnchor = anchor && keys.includes(anchor) ? anchor : null;
      const from = validAnchor ?? current ?? key;
      setSelected(new Set(rangeKeys(keys, selectable, from, key)));
      setCurrent(key);
    },
    [current, keys, selectable],
  );
  const selectAll = useCallback(() => setSelected(new Set(keys.filter((k) => selectable.has(k)))), [keys, selectable]);
  const clear = useCallback(() => setSelected(new Set()), []);
  const reset = useCallback(() => {
    setCurrent(null);
    setSelected(new Set());
  }, []);

  const targets = useMemo(() => {
    if (selected.size > 0) return keys.filter((k) => selected.has(k));
    return current !== null ? [current] : [];
  }, [keys, selected, current]);

  return { current, selected, count: selected.size, targets, focus, toggle, range, selectAll, clear, reset };
}
