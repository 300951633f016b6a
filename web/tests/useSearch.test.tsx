import { act, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../src/api/transport";
import { useSearch, type SearchAnswer } from "../src/search/useSearch";
import { host } from "./host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Pending = { args: Record<string, unknown>; answer: (value: unknown) => void };

const seen: { current: { matches: SearchAnswer | null; settled: boolean } | null } = { current: null };
function Probe(props: { query: string; folder: string | null }) {
  const s = useSearch(props.query, props.folder);
  useEffect(() => {
    seen.current = { matches: s.matches, settled: s.settled };
  });
  return null;
}

let words: Pending[];
let meaning: Pending[];
let root: ReturnType<typeof createRoot>;
const render = (query: string, folder: string | null = "/shoot") => act(() => root.render(<Probe query={query} folder={folder} />));
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
const answer = (p: Pending, value: unknown) => act(async () => p.answer(value));

beforeEach(() => {
  vi.useFakeTimers();
  words = [];
  meaning = [];
  const pend = (list: Pending[]) => (args: Record<string, unknown>) => new Promise((answer) => list.push({ args, answer }));
  host({ search_words: pend(words), search_meaning: pend(meaning) });
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  act(() => root.unmount());
  setTransport(null);
  vi.useRealTimers();
});

describe("useSearch", () => {
  it("sends a text changed within the pause only in its last form, both searches with one number", async () => {
    render("d");
    await wait(30);
    render("do");
    await wait(30);
    render("dog");
    await wait(59);
    expect(words).toHaveLength(0);
    await wait(1);
    expect(words.map((w) => w.args.text)).toEqual(["dog"]);
    expect(meaning.map((m) => m.args.text)).toEqual(["dog"]);
    expect(words[0].args.seq).toBe(meaning[0].args.seq);
    expect(words[0].args.scope).toEqual({ kind: "folder", path: "/shoot" });
  });

  it("ignores a late answer for an earlier text and settles once both answers of the current one came", async () => {
    render("dog");
    await wait(60);
    render("dogs");
    await wait(60);
    expect(words).toHaveLength(2);
    await answer(words[1], { seq: words[1].args.seq, hits: [{ assetId: "b", fields: ["name"] }] });
    await answer(words[0], { seq: words[0].args.seq, hits: [{ assetId: "a", fields: ["name"] }] });
    await answer(meaning[0], { seq: meaning[0].args.seq, hits: [{ assetId: "a", fields: [] }], embedded: 1, total: 1 });
    expect(seen.current!.matches).toMatchObject({ text: "dogs", words: ["b"], ranked: null });
    expect(seen.current!.settled).toBe(false);
    await answer(meaning[1], { seq: meaning[1].args.seq, hits: [{ assetId: "c", fields: [] }, { assetId: "b", fields: ["name"] }], embedded: 3, total: 4 });
    expect(seen.current!.matches).toMatchObject({ words: ["b"], ranked: ["c", "b"], coverage: { embedded: 3, total: 4 } });
    expect(seen.current!.settled).toBe(true);
  });

  it("takes the word hits from the meaning answer when it comes first, and a null meaning answer changes nothing", async () => {
    render("cake");
    await wait(60);
    await answer(meaning[0], { seq: meaning[0].args.seq, hits: [{ assetId: "x", fields: ["tags"] }, { assetId: "y", fields: [] }], embedded: 2, total: 2 });
    expect(seen.current!.matches).toMatchObject({ words: ["x"], ranked: ["x", "y"] });
    render("pie");
    await wait(60);
    await answer(meaning[1], null);
    await answer(words[1], { seq: words[1].args.seq, hits: [] });
    expect(seen.current!.matches).toMatchObject({ text: "pie", words: [], ranked: null, coverage: null });
    expect(seen.current!.settled).toBe(true);
  });

  it("is settled with no folder or a blank text, and sends nothing then", async () => {
    render("   ");
    await wait(100);
    expect(seen.current!.settled).toBe(true);
    render("dog", null);
    await wait(100);
    expect(seen.current!.settled).toBe(true);
    expect(words).toHaveLength(0);
  });
});
