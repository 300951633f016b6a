// The automatic cull on the page: stored settings read part by part, the sheet's facts, the hints list, and the
// sheet itself against a recording host (its preview's wait, its run after the analysis, its failures).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { host } from "./host";
import { setTransport } from "../src/api/transport";
import type { ReviewItem } from "../src/api/types";
import { AutoCullSheet, PREVIEW_DELAY_MS, type AnalysisState } from "../src/autocull/AutoCullSheet";
import {
  defaultSettings,
  loadSettings,
  needingAnalysis,
  parseSettings,
  previewFacts,
  SETTINGS_KEY,
  type CullSummary,
} from "../src/autocull/cullSettings";
import { hintLines } from "../src/autocull/hints";
import { translate } from "../src/i18n/translate";
import { settingsStore } from "../src/prefs/settingsStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const en = (key: string, params?: Record<string, string | number>) => translate("en", key, params);

function item(id: string, over: Partial<ReviewItem> = {}, hints: ReviewItem["hints"] = undefined): ReviewItem {
  return { asset_id: id, filename: `${id}.JPG`, decision: "unreviewed", rating: 0, color_label: "none", rotation_intent: 0, rotation_applied: 0, ...over, hints };
}

describe("stored settings", () => {
  const d = defaultSettings();
  it.each<[string, string | null, unknown]>([
    ["absent", null, d],
    ["empty", "", d],
    ["not JSON", "{strict", d],
    ["JSON but not an object", "[1,2]", d],
    [
      "a strictness outside the four and a rating of 7 keep their defaults while the other entries apply",
      JSON.stringify({ strictness: "harsh", keep_own: false, mapping: { highlight: { rating: 7, color: "red" }, selected: { rating: 4, color: "purple" } } }),
      { ...d, keep_own: false, mapping: { ...d.mapping, selected: { rating: 4, color: "purple" } } },
    ],
    [
      "a colour outside the six, a rating of 2.5 and a keep_own that is no boolean keep their defaults",
      JSON.stringify({ strictness: "more", keep_own: "no", mapping: { blurry: { rating: 1, color: "pink" }, duplicate: { rating: 2.5, color: "none" }, eyes_closed: { rating: 1, color: "none" } } }),
      { ...d, strictness: "more", mapping: { ...d.mapping, eyes_closed: { rating: 1, color: "none" } } },
    ],
    ["a mapping that is no object", JSON.stringify({ strictness: "strict", mapping: "all" }), { ...d, strictness: "strict" }],
  ])("%s", (_, raw, expected) => expect(parseSettings(raw)).toEqual(expected));

  it("are read from their local-storage key", () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ strictness: "fewer" }));
    expect(loadSettings().strictness).toBe("fewer");
    localStorage.removeItem(SETTINGS_KEY);
  });
});

describe("photos that need analysis", () => {
  it("count only readable, present, unrejected photos not analysed yet", () =>
    expect(
      needingAnalysis([
        item("a"),
        item("b", {}, { analyzed: true }),
        item("c", {}, { unreadable: true }),
        item("d", { missing: true }),
        item("e", { decision: "rejected" }),
        item("f", { decision: "kept" }, { analyzed: false }),
      ]),
    ).toBe(2));
});

describe("the sheet's facts", () => {
  const summary = (over: Partial<CullSummary> = {}): CullSummary => ({
    counts: { highlight: 1, selected: 2, blurry: 0, eyes_closed: 0, duplicate: 0, not_sorted: 5 },
    protected: 4,
    changed: 3,
    ...over,
  });
  const lines = (s: CullSummary, toAnalyze: number, keepOwn: boolean) => previewFacts(s, toAnalyze, keepOwn).map((f) => en(f.key, { count: f.count }));
  it.each<[string, CullSummary, number, boolean, string[]]>([
    [
      "three not analysed of five not sorted",
      summary(),
      3,
      true,
      [
        "3 photos are not analyzed yet. Start analyzes them first.",
        "2 photos are not sorted: not analyzed or rejected.",
        "Your own stars and colors stay on 4 photos.",
        "3 photos will change.",
      ],
    ],
    ["keep_own off hides the protected line", summary(), 5, false, ["5 photos are not analyzed yet. Start analyzes them first.", "3 photos will change."]],
    ["nothing to change and nothing to analyse", summary({ changed: 0, protected: 0, counts: { not_sorted: 1 } }), 0, true, ["1 photo is not sorted: not analyzed or rejected.", "Nothing would change."]],
    ["nothing changes yet, but photos wait for analysis", summary({ changed: 0, protected: 0, counts: { not_sorted: 1 } }), 1, true, ["1 photo is not analyzed yet. Start analyzes it first.", "0 photos will change."]],
  ])("%s", (_, s, toAnalyze, keepOwn, expected) => expect(lines(s, toAnalyze, keepOwn)).toEqual(expected));
});

