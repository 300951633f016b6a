// The backend's answers to the search text: word hits, the ranked meaning hits and how much of the folder has an
// embedding; and the photos found outside the open folder.
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { libraryApi, searchApi } from "../api/apis";
import type { FileEntry } from "../api/types";
import { useLatestAnswer } from "../util/useLatestAnswer";
import { useModelPackStore } from "./modelPackStore";

export type SearchAnswer = {
  text: string;
  folder: string;
  words: readonly string[];
  ranked: readonly string[] | null;
  coverage: { embedded: number; total: number } | null;
  wordsCome: boolean;
  meaningCome: boolean;
};

export type MeaningAvailability = "unknown" | "available" | "unavailable";

export const SEARCH_DELAY_MS = 60;
const NO_EXTRAS: FileEntry[] = [];

// Request numbers start from the time the page loaded: the backend remembers the highest number it has seen for
// the life of the process, and a page reloaded within it must not start below that and have its meaning searches
// answered as stale.
let lastSeq = Date.now();
const nextSeq = () => ++lastSeq;
// Both searches of one text carry one request number, taken when the first of them is sent.
const numbers = new WeakMap<object, number>();
function numberOf(ask: object) {
  let seq = numbers.get(ask);
  if (seq === undefined) numbers.set(ask, (seq = nextSeq()));
  return seq;
}
const scopeOf = (ask: { folder: string }) => ({ kind: "folder" as const, path: ask.folder });

export function useSearch(query: string, folder: string | null) {
  const text = query.trim();
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [retry, setRetry] = useState(0);
  const [availability, setAvailability] = useState<MeaningAvailability>(() =>
    useModelPackStore.getState().status?.state === "not_installed" ? "unavailable" : "unknown",
  );
  const ask = useMemo(() => (folder && text ? { text, folder, retry } : null), [text, folder, retry]);
  const fresh = (held: SearchAnswer | null, q: NonNullable<typeof ask>): SearchAnswer =>
    held && held.text === q.text && held.folder === q.folder ? held : { text: q.text, folder: q.folder, words: [], ranked: null, coverage: null, wordsCome: false, meaningCome: false };
  // Answers rebuild the whole grid: they wait behind the photographer's typing rather than hold up its paint.
  const keep = (update: (held: SearchAnswer | null) => SearchAnswer) => startTransition(() => setAnswer(update));
  useLatestAnswer(ask, (q) => searchApi.words(numberOf(q), scopeOf(q), q.text), {
    answer: (a, q) => {
      const hits = a?.hits ?? [];
      keep((held) => ({ ...fresh(held, q), words: hits.map((h) => h.assetId), wordsCome: true }));
    },
    failed: (_e, q) => keep((held) => ({ ...fresh(held, q), words: [], wordsCome: true })),
    delayMs: SEARCH_DELAY_MS,
  });
  useLatestAnswer(ask, (q) => searchApi.meaning(numberOf(q), scopeOf(q), q.text), {
    answer: (a, q) =>
      keep((held) => {
        const m = a;
        const base = fresh(held, q);
        if (!m) return { ...base, meaningCome: true };
        return {
          ...base,
          ranked: m.hits.map((h) => h.assetId),
          coverage: { embedded: m.embedded, total: m.total },
          meaningCome: true,
          words: base.wordsCome ? base.words : m.hits.filter((h) => (h.fields ?? []).length > 0).map((h) => h.assetId),
        };
      }),
    failed: (_e, q) => keep((held) => ({ ...fresh(held, q), meaningCome: true })),
    delayMs: SEARCH_DELAY_MS,
  });

  // The pack's state says whether meaning can be searched: once it is missing, no; once it becomes ready after that,
  // the current text is searched again.
  const held = useRef(availability);
  const setAvailable = useCallback((a: MeaningAvailability) => {
    held.current = a;
    setAvailability(a);
  }, []);
  useEffect(() => {
    let was = useModelPackStore.getState().status?.state;
    return useModelPackStore.subscribe((s) => {
      const state = s.status?.state;
      if (state === was) return;
      was = state;
      if (state === "not_installed") setAvailable("unavailable");
      else if (state === "ready" && held.current === "unavailable") {
        setAvailable("unknown");
        setRetry((n) => n + 1);
      }
    });
  }, [setAvailable]);

  const warmup = useCallback(() => {
    if (availability === "available") return;
    searchApi.warmup().then(
      (ok) => setAvailable(ok === true ? "available" : "unavailable"),
      () => setAvailable("unavailable"),
    );
  }, [availability, setAvailable]);

  const matches = answer && folder && answer.text === text && answer.folder === folder ? answer : null;
  const settled = !folder || !text || (matches !== null && matches.wordsCome && matches.meaningCome);
  return { matches, settled, meaningAvailable: availability, warmup };
}

/** The files of the found assets that the listing does not hold, fetched again only when that set changes. */
export function useSearchExtras(query: string, matches: SearchAnswer | null, listed: readonly FileEntry[]) {
  const blank = query.trim() === "";
  const key = useMemo(() => {
    if (blank || !matches) return "";
    const own = new Set(listed.map((f) => f.asset_id));
    const ids = new Set([...matches.words, ...(matches.ranked ?? [])].filter((id) => !own.has(id)));
    return [...ids].sort().join("\n");
  }, [blank, matches, listed]);
  const [held, setHeld] = useState<{ key: string; files: FileEntry[] }>({ key: "", files: [] });
  useEffect(() => {
    if (key === "") return;
    let live = true;
    libraryApi.entries(key.split("\n")).then(
      (files) => live && startTransition(() => setHeld({ key, files: (files as FileEntry[]) ?? [] })),
      () => live && startTransition(() => setHeld({ key, files: [] })),
    );
    return () => {
      live = false;
    };
  }, [key]);
  // One empty list for every render, so what is built from the extras is not rebuilt for nothing.
  const extras = key !== "" && held.key === key ? held.files : NO_EXTRAS;
  const pending = key !== "" && held.key !== key;
  return { extras, pending };
}
