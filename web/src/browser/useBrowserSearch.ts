// What the browser shows of the open folder once the search text and the filters have had their say: the entries in
// display order, those that decisions act on, the folder's filter options and the hints under the search.
import { useCallback, useDeferredValue, useMemo, useState } from "react";
import type { Decision, FolderListing, ReviewItem } from "../api/types";
import { buildEntries, sortEntries, type BrowserEntry } from "../grid/entries";
import type { Sort } from "../prefs/viewPrefs";
import { emptyFilters, filterOptions, filtersActive, passesFilters, type SearchFilters } from "../search/filters";
import { matchSearch, orderByRanked } from "../search/match";
import { packPreparing, useModelPackStore, type PackStatus } from "../search/modelPackStore";
import { namesPeopleOrScenes, parseQuery } from "../search/query";
import { useTaxonomy } from "../search/taxonomyStore";
import { useSearch, useSearchExtras } from "../search/useSearch";

const NO_FILES: FolderListing["files"] = [];

export type SearchHint = { key: string; params?: Record<string, number> };

const MB = 1_000_000;
/** The pack's hint: how far its download has come, that it is otherwise on its way, or that it is still to come (or never, in a build without the model-index key). */
export function packHintOf(status: PackStatus | null): SearchHint {
  if (status?.state === "downloading" && typeof status.done === "number" && typeof status.total === "number" && status.total > 0)
    return { key: "searchModel.hintDownloading", params: { done: Math.floor(status.done / MB), total: Math.max(1, Math.floor(status.total / MB)), percent: Math.floor((status.done * 100) / status.total) } };
  if (packPreparing(status)) return { key: "searchModel.hintPreparing" };
  if (status?.state === "not_installed" && status.noKey === true) return { key: "searchModel.hintNoKey" };
  return { key: "searchModel.hintWaiting" };
}

export function useBrowserSearch(listing: FolderListing | null, reviews: ReadonlyMap<string, ReviewItem>, sort: Sort) {
  const [query, setQuery] = useState("");
  const [filters, setFilters] = useState<SearchFilters>(emptyFilters);
  const path = listing?.path ?? null;
  const search = useSearch(query, path);
  const { matches } = search;
  const files = listing?.files ?? NO_FILES;
  const { extras, pending: extrasPending } = useSearchExtras(query, matches, files);
  // The grid follows the text a moment later than the field when it is slow to match, so typing never waits on it.
  const shownQuery = useDeferredValue(query);
  const vocabulary = useTaxonomy((s) => s.version);
  const packStatus = useModelPackStore((s) => s.status);

  const sorted = useMemo(() => {
    if (!listing) return [];
    const all = extras.length > 0 ? { ...listing, files: [...listing.files, ...extras] } : listing;
    return sortEntries(buildEntries(all, reviews), sort);
  }, [listing, extras, reviews, sort]);
  const found = useMemo(() => (matches ? new Set([...matches.words, ...(matches.ranked ?? [])]) : null), [matches]);
  const text = shownQuery.trim();
  const matched = useMemo(() => {
    void vocabulary;
    return text ? matchSearch(sorted, text, found) : sorted;
  }, [sorted, text, found, vocabulary]);
  const active = filtersActive(filters);
  const entries = useMemo(() => {
    const kept = active ? matched.filter((e) => e.kind === "folder" || passesFilters(e.file, filters, e.review)) : matched;
    return text && matches?.ranked ? orderByRanked(kept, matches.ranked) : kept;
  }, [matched, active, filters, text, matches]);

  // Decisions act only on photos of the open folder, never on hits from elsewhere.
  const decisionEntries = useMemo(() => {
    if (extras.length === 0) return entries;
    const outside = new Set(extras.map((f) => f.asset_id));
    return entries.filter((e) => e.kind === "folder" || !outside.has(e.file.asset_id));
  }, [entries, extras]);

  const options = useMemo(() => filterOptions(files, reviews), [files, reviews]);
  const decisionCounts = useMemo(() => {
    const counts: Record<Decision, number> = { kept: 0, rejected: 0, unreviewed: 0 };
    for (const f of files) if (f.kind === "photo") counts[reviews.get(f.asset_id)?.decision ?? "unreviewed"]++;
    return counts;
  }, [files, reviews]);
  const toggleDecision = useCallback(
    (d: Decision) => setFilters((f) => ({ ...f, decisions: f.decisions.includes(d) ? f.decisions.filter((x) => x !== d) : [...f.decisions, d] })),
    [],
  );
  const resetFilters = useCallback(() => setFilters(emptyFilters()), []);
  const reset = useCallback(() => {
    setQuery("");
    setFilters(emptyFilters());
  }, []);

  const trimmed = query.trim();
  const hints: SearchHint[] = [];
  if (trimmed && matches?.coverage && matches.coverage.embedded < matches.coverage.total)
    hints.push({ key: "library.searchCoverage", params: { embedded: matches.coverage.embedded, total: matches.coverage.total } });
  const packHint = trimmed !== "" && search.meaningAvailable === "unavailable" && packStatus?.state !== "unsupported" ? packHintOf(packStatus) : null;
  if (packHint) hints.push(packHint);
  const namesPeople = useMemo(() => {
    void vocabulary;
    return trimmed !== "" && namesPeopleOrScenes(parseQuery(trimmed));
  }, [trimmed, vocabulary]);
  const analysed = useMemo(() => [...reviews.values()].some((r) => r.hints?.analyzed), [reviews]);

  return {
    query,
    setQuery,
    filters,
    setFilters,
    filtersOn: active,
    reset,
    resetFilters,
    entries: entries as BrowserEntry[],
    decisionEntries,
    options,
    decisionCounts,
    toggleDecision,
    warmup: search.warmup,
    /** The search or its extras are still out: the content shows an empty box, not that nothing was found. */
    pending: !search.settled || extrasPending || shownQuery !== query,
    hints,
    packHint: packHint?.key ?? null,
    packHintParams: packHint?.params,
    needsAnalysis: namesPeople && !analysed,
  };
}