describe("hints list", () => {
  const names = new Map([["best-id", "IMG_0007.JPG"]]);
  const nameOf = (id: string) => names.get(id);
  const cull = (category: string, reasons: object[], prot = false) => ({ category, reasons, score: 0.5, protected: prot });
  it.each<[string, ReviewItem, string[]]>([
    ["no hints", item("a"), []],
    ["analysed, nothing found", item("a", {}, { analyzed: true, blur: null, eyes_closed: false, suggested_rotation: null, stack: null, cull: null }), []],
    ["eyes closed alone shows the category alone", item("a", {}, { cull: cull("eyes_closed", [{ kind: "eyes_closed" }]) }), ["Auto-cull: Eyes closed"]],
    [
      "reasons in their order, the best frame named, the user's own marks last",
      item("a", {}, { cull: cull("duplicate", [{ kind: "soft", sharper_than_pct: 12 }, { kind: "eyes_closed" }, { kind: "in_stack", size: 4, best: "best-id" }, { kind: "later_kind" }], true) }),
      ["Auto-cull: Duplicates — sharper than only 12% of this shoot, eyes closed, frame of a burst of 4, the best is IMG_0007.JPG, your own stars and color kept"],
    ],
    ["a best frame outside the folder is not named", item("a", {}, { cull: cull("duplicate", [{ kind: "in_stack", size: 3, best: "elsewhere" }]) }), ["Auto-cull: Duplicates — frame of a burst of 3"]],
    [
      "the other verdicts",
      item("a", {}, { cull: cull("not_sorted", [{ kind: "not_analyzed" }, { kind: "unreadable" }, { kind: "rejected_by_you" }, { kind: "very_soft" }]) }),
      ["Auto-cull: Not sorted — not analyzed, could not be read, you rejected it, very soft"],
    ],
    [
      "every analysis hint, in order",
      item("a", { rotation_intent: 0 }, { analyzed: true, blur: "likely", eyes_closed: true, face_count: 2, suggested_rotation: 90, stack: { size: 3, is_best: true } }),
      ["Likely blurry", "Eyes may be closed (2 faces)", "The analysis suggests turning 90°", "Best of the similar frames (3)"],
    ],
    [
      "a turn already chosen is not suggested again; a member of a stack",
      item("a", { rotation_intent: 270 }, { analyzed: true, blur: "possible", suggested_rotation: 270, stack: { size: 2, is_best: false } }),
      ["Possibly blurry", "One of the similar frames (2)"],
    ],
  ])("%s", (_, it_, expected) => expect(hintLines(it_, nameOf, en)).toEqual(expected));
});

