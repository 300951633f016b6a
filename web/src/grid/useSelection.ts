import { useCallback, useEffect, useMemo, useRef, useState } from "react";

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
  const [current, setCurrent] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const selectable = useMemo(() => new Set(selectableKeys), [selectableKeys]);
  const keySet = useMemo(() => new Set(keys), [keys]);
  const state = useRef({ current, keys });
  state.current = { current, keys };

  useEffect(() => {
    setSelected((s) => {
      const kept = [...s].filter((k) => keySet.has(k));
      return kept.length === s.size ? s : new Set(kept);
    });
    setCurrent((c) => (c !== null && keySet.has(c) ? c : autoFocus ? (keys[0] ?? null) : null));
  }, [keys, keySet, autoFocus]);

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
      const { current: cur, keys: ks } = state.current;
      const validAnchor = anchor && ks.includes(anchor) ? anchor : null;
      const from = validAnchor ?? cur ?? key;
      setSelected(new Set(rangeKeys(ks, selectable, from, key)));
      setCurrent(key);
    },
    [selectable],
  );
  const selectAll = useCallback(() => setSelected(new Set(state.current.keys.filter((k) => selectable.has(k)))), [selectable]);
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