describe("automatic-cull sheet", () => {
  let root: Root;
  let box: HTMLDivElement;
  const preview: CullSummary = { counts: { highlight: 1, selected: 2, blurry: 1, eyes_closed: 0, duplicate: 0, not_sorted: 0 }, protected: 0, changed: 4 };
  const idle: AnalysisState = { running: false, processed: 0, total: 0 };

  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    settingsStore.getState().setLanguage("en");
    box = document.createElement("div");
    document.body.append(box);
    root = createRoot(box);
  });
  afterEach(() => {
    act(() => root.unmount());
    box.remove();
    setTransport(null);
    vi.useRealTimers();
  });

  type SheetProps = Partial<Parameters<typeof AutoCullSheet>[0]>;
  const render = (props: SheetProps = {}) =>
    act(() =>
      root.render(
        <AutoCullSheet sessionId="s" toAnalyze={0} analysis={idle} analyze={async () => undefined} items={new Map()} onClose={() => undefined} onDone={() => undefined} {...props} />,
      ),
    );
  const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const text = () => box.textContent ?? "";
  const button = (label: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === label)!;
  const click = (el: Element) => act(() => (el as HTMLElement).click());

  it("sends one preview for two strictness changes within the wait, and none while nothing changes", async () => {
    const h = host({ auto_cull_preview: () => preview });
    render();
    await wait(PREVIEW_DELAY_MS);
    expect(h.of("auto_cull_preview")).toHaveLength(1);
    expect(text()).toContain("4 photos will change.");
    click(button("Strict"));
    await wait(PREVIEW_DELAY_MS / 2);
    click(button("More"));
    await wait(PREVIEW_DELAY_MS - 1);
    expect(h.of("auto_cull_preview")).toHaveLength(1);
    await wait(1);
    expect(h.of("auto_cull_preview").map((c) => (c.args.settings as { strictness: string }).strictness)).toEqual(["standard", "more"]);
    expect(text()).toContain("Keeps the most: three frames per burst, review only for the very soft.");
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).strictness).toBe("more");
    await wait(10 * PREVIEW_DELAY_MS);
    expect(h.of("auto_cull_preview")).toHaveLength(2);
  });

  it("disables Start and says so when nothing would change", async () => {
    host({ auto_cull_preview: () => ({ ...preview, changed: 0 }) });
    render();
    expect(button("Start").disabled).toBe(true);
    expect(text()).toContain("…");
    await wait(PREVIEW_DELAY_MS);
    expect(text()).toContain("Nothing would change.");
    expect(button("Start").disabled).toBe(true);
  });

  it("analyses first, then runs the cull and hands over both parts", async () => {
    const order: string[] = [];
    const h = host({
      auto_cull_preview: () => preview,
      auto_cull_run: () => {
        order.push("run");
        return [preview, { batch_id: "auto-cull:1", changed: ["a"], blocked: [] }];
      },
    });
    const done = vi.fn();
    let finish!: () => void;
    const analyze = () => {
      order.push("analyze");
      return new Promise<void>((r) => (finish = r));
    };
    render({ toAnalyze: 2, analyze, onDone: done });
    await wait(PREVIEW_DELAY_MS);
    click(button("Analyze and start"));
    render({ toAnalyze: 2, analyze, onDone: done, analysis: { running: true, processed: 1, total: 2 } });
    expect(text()).toContain("Analyzing… 1 of 2");
    expect(button("Cancel").disabled).toBe(true);
    expect(order).toEqual(["analyze"]);
    await act(async () => finish());
    expect(order).toEqual(["analyze", "run"]);
    expect(h.of("auto_cull_run")[0].args).toEqual({ sessionId: "s", settings: defaultSettings() });
    expect(done).toHaveBeenCalledWith(preview, { batch_id: "auto-cull:1", changed: ["a"], blocked: [] });
  });

  it("a failed run shows why and lets the user try again; Escape then closes", async () => {
    host({ auto_cull_preview: () => preview, auto_cull_run: () => Promise.reject({ code: "DATABASE_ERROR", message: "Database operation failed" }) });
    const close = vi.fn();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render({ onClose: close });
    await wait(PREVIEW_DELAY_MS);
    await act(async () => button("Start").click());
    expect(text()).toContain("Auto-cull failed: The catalog could not be read or written.");
    expect(errors).toHaveBeenCalledWith("Auto-cull failed:", expect.anything());
    expect(button("Start").disabled).toBe(false);
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(close).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it("a failed preview keeps the last one and says why", async () => {
    let fail = false;
    host({ auto_cull_preview: () => (fail ? Promise.reject({ code: "IO_ERROR", message: "" }) : preview) });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render();
    await wait(PREVIEW_DELAY_MS);
    fail = true;
    click(button("Fewer"));
    await wait(PREVIEW_DELAY_MS);
    expect(text()).toContain("Auto-cull failed: The file could not be read or written.");
    expect(text()).toContain("4 photos will change.");
    expect(errors).toHaveBeenCalledWith("Auto-cull preview failed:", expect.anything());
    errors.mockRestore();
  });

  it("customised marks are stored at once and Defaults puts back only the mapping", async () => {
    host({ auto_cull_preview: () => preview });
    render();
    const select = box.querySelector<HTMLSelectElement>('select[aria-label="Highlights: Stars"]')!;
    act(() => {
      select.value = "2";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    click(box.querySelector('[aria-label="Highlights: Color"] [aria-label="No color"]')!);
    click(button("Strict"));
    let stored = JSON.parse(localStorage.getItem(SETTINGS_KEY)!);
    expect(stored.mapping.highlight).toEqual({ rating: 2, color: "none" });
    expect(box.querySelector('[data-category="highlight"] .cv-autocull__stars')!.textContent).toBe("★★");
    click(button("Defaults"));
    stored = JSON.parse(localStorage.getItem(SETTINGS_KEY)!);
    expect(stored.mapping.highlight).toEqual({ rating: 5, color: "blue" });
    expect(stored.strictness).toBe("strict");
  });
});
